// Whether a fetch run is in progress, as the page sees it: from a run call
// until its reply or the engine's "run-done", whichever comes first. Screens
// and the automatic lock read it; only the bridge client and "run-done" set it.
import { writable, type Readable } from 'svelte/store';

const runMethods = new Set(['runAccount', 'runAll']);

const active = writable(false);
export const runActive: Readable<boolean> = { subscribe: active.subscribe };

// Each run call gets its own number, so a late reply to a run that "run-done"
// already ended does not end a run started since.
let runSeq = 0;

export function trackRunCall(method: string, reply: Promise<unknown>): void {
	if (!runMethods.has(method)) return;
	const seq = ++runSeq;
	active.set(true);
	const end = () => {
		if (seq === runSeq) active.set(false);
	};
	reply.then(end, end);
}

/** The engine reported the end of the run. */
export function runDone(): void {
	active.set(false);
}
