import { beforeEach, describe, expect, it, vi } from 'vitest';
import { fake, reset, rpcCall, runDone, runSeen } from '$fakes/fakeBridge';
import { RunState } from './runState.svelte';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

beforeEach(reset);

/** The run calls as the dashboard makes them; their replies wait for the test. */
const runOne = () => rpcCall('runAccount', { id: 'giro' });
const runAll = () => rpcCall('runAll', {});
const reply = (method: string, at = -1) => fake.calls.filter((c) => c.method === method).at(at)!;

describe('run state', () => {
	it('follows the run the bridge records, from its call to its reply, announcing both ends', async () => {
		const run = new RunState();
		const started = vi.fn();
		const done = run.run({ id: 'giro', label: 'Giro' }, runOne, started);
		expect([run.runningId, run.runningAll, run.busy]).toEqual(['giro', false, true]);
		expect(started).toHaveBeenCalledOnce();
		expect(run.announcement).toBe('Lauf für Giro gestartet.');
		// A second run is refused while this one goes on, also from another view of it.
		expect(await run.run('all', runAll)).toBe(false);
		expect(await new RunState().run('all', runAll)).toBe(false);
		expect(fake.calls.map((c) => c.method)).toEqual(['runAccount']);
		reply('runAccount').resolve(null);
		expect(await done).toBe(true);
		expect([run.runningId, run.busy, run.announcement]).toEqual([null, false, 'Lauf beendet.']);
	});

	it('ends at "run-done"; the late reply leaves a run started since alone', async () => {
		const run = new RunState();
		const done = run.run('all', runAll);
		expect(run.announcement).toBe('Lauf für alle Konten gestartet.');
		runDone();
		run.end();
		expect([run.busy, run.announcement]).toEqual([false, 'Lauf beendet.']);
		const second = run.run('all', runAll);
		reply('runAll', 0).resolve(null);
		await done;
		expect([run.runningAll, run.announcement]).toEqual([true, 'Lauf für alle Konten gestartet.']);
		reply('runAll').resolve(null);
		await second;
		expect(run.runningAll).toBe(false);
	});

	it('a failed call goes to the console and ends the run', async () => {
		const run = new RunState();
		const log = vi.spyOn(console, 'error').mockImplementation(() => {});
		fake.answer = () => Promise.reject('kaputt');
		await run.run({ id: 'giro', label: 'Giro' }, runOne);
		expect(log).toHaveBeenCalledWith('kaputt');
		expect(run.busy).toBe(false);
		log.mockRestore();
	});

	it('a run the engine started itself is one of all from its first account to "run-done", and not said', async () => {
		const run = new RunState();
		runSeen();
		expect([run.runningAll, run.busy]).toEqual([true, true]);
		expect(await run.run({ id: 'giro', label: 'Giro' }, runOne)).toBe(false);
		runDone();
		run.end();
		expect([run.busy, run.announcement]).toEqual([false, '']);
		// The accounts of a run called here leave it as it is.
		const done = run.run({ id: 'giro', label: 'Giro' }, runOne);
		runSeen();
		expect([run.runningId, run.runningAll]).toEqual(['giro', false]);
		reply('runAccount').resolve(null);
		await done;
		expect(run.busy).toBe(false);
	});

	it('"run-done" without a run announces nothing', () => {
		const run = new RunState();
		run.end();
		expect(run.announcement).toBe('');
	});
});
