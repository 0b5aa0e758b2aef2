// Where focus goes when an account's own controls are replaced or removed.
// Each listed account marks one control (the card's "⋮", the row's first
// button) with `data-account-focus` set to its ID; the page order of these
// marks is the order of the accounts on screen.
import { tick } from 'svelte';
import { focusHeading } from './focus';

const MARK = 'data-account-focus';

function marked(): HTMLElement[] {
	return Array.from(document.querySelectorAll<HTMLElement>(`[${MARK}]`));
}

/** Whether account `id` has a marked control on screen. */
export function isListed(id: string): boolean {
	return marked().some((el) => el.getAttribute(MARK) === id);
}

/**
 * The account whose control should take focus once `id`'s goes away: the next
 * one on the page, else the one before it; null when `id` is the only one (or
 * not listed).
 */
export function neighbourOf(id: string): string | null {
	const ids = marked().map((el) => el.getAttribute(MARK) ?? '');
	const at = ids.indexOf(id);
	if (at < 0) return null;
	return ids[at + 1] ?? ids[at - 1] ?? null;
}

/**
 * Once the change just made is on screen, focuses the control of account `id`;
 * without one (`id` null or no longer listed) the screen's heading.
 */
export async function focusAccount(id: string | null): Promise<void> {
	await tick();
	const control = id === null ? undefined : marked().find((el) => el.getAttribute(MARK) === id);
	if (control) control.focus();
	else focusHeading();
}

/**
 * After a save: when the control that had focus went away with the change (a
 * renamed account's card is a new one), focus goes to account `id`'s control.
 */
export async function keepFocusOnAccount(id: string): Promise<void> {
	await tick();
	if (document.activeElement === null || document.activeElement === document.body) {
		await focusAccount(id);
	}
}
