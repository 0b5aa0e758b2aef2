// The account record as the engine lists it, and what every screen does when
// listing fails because the configuration is locked.
import { goto } from '$app/navigation';
import { rpcCall, unlocked } from '$lib/bridge';

/** An account as "listAccounts" returns it. */
export interface AccountRecord {
	id: string;
	label?: string | null;
	source?: string | null;
	folder?: string | null;
	disabled?: boolean | null;
	hasCredentials?: boolean | null;
	/** Options of the account's source beyond label and folder, where the editor read them. */
	options?: Record<string, string> | null;
}

/**
 * The engine's list of accounts, in its order (anything but a list counts as
 * none). The engine lists only while unlocked, so a list means it is: a page
 * reloaded on a screen of the unlocked engine goes on as unlocked (and is
 * shown the engine's questions).
 */
export async function listAccounts(): Promise<AccountRecord[]> {
	const list = await rpcCall<AccountRecord[]>('listAccounts');
	unlocked.set(true);
	return Array.isArray(list) ? list : [];
}

/**
 * The locked rule for a failed load: a failure whose text contains "gesperrt"
 * means the configuration is locked, so the user goes back to the unlock page
 * (only while the screen is still shown) and nothing is to be displayed: the
 * result is null. Any other failure gives its text for the screen to show.
 */
export function lockedRule(failure: unknown, stillShown: boolean): string | null {
	const text = String(failure);
	if (!text.includes('gesperrt')) return text;
	unlocked.set(false);
	if (stillShown) goto('/');
	return null;
}

/** "1 Konto", "7 Konten": how a screen's arrival names the number of accounts. */
export function accountCountText(n: number): string {
	return n === 1 ? '1 Konto' : `${n} Konten`;
}
