// Whether a fetch run is in progress, and of what, as the page sees it: the
// one record of it. A run goes from its call ("runAccount", "runAll") until
// the call's reply or the engine's "run-done", whichever comes first; a run
// the page did not call (the engine's own, by the schedule) from the first
// account it hears of to its "run-done". Only the bridge client (at each run
// call) and those events change it; screens and the automatic lock read it.
import { derived, get, writable, type Readable } from 'svelte/store';

/** The run in progress: one account's (its id) or all accounts'. */
export type ActiveRun = { id: string } | 'all';

const current = writable<ActiveRun | null>(null);
export const activeRun: Readable<ActiveRun | null> = { subscribe: current.subscribe };
export const runActive: Readable<boolean> = derived(current, (run) => run !== null);

// Each run call gets its own number, so a late reply to a run that "run-done"
// already ended does not end a run started since.
let runSeq = 0;

function targetOf(method: string, params: unknown): ActiveRun | null {
	if (method === 'runAll') return 'all';
	if (method !== 'runAccount') return null;
	const id = (params as { id?: unknown } | null)?.id;
	return { id: typeof id === 'string' ? id : '' };
}

export function trackRunCall(method: string, params: unknown, reply: Promise<unknown>): void {
	const target = targetOf(method, params);
	if (target === null) return;
	const seq = ++runSeq;
	current.set(target);
	const end = () => {
		if (seq === runSeq) current.set(null);
	};
	reply.then(end, end);
}

/**
 * The engine reported an account's start or end. With no run recorded it is
 * a run the engine started itself (the schedule's), which fetches all it was
 * set to.
 */
export function runSeen(): void {
	if (get(current) === null) current.set('all');
}

/** The engine reported the end of the run. */
export function runDone(): void {
	current.set(null);
}
