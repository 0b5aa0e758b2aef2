import { describe, expect, it, vi } from 'vitest';
import { RunState } from './runState.svelte';

function pending() {
	let resolve!: (v?: unknown) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise((res, rej) => ((resolve = res), (reject = rej)));
	return { promise, resolve, reject };
}

describe('run state', () => {
	it('marks a single run and ends it at its reply, announcing both', async () => {
		const run = new RunState();
		const reply = pending();
		const started = vi.fn();
		const done = run.run({ id: 'giro', label: 'Giro' }, () => reply.promise, started);
		expect([run.runningId, run.runningAll, run.busy]).toEqual(['giro', false, true]);
		expect(started).toHaveBeenCalledOnce();
		expect(run.announcement).toBe('Lauf für Giro gestartet.');
		expect(await run.run('all', () => Promise.resolve())).toBe(false);
		expect(run.runningAll).toBe(false);
		reply.resolve();
		expect(await done).toBe(true);
		expect([run.runningId, run.busy, run.announcement]).toEqual([null, false, 'Lauf beendet.']);
	});

	it('ends at "run-done"; the late reply leaves a run started since alone', async () => {
		const run = new RunState();
		const first = pending();
		const done = run.run('all', () => first.promise);
		expect(run.announcement).toBe('Lauf für alle Konten gestartet.');
		run.end();
		expect([run.busy, run.announcement]).toEqual([false, 'Lauf beendet.']);
		const second = pending();
		run.run('all', () => second.promise);
		first.resolve();
		await done;
		expect([run.runningAll, run.announcement]).toEqual([true, 'Lauf für alle Konten gestartet.']);
		second.resolve();
	});

	it('a failed call goes to the console and ends the run', async () => {
		const run = new RunState();
		const log = vi.spyOn(console, 'error').mockImplementation(() => {});
		await run.run({ id: 'x', label: 'X' }, () => Promise.reject('kaputt'));
		expect(log).toHaveBeenCalledWith('kaputt');
		expect(run.busy).toBe(false);
		log.mockRestore();
	});

	it('"run-done" without a run announces nothing', () => {
		const run = new RunState();
		run.end();
		expect(run.announcement).toBe('');
	});
});
