import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fake, reset } from '$fakes/fakeBridge';
import { loadLastRuns, storedMarks } from './lastRuns';
import { accountRun } from './progress.svelte';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

beforeEach(reset);

describe('storedMarks', () => {
	it('takes well-formed entries only', () => {
		const marks = storedMarks({
			ok: { at: 1000, outcome: 'ok', filed: 2 },
			sim: { at: 2000, outcome: 'simulated', filed: 0 },
			bad: { at: 3000, outcome: 'error', filed: 0 },
			noTime: { outcome: 'ok' },
			textTime: { at: '3000', outcome: 'ok' },
			infinite: { at: Infinity, outcome: 'ok' },
			strange: { at: 4000, outcome: 'vielleicht' },
			empty: null
		});
		expect(Object.fromEntries(marks)).toEqual({
			ok: { at: 1000, error: false },
			sim: { at: 2000, error: false },
			bad: { at: 3000, error: true }
		});
		for (const answer of [null, [], 'x', 7]) expect(storedMarks(answer).size).toBe(0);
	});
});

describe('loadLastRuns', () => {
	it('marks cards from the engine unless this session saw a newer or running run; a failure changes nothing', async () => {
		accountRun('old').last = null;
		accountRun('newer').last = { at: 5000, error: false };
		accountRun('running').active = true;
		fake.answer = () => ({
			old: { at: 1000, outcome: 'error', filed: 0 },
			newer: { at: 4000, outcome: 'error', filed: 0 },
			running: { at: 4000, outcome: 'ok', filed: 1 }
		});
		await loadLastRuns();
		expect(fake.calls.map((c) => c.method)).toEqual(['lastRuns']);
		expect(accountRun('old').last).toEqual({ at: 1000, error: true });
		expect(accountRun('newer').last).toEqual({ at: 5000, error: false });
		expect(accountRun('running').last).toBeNull();

		fake.answer = () => {
			throw new Error('Unbekannte Methode: lastRuns');
		};
		await loadLastRuns();
		expect(accountRun('old').last).toEqual({ at: 1000, error: true });
	});
});
