// A document loaded again in the same window (after its web process ended, or
// any reload) finds the engine of the earlier document still running, maybe
// unlocked, while it shows the unlock page. The page must lock that engine
// before anything else, and the desktop session's lock and idle time must
// still reach it. A first start of the program makes no such call.
import { fireEvent, screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost } from '$fakes/fakeHost';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));

let host: FakeHost;
let cleanup = () => {};
let stopWatch = () => {};
/** Per-method answers of the engine; a method without one answers null. */
let answers: Record<string, () => unknown>;
let bridge: typeof import('$lib/bridge');
let session: typeof import('$lib/session');

async function settle(ms = 0) {
	await vi.advanceTimersByTimeAsync(ms);
	await tick();
}

/**
 * One load of the document as the root layout runs it (the automatic lock,
 * then the start), with the unlock page shown once the start is confirmed.
 */
async function load({ reload }: { reload: boolean }) {
	cleanup();
	stopWatch();
	vi.resetModules(); // a fresh bridge client and session module, as after a reload
	host = installFakeHost(
		(cmd, args) => {
			if (cmd !== 'rpc_call') return null;
			const answer = answers[args.method];
			return answer ? answer() : null;
		},
		{ reload }
	);
	const { render, cleanup: done } = await import('@testing-library/svelte');
	bridge = await import('$lib/bridge');
	session = await import('$lib/session');
	const { default: Unlock } = await import('./+page.svelte');
	cleanup = done;
	stopWatch = session.autoLock();
	await bridge.rpcStart();
	render(Unlock);
	await settle();
}

/** The program's first document: unlocks the engine, then leaves it running. */
async function firstDocumentUnlocks() {
	await load({ reload: false });
	expect(host.commands().map((c) => c.args.method ?? c.cmd)).toEqual(['rpc_start', 'configExists']);
	expect(get(bridge.engineFoundRunning)).toBe(false);
	bridge.unlocked.set(true);
}

const sent = () => host.commands().map((c) => c.args.method ?? c.cmd);
const field = () => screen.getByLabelText('Master-Passwort') as HTMLInputElement;

beforeEach(() => {
	vi.useFakeTimers();
	goto.mockClear();
	answers = { configExists: () => true };
	window.history.replaceState(null, '', '/');
});
afterEach(() => {
	cleanup();
	stopWatch();
	cleanup = () => {};
	stopWatch = () => {};
	vi.useRealTimers();
	host.uninstall();
});

describe('a reloaded document and the engine it finds running', () => {
	it('locks the engine first, probes after the lock, and unlocks only after it', async () => {
		await firstDocumentUnlocks();
		const lock = deferred();
		answers.lock = () => lock.promise;
		await load({ reload: true });
		expect(get(bridge.engineFoundRunning)).toBe(true);
		expect(sent()).toEqual(['rpc_start', 'lock']);

		// The user is quicker than the engine: the unlock waits for the lock.
		await fireEvent.input(field(), { target: { value: 'geheim' } });
		await fireEvent.submit(field().form!);
		await settle();
		expect(sent()).toEqual(['rpc_start', 'lock']);
		expect(screen.getByRole('button')).toHaveTextContent('Entsperre …');

		lock.resolve(null);
		await settle();
		expect(sent()).toEqual(['rpc_start', 'lock', 'configExists', 'unlock']);
		expect(get(bridge.unlocked)).toBe(true);
		expect(goto).toHaveBeenCalledWith('/dashboard');

		// Locked once by this document, the engine is no longer left over.
		host.emit('host:session-locked', { source: 'logind' });
		await settle();
		expect(sent().filter((m) => m === 'lock')).toHaveLength(2); // the session lock of the unlocked page
	});

	it('after a successful lock, the session lock finds nothing open', async () => {
		await firstDocumentUnlocks();
		await load({ reload: true });
		expect(sent()).toEqual(['rpc_start', 'lock', 'configExists']);
		expect(host.listening()).not.toContain('host:session-locked');
		host.emit('host:session-locked', { source: 'screensaver' });
		await settle(2 * session.IDLE_LOCK_MS);
		expect(sent()).toEqual(['rpc_start', 'lock', 'configExists']);
		expect(goto).not.toHaveBeenCalled();
	});

	it.each([
		['the session lock', () => host.emit('host:session-locked', { source: 'logind' })],
		['15 minutes without input', () => settle(session.IDLE_LOCK_MS)]
	])('after a failed lock, %s locks again until a lock succeeds', async (_name, trigger) => {
		await firstDocumentUnlocks();
		answers.lock = () => Promise.reject('Engine beschäftigt');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await load({ reload: true });
		expect(sent()).toEqual(['rpc_start', 'lock', 'configExists']);
		expect(host.listening()).toContain('host:session-locked');

		answers.lock = () => null;
		await trigger();
		await settle();
		expect(sent()).toEqual(['rpc_start', 'lock', 'configExists', 'lock']);
		// Already on the unlock page: no navigation, and nothing more to watch.
		expect(goto).not.toHaveBeenCalled();
		expect(host.listening()).not.toContain('host:session-locked');
		vi.mocked(console.error).mockRestore();
	});

	it('a document loaded at another path goes to the unlock page when the session locks', async () => {
		await firstDocumentUnlocks();
		cleanup();
		window.history.replaceState(null, '', '/dashboard');
		vi.resetModules();
		host = installFakeHost(() => null, { reload: true });
		bridge = await import('$lib/bridge');
		session = await import('$lib/session');
		stopWatch();
		stopWatch = session.autoLock();
		await bridge.rpcStart();
		await settle();
		host.emit('host:session-locked', { source: 'logind' });
		await settle();
		expect(sent()).toEqual(['rpc_start', 'lock']);
		expect(goto).toHaveBeenCalledWith('/');
	});
});
