// The engine remembers each account's last run across locking and restarts
// ("lastRuns": { [id]: { at, outcome, reason?, filed, unseen, halted } }).
// Its entries fill the cards' "zuletzt …" and marks where this session has
// not seen a newer run, whether the account's runs are halted, and how many
// of its documents the user has not seen yet.
import { rpcCall } from '$lib/bridge';
import { filedCount } from '$lib/documents/filed.svelte';
import { runEndOf, type RunEnd } from './outcomes';
import { accountRun } from './progress.svelte';

/** One account's last run as the engine keeps it. */
export interface StoredRun {
	last: RunEnd;
	halted: boolean;
	unseen: number;
}

/** The well-formed entries of the engine's answer. */
export function storedRuns(answer: unknown): Map<string, StoredRun> {
	const runs = new Map<string, StoredRun>();
	if (answer === null || typeof answer !== 'object' || Array.isArray(answer)) return runs;
	for (const [id, run] of Object.entries(answer as Record<string, unknown>)) {
		const { at, halted, unseen } = (run ?? {}) as Record<string, unknown>;
		if (typeof at !== 'number' || !Number.isFinite(at)) continue;
		const last = runEndOf(run, at);
		if (last === null) continue;
		runs.set(id, {
			last,
			halted: halted === true,
			unseen: Number.isInteger(unseen) && (unseen as number) > 0 ? (unseen as number) : 0
		});
	}
	return runs;
}

/**
 * Asks the engine for the last runs and marks the cards; a failure leaves
 * them as they are. An account running now keeps what its events say.
 */
export async function loadLastRuns(): Promise<void> {
	let answer: unknown;
	try {
		answer = await rpcCall('lastRuns');
	} catch {
		return;
	}
	for (const [id, stored] of storedRuns(answer)) {
		const record = accountRun(id);
		if (record.active) continue;
		if (!record.last || record.last.at <= stored.last.at) record.last = stored.last;
		record.halted = stored.halted;
		filedCount(id).count = stored.unseen;
	}
}
