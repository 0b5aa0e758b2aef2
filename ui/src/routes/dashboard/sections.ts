// Groups accounts for the dashboard: sections in the order their group first
// occurs in the list, records in list order within each.
import { sourceGroup } from '$lib/catalogue';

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
