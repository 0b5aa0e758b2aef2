// How many documents each account filed since the user last opened its list:
// the engine keeps the count across locking and restarts ("lastRuns" gives
// it, `unseen`); during a run the engine's "document-filed" events add to it
// live, so the cards need no listing. Opening the list sets it to none, here
// and in the engine ("documentsSeen"). Each account has its own small
// reactive record; all are emptied when the configuration is locked, and
// filled again from the engine after the next unlock.
import { rpcCall, unlocked } from '$lib/bridge';

export class FiledCount {
	count = $state(0);
}

const records = new Map<string, FiledCount>();

/** The count of account `id`, created on first use. */
export function filedCount(id: string): FiledCount {
	let record = records.get(id);
	if (!record) records.set(id, (record = new FiledCount()));
	return record;
}

/** "document-filed": counts one for the account the event names; returns whether it named one. */
export function noteFiled(payload: unknown): boolean {
	const id = (payload as { id?: unknown } | null)?.id;
	if (typeof id !== 'string' || id === '') return false;
	filedCount(id).count++;
	return true;
}

/**
 * The user opened account `id`'s list: none of its documents is new any
 * more. A failure to tell the engine is only logged: the count comes back
 * with the next unlock, nothing is lost.
 */
export function documentsSeen(id: string): void {
	filedCount(id).count = 0;
	rpcCall('documentsSeen', { id }).catch((e) => console.error(e));
}

unlocked.subscribe((open) => {
	if (open) return;
	for (const record of records.values()) record.count = 0;
});
