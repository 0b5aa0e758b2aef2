// The questions a run puts to the user ("challenge" events of the engine): a
// bank's approval in its app, or a TAN to type. They are kept in arrival
// order until the engine reports them ended ("challenge-done"); the dialog
// shows the first. The bank's text and image stay plain data: the dialog
// shows them as text and as an image, never as markup.
import { get, writable, type Readable } from 'svelte/store';
import { onRpc, rpcCall, unlocked } from '$lib/bridge';

export type ChallengeKind = 'decoupled' | 'tan' | 'photo';

export interface Challenge {
	id: string;
	/** The account's id, and its label for the title (the id when none is known). */
	account: string;
	label: string;
	kind: ChallengeKind;
	text: string;
	/** A PNG as data URL (photoTAN), else undefined. */
	image?: string;
}

const open = writable<Challenge[]>([]);
export const challenges: Readable<Challenge[]> = { subscribe: open.subscribe };

const kinds = new Set<ChallengeKind>(['decoupled', 'tan', 'photo']);
const pngPrefix = 'data:image/png;base64,';
let refusing = false;

/** The challenge from an event's payload, or null when it is not one. */
export function parseChallenge(p: any, label?: string): Challenge | null {
	if (p === null || typeof p !== 'object') return null;
	if (typeof p.id !== 'string' || p.id === '' || typeof p.account !== 'string') return null;
	if (!kinds.has(p.kind)) return null;
	const image =
		typeof p.image === 'string' && p.image.startsWith(pngPrefix) && p.kind !== 'decoupled'
			? p.image
			: undefined;
	return {
		id: p.id,
		account: p.account,
		label: label && label.trim() !== '' ? label : p.account,
		kind: p.kind,
		text: typeof p.text === 'string' ? p.text : '',
		...(image ? { image } : {})
	};
}

async function labelOf(account: string): Promise<string | undefined> {
	try {
		const list = await rpcCall<{ id: string; label?: string }[]>('listAccounts');
		return Array.isArray(list) ? list.find((a) => a?.id === account)?.label : undefined;
	} catch {
		return undefined;
	}
}

/** Sends the typed TAN; fails with the engine's text. */
export function answerChallenge(id: string, tan: string): Promise<unknown> {
	return rpcCall('answerChallenge', { id, tan });
}

/** Asks the engine to give the challenge up; a challenge already ended is no fault. */
export async function cancelChallenge(id: string): Promise<void> {
	try {
		await rpcCall('cancelChallenge', { id });
	} catch (e) {
		console.error(e);
	}
}

/**
 * While on (a lock waits for the run's end), every open challenge is given
 * up and new ones are given up as they arrive, so the run can end.
 */
export function refuseChallenges(on: boolean): void {
	refusing = on;
	if (on) for (const c of get(open)) void cancelChallenge(c.id);
}

/**
 * Follows the engine's challenges while unlocked (only then can a run ask);
 * returns the function that stops. The root layout starts it once per load
 * of the document. Locking forgets them all (the engine gives them up).
 */
export function followChallenges(): () => void {
	let ends: (() => void)[] = [];
	let session = 0;
	// An end may overtake the label lookup of its own challenge.
	const ended = new Set<string>();

	const subscribe = () => {
		const mine = ++session;
		const keep = (end: () => void) => {
			if (mine !== session) end();
			else ends.push(end);
		};
		onRpc('challenge', async (p) => {
			const first = parseChallenge(p);
			if (first === null) return;
			if (refusing) {
				void cancelChallenge(first.id);
				return;
			}
			const label = typeof p.label === 'string' ? p.label : await labelOf(first.account);
			const challenge = parseChallenge(p, label)!;
			if (mine !== session || ended.has(challenge.id)) return;
			open.update((list) =>
				list.some((c) => c.id === challenge.id) ? list : [...list, challenge]
			);
		}).then(keep, (e) => console.error(e));
		onRpc('challenge-done', (p) => {
			const id = typeof p?.id === 'string' ? p.id : '';
			ended.add(id);
			open.update((list) => list.filter((c) => c.id !== id));
		}).then(keep, (e) => console.error(e));
	};
	const unsubscribe = () => {
		session += 1;
		for (const end of ends.splice(0)) end();
		ended.clear();
		open.set([]);
	};

	let following = false;
	const stop = unlocked.subscribe((on) => {
		if (on && !following) subscribe();
		else if (!on && following) unsubscribe();
		following = on;
	});
	return () => {
		stop();
		if (following) unsubscribe();
		following = false;
	};
}
