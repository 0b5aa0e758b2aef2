// The automatic lock as the root layout runs it, on the real bridge client
// against a fake host, with fake timers: idle time, the desktop session's
// lock, and runs that hold a lock back until they end.
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost } from '$fakes/fakeHost';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));

const MINUTE = 60 * 1000;

let host: FakeHost;
let cleanup = () => {};
/** Per-method answers of the engine; a method without one answers null. */
let answers: Record<string, () => unknown>;
let bridge: typeof import('$lib/bridge');
let IDLE_LOCK_MS: number;

async function settle(ms = 0) {
	await vi.advanceTimersByTimeAsync(ms);
	await tick();
}

const locks = () => host.commands().filter((c) => c.args.method === 'lock').length;

/** Mounts the root layout (a fresh bridge client), then unlocks. */
async function unlockedPage() {
	vi.resetModules();
	host = installFakeHost((cmd, args) => {
		if (cmd !== 'rpc_call') return null;
		const answer = answers[args.method];
		return answer ? answer() : null;
	});
	const { render, cleanup: done } = await import('@testing-library/svelte');
	const { createRawSnippet } = await import('svelte');
	const { default: Layout } = await import('./+layout.svelte');
	bridge = await import('$lib/bridge');
	({ IDLE_LOCK_MS } = await import('$lib/session'));
	cleanup = done;
	render(Layout, { children: createRawSnippet(() => ({ render: () => '<p>Bildschirm</p>' })) });
	await settle();
	bridge.unlocked.set(true);
	await settle();
}

/** Starts a run the way the dashboard does; its reply waits for the test. */
function startRun(method = 'runAll') {
	const reply = deferred();
	answers[method] = () => reply.promise;
	bridge.rpcCall(method, method === 'runAll' ? {} : { id: 'giro' }).catch(() => {});
	return reply;
}

function expectLockedOnce() {
	expect(locks()).toBe(1);
	expect(get(bridge.unlocked)).toBe(false);
	expect(goto).toHaveBeenCalledTimes(1);
	expect(goto).toHaveBeenCalledWith('/');
}

beforeEach(() => {
	vi.useFakeTimers();
	goto.mockClear();
	answers = {};
});
afterEach(() => {
	cleanup();
	vi.useRealTimers();
	host.uninstall();
});

describe('automatic lock', () => {
	it('waits 15 minutes without input; keys, pointer moves, clicks and wheel start the count again', async () => {
		await unlockedPage();
		expect(IDLE_LOCK_MS).toBe(15 * MINUTE);
		for (const input of [
			new KeyboardEvent('keydown', { key: 'a' }),
			new Event('pointermove'),
			new Event('pointerdown'),
			new Event('wheel')
		]) {
			await settle(IDLE_LOCK_MS - 1000);
			document.body.dispatchEvent(input);
		}
		await settle(IDLE_LOCK_MS - 1);
		expect(locks()).toBe(0);
		expect(get(bridge.unlocked)).toBe(true);
		await settle(1);
		expectLockedOnce();
	});

	it('locks at once when the desktop session locks; two signals make one "lock"', async () => {
		const lock = deferred();
		answers.lock = () => lock.promise;
		await unlockedPage();
		host.emit('host:session-locked', { source: 'logind' });
		host.emit('host:session-locked', { source: 'screensaver' });
		await settle();
		expect(locks()).toBe(1);
		expect(goto).not.toHaveBeenCalled(); // only after the engine confirmed
		lock.resolve(null);
		await settle();
		expectLockedOnce();
	});

	it('does nothing while locked, and stops listening once locked', async () => {
		await unlockedPage();
		bridge.unlocked.set(false);
		await settle();
		expect(host.listening()).not.toContain('host:session-locked');
		host.emit('host:session-locked', { source: 'logind' });
		await settle(2 * IDLE_LOCK_MS);
		expect(locks()).toBe(0);
		expect(goto).not.toHaveBeenCalled();
	});

	it('keeps the page as it is when "lock" fails, and counts idle time afresh', async () => {
		answers.lock = () => Promise.reject('Sperren fehlgeschlagen');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await unlockedPage();
		await settle(IDLE_LOCK_MS);
		expect(locks()).toBe(1);
		expect(get(bridge.unlocked)).toBe(true);
		expect(goto).not.toHaveBeenCalled();
		await settle(IDLE_LOCK_MS - 1);
		expect(locks()).toBe(1);
		await settle(1);
		expect(locks()).toBe(2);
	});

	// A run ends at its reply or at "run-done", whichever comes first.
	for (const [end, finish] of [
		['the reply', (reply: ReturnType<typeof deferred>) => reply.resolve(null)],
		['a failed reply', (reply: ReturnType<typeof deferred>) => reply.reject('Fehler')],
		['"run-done"', () => host.emit('rpc:run-done', {})]
	] as const) {
		it(`holds a session lock back during a run and locks once it ends by ${end}`, async () => {
			await unlockedPage();
			const reply = startRun('runAccount');
			await settle();
			host.emit('host:session-locked', { source: 'screensaver' });
			await settle(3 * IDLE_LOCK_MS);
			expect(locks()).toBe(0);
			finish(reply);
			await settle();
			expectLockedOnce();
		});
	}

	it('gives up the approval a run waits on when the session locks, so the run ends and the lock follows', async () => {
		await unlockedPage();
		answers.listAccounts = () => [{ id: 'giro', label: 'Giro' }];
		host.emit('rpc:ready');
		const reply = startRun('runAccount');
		await settle();
		host.emit('rpc:challenge', { id: 'c1', account: 'giro', kind: 'decoupled', text: '' });
		// The dialog opens a moment (under a second) after its question.
		await settle(1000);
		expect(document.querySelector('[role=alertdialog]')).not.toBeNull();
		host.emit('host:session-locked', { source: 'logind' });
		await settle();
		const cancels = () => host.commands().filter((c) => c.args.method === 'cancelChallenge');
		expect(cancels().map((c) => c.args.params)).toEqual([{ id: 'c1' }]);
		// A further account's question meanwhile is given up as well.
		host.emit('rpc:challenge', { id: 'c2', account: 'giro', kind: 'tan', text: '' });
		await settle();
		expect(cancels()).toHaveLength(2);
		expect(locks()).toBe(0);
		host.emit('rpc:challenge-done', { id: 'c1' });
		reply.resolve(null);
		await settle();
		expectLockedOnce();
		expect(document.querySelector('[role=alertdialog]')).toBeNull();
	});

	it('never fires by idle time during a run; the count starts again at its end', async () => {
		await unlockedPage();
		const reply = startRun();
		await settle(2 * IDLE_LOCK_MS);
		expect(locks()).toBe(0);
		reply.resolve(null);
		await settle(IDLE_LOCK_MS - 1);
		expect(locks()).toBe(0);
		await settle(1);
		expectLockedOnce();
	});

	it('a late reply of an earlier run does not end a run started since', async () => {
		await unlockedPage();
		const first = startRun();
		host.emit('rpc:run-done', {});
		const second = startRun('runAccount');
		first.resolve(null);
		await settle();
		host.emit('host:session-locked', { source: 'logind' });
		await settle();
		expect(locks()).toBe(0);
		second.resolve(null);
		await settle();
		expectLockedOnce();
	});
});
