// How many documents each account got since the configuration was unlocked,
// counted from the engine's "document-filed" events, so the cards need no
// listing. Each account has its own small reactive record; all are emptied
// when the configuration is locked, as the engine's "new" marks are.
import { unlocked } from '$lib/bridge';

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

unlocked.subscribe((open) => {
	if (open) return;
	for (const record of records.values()) record.count = 0;
});
