import { describe, expect, it } from 'vitest';
import { coalesced } from './coalesce';
import { filterAccounts, keepUnchanged } from './sections';

describe('coalesced reloads', () => {
	it('runs at most one at a time and one after it for all requests meanwhile', async () => {
		const started: (() => void)[] = [];
		const request = coalesced(() => new Promise<void>((resolve) => started.push(resolve)));
		const first = request();
		const second = request();
		const third = request();
		expect(started.length).toBe(1);
		expect(third).toBe(second);
		started[0]();
		await first;
		await Promise.resolve();
		expect(started.length).toBe(2);
		// A request while the second runs waits for a third run.
		const fourth = request();
		started[1]();
		await second;
		await Promise.resolve();
		expect(started.length).toBe(3);
		started[2]();
		await fourth;
		// Idle again: the next request starts at once.
		request();
		expect(started.length).toBe(4);
	});

	it('goes on after a failed run', async () => {
		let calls = 0;
		const request = coalesced(async () => {
			calls++;
			if (calls === 1) throw new Error('kaputt');
		});
		const first = request();
		const second = request();
		await expect(first).rejects.toThrow('kaputt');
		await second;
		expect(calls).toBe(2);
	});
});

describe('filter and reload helpers', () => {
	const list = [
		{ id: 'dkb-giro', label: 'Girokonto', source: 'dkb' },
		{ id: 'ovh-server', label: 'Server', source: 'ovh' },
		{ id: 'strom', label: 'Stadtwerke Strom', source: 'stadtwerke' }
	];

	it('filters by label, id, source key and source name, ignoring case', () => {
		const ids = (q: string) => filterAccounts(list, q).map((a) => a.id);
		expect(ids('  GIRO ')).toEqual(['dkb-giro']);
		expect(ids('ovh-')).toEqual(['ovh-server']);
		expect(ids('dkb')).toEqual(['dkb-giro']);
		expect(ids('r')).toEqual(['dkb-giro', 'ovh-server', 'strom']);
		expect(ids('nichts')).toEqual([]);
		expect(ids('')).toEqual(['dkb-giro', 'ovh-server', 'strom']);
	});

	it('keeps the earlier object of every unchanged record', () => {
		const next = [
			{ id: 'dkb-giro', label: 'Girokonto', source: 'dkb' },
			{ id: 'ovh-server', label: 'Server', source: 'ovh', disabled: true },
			{ id: 'neu', label: 'Neu', source: 'dkb' }
		];
		const kept = keepUnchanged(list, next);
		expect(kept[0]).toBe(list[0]);
		expect(kept[1]).toBe(next[1]);
		expect(kept[2]).toBe(next[2]);
		expect(kept).toEqual(next);
	});
});
