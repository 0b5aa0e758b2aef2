// The questions a run puts to the user ("challenge" events of the engine): a
// bank's approval in its app, or a TAN to type. They are kept in arrival
// order until the engine reports them ended ("challenge-done") or ends
// itself; the dialog shows the first. The bank's text and image stay plain
// data: the dialog shows the text's few formatting tags as formatting (see
// bankText.ts) and the image as an image, never either as markup.
import { get, readable, writable, type Readable } from 'svelte/store';
import { engineFoundRunning, onRpc, rpcCall, unlocked } from '$lib/bridge';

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

/**
 * How long a dialog waits before it opens: after its question came, after
 * the last move of focus and after the last dialog's end (see
 * `shownChallenge`).
 */
export const SETTLE_MS = 600;

/**
 * The challenge the dialog shows: the first open one, once it has been there
 * for `settleMs` and focus has stayed put as long (the page moves it, say to
 * the run log as a run starts, or back from the dialog before, and the
 * question may come before or after that). A screen reader then has taken
 * the focus where it went before the dialog takes it; moved on from a
 * control that is gone, it says only the new control, not the dialog's name
 * and text.
 */
export function shownChallenge(settleMs = SETTLE_MS): Readable<Challenge | undefined> {
	return readable<Challenge | undefined>(undefined, (set) => {
		let shown: Challenge | undefined;
		// The one waiting to be shown, and since when it waits.
		let waiting: { challenge: Challenge; since: number } | undefined;
		let settledFrom = -Infinity;
		let timer: ReturnType<typeof setTimeout> | undefined;

		const show = (challenge: Challenge | undefined) => {
			clearTimeout(timer);
			waiting = undefined;
			shown = challenge;
			set(challenge);
		};
		// Shows the waiting one once things have settled; a page that keeps
		// moving focus holds it back for a few pauses at most.
		const schedule = () => {
			if (!waiting) return;
			clearTimeout(timer);
			const now = Date.now();
			const due = Math.min(settledFrom + settleMs, waiting.since + 3 * settleMs);
			const { challenge } = waiting;
			if (due <= now) show(challenge);
			else timer = setTimeout(() => show(challenge), due - now);
		};
		const moved = () => {
			if (shown !== undefined) return;
			settledFrom = Date.now();
			schedule();
		};
		document.addEventListener('focusin', moved, true);
		const stop = open.subscribe((list) => {
			const first = list[0];
			if (first?.id === (waiting?.challenge ?? shown)?.id) return;
			if (shown) {
				show(undefined);
				settledFrom = Date.now();
			}
			clearTimeout(timer);
			waiting = first && { challenge: first, since: Date.now() };
			if (waiting) settledFrom = Math.max(settledFrom, waiting.since);
			schedule();
		});
		return () => {
			clearTimeout(timer);
			stop();
			document.removeEventListener('focusin', moved, true);
		};
	});
}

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

/**
 * Asks the engine to give the challenge up; resolves to whether it did. A
 * challenge already ended is no fault.
 */
export async function cancelChallenge(id: string): Promise<boolean> {
	try {
		await rpcCall('cancelChallenge', { id });
		return true;
	} catch (e) {
		console.error(e);
		return false;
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

/** Adds a challenge to the open ones unless it is there already. */
function add(challenge: Challenge): void {
	open.update((list) => (list.some((c) => c.id === challenge.id) ? list : [...list, challenge]));
}

/**
 * Follows the engine's challenges while unlocked (only then can a run ask);
 * returns the function that stops. The root layout starts it once per load
 * of the document. A reloaded document asks the engine for the challenges
 * already open (it may find a run waiting on one). Locking forgets them
 * all (the engine gives them up), and so does the engine's end: nobody is
 * left to answer.
 */
export function followChallenges(): () => void {
	let ends: (() => void)[] = [];
	let session = 0;
	// An end may overtake the label lookup of its own challenge.
	const ended = new Set<string>();

	const subscribe = () => {
		const mine = ++session;
		const current = () => mine === session;
		const keep = (end: () => void) => {
			if (!current()) end();
			else ends.push(end);
		};
		const take = async (p: any) => {
			const first = parseChallenge(p);
			if (first === null) return;
			if (refusing) {
				void cancelChallenge(first.id);
				return;
			}
			const label = typeof p.label === 'string' ? p.label : await labelOf(first.account);
			const challenge = parseChallenge(p, label)!;
			if (current() && !ended.has(challenge.id)) add(challenge);
		};
		const subscriptions = [
			onRpc('challenge', take),
			onRpc('challenge-done', (p) => {
				const id = typeof p?.id === 'string' ? p.id : '';
				ended.add(id);
				open.update((list) => list.filter((c) => c.id !== id));
			}),
			onRpc('disconnected', () => {
				for (const c of get(open)) ended.add(c.id);
				open.set([]);
			})
		].map((subscribed) => subscribed.then(keep));
		// A document that found the engine of an earlier one running (a reload)
		// asks which are open already; once the events are followed, so that
		// nothing falls between them and the list. An engine this document
		// started asked nothing it did not hear: questions wait for an unlock.
		if (!get(engineFoundRunning)) return;
		Promise.all(subscriptions)
			.then(() => (current() ? rpcCall<unknown[]>('openChallenges') : []))
			.then(
				(list) => {
					if (Array.isArray(list)) for (const p of list) void take(p);
				},
				(e) => console.error(e)
			);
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
