// Groups accounts for the dashboard: sections in the order their group first
// occurs in the list, records in list order within each; filters the list and
// keeps unchanged records across reloads.
import { sourceGroup, sourceLabel } from '$lib/sources.svelte';

export function buildSections<T extends { source?: string | null }>(
	accounts: readonly T[]
): Map<string, T[]> {
	const sections = new Map<string, T[]>();
	for (const account of accounts) {
		const group = sourceGroup(account.source ?? '');
		let list = sections.get(group);
		if (!list) sections.set(group, (list = []));
		list.push(account);
	}
	return sections;
}

type Listed = { id: string; label?: string | null; source?: string | null };

/**
 * The accounts whose label, id, source key or source name contains `query`
 * (case and surrounding spaces ignored), in list order.
 */
export function filterAccounts<T extends Listed>(accounts: readonly T[], query: string): T[] {
	const needle = query.trim().toLocaleLowerCase('de');
	if (needle === '') return [...accounts];
	return accounts.filter((a) =>
		[a.label, a.id, a.source, sourceLabel(a.source ?? '')].some((text) =>
			(text ?? '').toLocaleLowerCase('de').includes(needle)
		)
	);
}

/**
 * The new list, with each record that equals the one shown before (same id,
 * same fields) replaced by that earlier object: a reload that changes one
 * account leaves every other card as it is.
 */
export function keepUnchanged<T extends { id: string }>(before: readonly T[], after: T[]): T[] {
	if (before.length === 0) return after;
	const old = new Map(before.map((record) => [record.id, record]));
	return after.map((record) => {
		const was = old.get(record.id);
		return was !== undefined && sameRecord(was, record) ? was : record;
	});
}

/** Whether two records have the same fields with the same values. */
export function sameRecord(a: object, b: object): boolean {
	const keysA = Object.keys(a);
	if (keysA.length !== Object.keys(b).length) return false;
	return keysA.every(
		(key) => (a as Record<string, unknown>)[key] === (b as Record<string, unknown>)[key]
	);
}
