import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fake, reset } from '$fakes/fakeBridge';
import { filedCount } from '$lib/documents/filed.svelte';
import { loadLastRuns, storedRuns } from './lastRuns';
import { accountRun } from './progress.svelte';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

beforeEach(reset);

describe('storedRuns', () => {
	it('takes well-formed entries only, with their reason, halt and unseen documents', () => {
		const runs = storedRuns({
			ok: { at: 1000, outcome: 'ok', filed: 2, unseen: 2, halted: false },
			sim: { at: 2000, outcome: 'simulated', filed: 0 },
			bad: {
				at: 3000,
				outcome: 'halted',
				reason: 'Die Bank hat die PIN abgelehnt.',
				filed: 0,
				halted: true
			},
			odd: { at: 3500, outcome: 'error', reason: '', filed: -1, unseen: 'viele', halted: 'ja' },
			noTime: { outcome: 'ok' },
			textTime: { at: '3000', outcome: 'ok' },
			infinite: { at: Infinity, outcome: 'ok' },
			strange: { at: 4000, outcome: 'vielleicht' },
			empty: null
		});
		expect(Object.fromEntries(runs)).toEqual({
			ok: { last: { at: 1000, outcome: 'ok', filed: 2 }, halted: false, unseen: 2 },
			sim: { last: { at: 2000, outcome: 'simulated', filed: 0 }, halted: false, unseen: 0 },
			bad: {
				last: { at: 3000, outcome: 'halted', reason: 'Die Bank hat die PIN abgelehnt.', filed: 0 },
				halted: true,
				unseen: 0
			},
			odd: { last: { at: 3500, outcome: 'error', filed: 0 }, halted: false, unseen: 0 }
		});
		for (const answer of [null, [], 'x', 7]) expect(storedRuns(answer).size).toBe(0);
	});
});

describe('loadLastRuns', () => {
	it('marks cards from the engine unless this session saw a newer or running run; a failure changes nothing', async () => {
		accountRun('old').last = null;
		accountRun('newer').last = { at: 5000, outcome: 'ok', filed: 0 };
		accountRun('newer').halted = true;
		accountRun('running').active = true;
		filedCount('running').count = 3;
		fake.answer = () => ({
			old: { at: 1000, outcome: 'error', reason: 'Kaputt.', filed: 0, unseen: 4 },
			newer: { at: 4000, outcome: 'error', filed: 0, halted: false },
			running: { at: 4000, outcome: 'ok', filed: 1, unseen: 1 }
		});
		await loadLastRuns();
		expect(fake.calls.map((c) => c.method)).toEqual(['lastRuns']);
		expect(accountRun('old').last).toEqual({
			at: 1000,
			outcome: 'error',
			reason: 'Kaputt.',
			filed: 0
		});
		expect(filedCount('old').count).toBe(4);
		// A newer run seen here stays; whether runs are halted is the engine's word.
		expect(accountRun('newer').last).toEqual({ at: 5000, outcome: 'ok', filed: 0 });
		expect(accountRun('newer').halted).toBe(false);
		expect(accountRun('running').last).toBeNull();
		expect(filedCount('running').count).toBe(3);

		fake.answer = () => {
			throw new Error('Unbekannte Methode: lastRuns');
		};
		await loadLastRuns();
		expect(accountRun('old').last).toEqual({
			at: 1000,
			outcome: 'error',
			reason: 'Kaputt.',
			filed: 0
		});
	});
});
