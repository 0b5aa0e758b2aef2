import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost } from '$fakes/fakeHost';
import type { LogEntry } from './logStore';
import { logStore } from './logStore';

type Bridge = typeof import('./index');
let bridge: Bridge;
let host: FakeHost;

beforeEach(async () => {
	vi.resetModules(); // a fresh started flag and fresh stores, as after a reload
	bridge = await import('./index');
});
afterEach(() => host?.uninstall());

describe('rpcStart', () => {
	it('reaches the host once after a confirmed start', async () => {
		host = installFakeHost();
		await bridge.rpcStart();
		await bridge.rpcStart();
		expect(host.commands()).toEqual([{ cmd: 'rpc_start', args: {} }]);
	});

	it('lets two overlapping first calls both reach the host', async () => {
		const start = deferred();
		host = installFakeHost(() => start.promise);
		const a = bridge.rpcStart();
		const b = bridge.rpcStart();
		start.resolve(null);
		await Promise.all([a, b]);
		expect(host.commands()).toHaveLength(2);
	});

	it('passes a refusal on and tries again on the next call', async () => {
		let refuse = true;
		host = installFakeHost(() => {
			if (refuse) throw 'Konnte Node nicht starten (x)';
			return null;
		});
		await expect(bridge.rpcStart()).rejects.toBe('Konnte Node nicht starten (x)');
		refuse = false;
		await bridge.rpcStart();
		await bridge.rpcStart();
		expect(host.commands()).toHaveLength(2);
	});
});

describe('rpcCall', () => {
	it.each([
		['no params', undefined, null],
		['null', null, null],
		['an empty record', {}, {}],
		['a spaces-only password', { password: '   ' }, { password: '   ' }]
	])('sends %s as given (null when none)', async (_name, params, sent) => {
		host = installFakeHost(() => 'ok');
		await expect(bridge.rpcCall('m', params)).resolves.toBe('ok');
		expect(host.calls[0]).toEqual({ cmd: 'rpc_call', args: { method: 'm', params: sent } });
	});

	it('fails with the host text unchanged', async () => {
		host = installFakeHost(() => Promise.reject('Falsches Master-Passwort.'));
		await expect(bridge.rpcCall('unlock', { password: 'x' })).rejects.toBe(
			'Falsches Master-Passwort.'
		);
	});

	it('fails with a text when the page has no host bridge', async () => {
		await expect(bridge.rpcCall('configExists')).rejects.toBeTypeOf('string');
	});
});

describe('onRpc', () => {
	it('subscribes under the rpc: prefix and hands over the payload alone', async () => {
		host = installFakeHost();
		const seen: unknown[] = [];
		const stop = await bridge.onRpc('log', (p) => seen.push(p));
		const listen = host.calls[0];
		expect(listen.cmd).toBe('plugin:event|listen');
		expect(listen.args).toMatchObject({ event: 'rpc:log', target: { kind: 'Any' } });
		host.emit('rpc:log', { level: 'INFO', message: 'a' });
		host.emit('rpc:ready');
		expect(seen).toEqual([{ level: 'INFO', message: 'a' }]);

		stop();
		host.emit('rpc:log', { level: 'INFO', message: 'b' });
		expect(seen).toHaveLength(1);
		expect(host.calls[1]).toEqual({
			cmd: 'plugin:event|unlisten',
			args: { event: 'rpc:log', eventId: 1 }
		});
		expect(host.listening()).toEqual([]);
	});

	it('forgets its handler when the host refuses the subscription', async () => {
		host = installFakeHost((cmd) => {
			if (cmd === 'plugin:event|listen') throw 'invalid args `event`';
		});
		await expect(bridge.onRpc('ready', () => {})).rejects.toBe('invalid args `event`');
		expect(host.unregistered).toEqual([host.calls[0].args.handler]);
	});
});

describe('run log and shared flags', () => {
	it('keeps the newest 500 entries after 501 pushes, in order of arrival', () => {
		for (let i = 1; i <= 501; i++) bridge.pushLog('INFO', String(i));
		const lines = get(bridge.logLines);
		expect(lines).toHaveLength(500);
		expect(lines[0].message).toBe('2');
		expect(lines[499]).toMatchObject({ level: 'INFO', message: '501' });
		expect(lines[499].ts).toBeInstanceOf(Date);
	});

	it('tells subscribers of appends in a frame, at most every 250 ms, with a new list; of a flush and of emptying at once', () => {
		vi.useFakeTimers();
		const frames: FrameRequestCallback[] = [];
		vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
		try {
			const seen: (readonly LogEntry[])[] = [];
			const stop = bridge.logLines.subscribe((l) => seen.push(l));
			bridge.clearLogs(); // empty to empty: still a new list
			for (let i = 0; i < 3; i++) bridge.pushLog('WARN', `x${i}`);
			expect(seen).toHaveLength(2);
			// A new subscriber, and get(), see the lines at once.
			expect(get(bridge.logLines).map((l) => l.message)).toEqual(['x0', 'x1', 'x2']);
			// The first lines in a while show in the next frame.
			expect(frames).toHaveLength(1);
			frames.shift()!(0);
			expect(seen).toHaveLength(3);
			expect(seen[2].map((l) => l.message)).toEqual(['x0', 'x1', 'x2']);
			// Lines right after wait for the frame after 250 ms.
			bridge.pushLog('INFO', 'y');
			bridge.pushLog('INFO', 'z');
			vi.advanceTimersByTime(200);
			expect(frames).toHaveLength(0);
			vi.advanceTimersByTime(60);
			frames.shift()!(0);
			expect(seen).toHaveLength(4);
			expect(seen[3].map((l) => l.message)).toEqual(['x0', 'x1', 'x2', 'y', 'z']);
			// A run's end shows its last lines at once.
			bridge.pushLog('INFO', 'v');
			bridge.flushLogs();
			expect(seen).toHaveLength(5);
			expect(seen[4].at(-1)?.message).toBe('v');
			// A frame with nothing new tells nothing.
			bridge.pushLog('INFO', 'w');
			bridge.clearLogs();
			vi.advanceTimersByTime(300);
			frames.splice(0).forEach((frame) => frame(0));
			stop();
			expect(seen).toHaveLength(6);
			expect(new Set(seen).size).toBe(6);
			expect(get(bridge.logLines)).toEqual([]);
		} finally {
			vi.unstubAllGlobals();
			vi.useRealTimers();
		}
	});

	it('keeps up with a burst: every line counted, the newest 500 kept, subscribers not told per line', () => {
		const store = logStore(500);
		let calls = 0;
		const stop = store.subscribe(() => calls++);
		for (let i = 0; i < 100_000; i++)
			store.append({ level: 'INFO', message: String(i), ts: new Date(0) });
		expect(store.total).toBe(100_000);
		const lines = get(store);
		expect(lines).toHaveLength(500);
		expect(lines[0].message).toBe('99500');
		expect(lines[499].message).toBe('99999');
		// No subscriber was told per line.
		expect(calls).toBe(1);
		stop();
		store.clear();
		expect(store.total).toBe(0);
	});

	it('notifies unlocked subscribers only when the value changes', () => {
		const seen: boolean[] = [];
		const stop = bridge.unlocked.subscribe((v) => seen.push(v));
		bridge.unlocked.set(false);
		bridge.unlocked.set(true);
		bridge.unlocked.set(true);
		bridge.unlocked.update((v) => !v);
		stop();
		expect(seen).toEqual([false, true, false]);
	});
});
