// The engine remembers each account's last run across locking and restarts
// ("lastRuns": { [id]: { at, outcome, filed } }). Its entries fill the cards'
// "zuletzt …" and error marks where this session has not seen a newer run.
import { rpcCall } from '$lib/bridge';
import { accountRun, type LastRun } from './progress.svelte';

/** One account's last run as the engine keeps it. */
export interface StoredRun {
	at: number;
	outcome: 'ok' | 'simulated' | 'error';
	filed: number;
}

/** The well-formed entries of the engine's answer, as the cards' marks. */
export function storedMarks(answer: unknown): Map<string, LastRun> {
	const marks = new Map<string, LastRun>();
	if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return marks;
	for (const [id, run] of Object.entries(answer as Record<string, unknown>)) {
		const { at, outcome } = (run ?? {}) as Partial<StoredRun>;
		if (typeof at !== 'number' || !Number.isFinite(at)) continue;
		if (outcome !== 'ok' && outcome !== 'simulated' && outcome !== 'error') continue;
		marks.set(id, { at, error: outcome === 'error' });
	}
	return marks;
}

/** Asks the engine for the last runs and marks the cards; a failure leaves them as they are. */
export async function loadLastRuns(): Promise<void> {
	let answer: unknown;
	try {
		answer = await rpcCall('lastRuns');
	} catch {
		return;
	}
	for (const [id, mark] of storedMarks(answer)) {
		const record = accountRun(id);
		if (record.active || (record.last && record.last.at >= mark.at)) continue;
		record.last = mark;
	}
}
