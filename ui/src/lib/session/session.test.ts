// The session module on its own, against a stand-in bridge whose stores and
// events each test sets: "Abmelden", the lock of an engine left open by an
// earlier document, and the automatic lock (idle time, the desktop session's
// lock, runs that hold a lock back). Fake timers measure the idle time.
import { get, writable, type Writable } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));
const refuseChallenges = vi.hoisted(() => vi.fn((_on: boolean) => {}));
vi.mock('$lib/challenge', () => ({ refuseChallenges }));

/** What the stand-in bridge offers the session module, and what tests read of it. */
const bridge = vi.hoisted(() => ({
	unlocked: null as unknown as Writable<boolean>,
	runActive: null as unknown as Writable<boolean>,
	engineFoundRunning: null as unknown as Writable<boolean>,
	/** Answers "lock"; the default succeeds. */
	lockAnswer: async () => null as unknown,
	locks: 0,
	/** What a screen reader was asked to say. */
	announced: [] as string[],
	/** Listeners by event name ("host:…", "rpc:…"). */
	listeners: new Map<string, Set<(payload: unknown) => void>>(),
	emit(name: string, payload: unknown = {}) {
		for (const handler of bridge.listeners.get(name) ?? []) handler(payload);
	}
}));

vi.mock('$lib/bridge', () => {
	const listen = (name: string, handler: (payload: unknown) => void) => {
		let set = bridge.listeners.get(name);
		if (!set) bridge.listeners.set(name, (set = new Set()));
		set.add(handler);
		return Promise.resolve(() => set.delete(handler));
	};
	// Read at each use: every test has stores of its own.
	return {
		get unlocked() {
			return bridge.unlocked;
		},
		get runActive() {
			return bridge.runActive;
		},
		get engineFoundRunning() {
			return bridge.engineFoundRunning;
		},
		rpcCall: async (method: string) => {
			if (method !== 'lock') throw new Error(`unexpected ${method}`);
			bridge.locks++;
			return bridge.lockAnswer();
		},
		onHost: (name: string, handler: (payload: unknown) => void) => listen(`host:${name}`, handler),
		onRpc: (name: string, handler: (payload: unknown) => void) => listen(`rpc:${name}`, handler),
		runDone: () => bridge.runActive.set(false),
		announce: (text: string) => bridge.announced.push(text)
	};
});

const MINUTE = 60 * 1000;
let session: typeof import('./index');
let stops: (() => void)[] = [];

/** A fresh module (its own "left open" mark) on fresh stores. */
async function load({ unlocked = false, foundRunning = false } = {}) {
	vi.resetModules();
	bridge.unlocked = writable(unlocked);
	bridge.runActive = writable(false);
	bridge.engineFoundRunning = writable(foundRunning);
	bridge.lockAnswer = async () => null;
	bridge.locks = 0;
	bridge.announced = [];
	bridge.listeners.clear();
	session = await import('./index');
}

function watch(idleMs = 10 * MINUTE) {
	const stop = session.autoLock(idleMs);
	stops.push(stop);
	return stop;
}

const settle = (ms = 0) => vi.advanceTimersByTimeAsync(ms);

beforeEach(() => {
	vi.useFakeTimers();
	goto.mockClear();
	refuseChallenges.mockClear();
	vi.spyOn(console, 'error').mockImplementation(() => {});
});

afterEach(() => {
	for (const stop of stops.splice(0)) stop();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('lockNow', () => {
	it('locks, marks the page locked, goes to the unlock page and has "Gesperrt" said', async () => {
		await load({ unlocked: true });
		await session.lockNow();
		expect(bridge.locks).toBe(1);
		expect(get(bridge.unlocked)).toBe(false);
		expect(goto).toHaveBeenCalledWith('/');
		expect(bridge.announced).toEqual(['Gesperrt']);
	});

	it('changes nothing when "lock" fails, and says why on the console', async () => {
		await load({ unlocked: true });
		bridge.lockAnswer = async () => {
			throw new Error('Engine antwortet nicht');
		};
		await session.lockNow();
		expect(get(bridge.unlocked)).toBe(true);
		expect(goto).not.toHaveBeenCalled();
		expect(bridge.announced).toEqual([]);
		expect(console.error).toHaveBeenCalledWith(new Error('Engine antwortet nicht'));
	});
});

describe('lockLeftover', () => {
	it('has nothing to lock when no engine was found running', async () => {
		await load();
		expect(session.lockLeftover()).toBeNull();
		expect(bridge.locks).toBe(0);
	});

	it('locks an engine found running once: calls meanwhile share the lock, later ones find nothing', async () => {
		await load({ foundRunning: true });
		let answer = () => {};
		bridge.lockAnswer = () => new Promise<null>((r) => (answer = () => r(null)));
		const first = session.lockLeftover();
		expect(first).not.toBeNull();
		expect(session.lockLeftover()).toBe(first);
		expect(session.leftoverLocking()).toBe(first);
		answer();
		await first;
		expect(bridge.locks).toBe(1);
		expect(session.leftoverLocking()).toBeNull();
		expect(session.lockLeftover()).toBeNull();
		// jsdom's page is at "/": no navigation.
		expect(goto).not.toHaveBeenCalled();
	});

	it('leaves the engine counted as open when "lock" fails, so the next call tries again', async () => {
		await load({ foundRunning: true });
		bridge.lockAnswer = async () => {
			throw new Error('nein');
		};
		await session.lockLeftover();
		expect(console.error).toHaveBeenCalled();
		bridge.lockAnswer = async () => null;
		await session.lockLeftover();
		expect(bridge.locks).toBe(2);
		expect(session.lockLeftover()).toBeNull();
	});

	it('needs no leftover lock after "Abmelden" locked the engine', async () => {
		await load({ unlocked: true, foundRunning: true });
		await session.lockNow();
		expect(session.lockLeftover()).toBeNull();
	});
});

describe('autoLock', () => {
	it('watches only while the configuration may be open', async () => {
		await load();
		watch();
		await settle(30 * MINUTE);
		expect(bridge.locks).toBe(0);
		expect(bridge.listeners.get('host:session-locked')?.size ?? 0).toBe(0);

		bridge.unlocked.set(true);
		await settle();
		expect(bridge.listeners.get('host:session-locked')?.size).toBe(1);
		bridge.unlocked.set(false);
		await settle();
		expect(bridge.listeners.get('host:session-locked')?.size).toBe(0);
	});

	it('locks after the idle time; input in the window starts the count again', async () => {
		await load({ unlocked: true });
		watch(10 * MINUTE);
		await settle(9 * MINUTE);
		for (const type of ['keydown', 'pointerdown', 'pointermove', 'wheel', 'touchstart']) {
			window.dispatchEvent(new Event(type));
			await settle(9 * MINUTE);
			expect(bridge.locks, type).toBe(0);
		}
		await settle(1 * MINUTE);
		expect(bridge.locks).toBe(1);
		expect(get(bridge.unlocked)).toBe(false);
	});

	it('locks an engine left open by an earlier document as it locks an unlocked one', async () => {
		await load({ foundRunning: true });
		watch(10 * MINUTE);
		await settle(10 * MINUTE);
		expect(bridge.locks).toBe(1);
		expect(session.lockLeftover()).toBeNull();
	});

	it('locks at once when the desktop session locks', async () => {
		await load({ unlocked: true });
		watch();
		await settle();
		bridge.emit('host:session-locked');
		await settle();
		expect(bridge.locks).toBe(1);
	});

	it('holds a lock back during a run, gives up its approvals, and locks when it ends', async () => {
		await load({ unlocked: true });
		watch(10 * MINUTE);
		await settle();
		bridge.runActive.set(true);
		// No idle lock during a run, however long.
		await settle(60 * MINUTE);
		expect(bridge.locks).toBe(0);
		bridge.emit('host:session-locked');
		await settle();
		expect(bridge.locks).toBe(0);
		expect(refuseChallenges).toHaveBeenLastCalledWith(true);
		// "run-done" ends the run: the lock follows.
		bridge.emit('rpc:run-done');
		await settle();
		expect(bridge.locks).toBe(1);
		expect(refuseChallenges).toHaveBeenLastCalledWith(false);
	});

	it('counts idle time afresh when a run ends or a lock fails', async () => {
		await load({ unlocked: true });
		watch(10 * MINUTE);
		bridge.runActive.set(true);
		await settle(20 * MINUTE);
		bridge.runActive.set(false);
		await settle(9 * MINUTE);
		expect(bridge.locks).toBe(0);
		bridge.lockAnswer = async () => {
			throw new Error('nein');
		};
		await settle(1 * MINUTE);
		expect(bridge.locks).toBe(1);
		expect(get(bridge.unlocked)).toBe(true);
		bridge.lockAnswer = async () => null;
		await settle(9 * MINUTE);
		expect(bridge.locks).toBe(1);
		await settle(1 * MINUTE);
		expect(bridge.locks).toBe(2);
		expect(get(bridge.unlocked)).toBe(false);
	});

	it('stops all of it when stopped: no timer, no listener, no approvals refused', async () => {
		await load({ unlocked: true });
		const stop = watch(10 * MINUTE);
		await settle();
		stop();
		expect(refuseChallenges).toHaveBeenLastCalledWith(false);
		bridge.emit('host:session-locked');
		window.dispatchEvent(new Event('keydown'));
		await settle(30 * MINUTE);
		expect(bridge.locks).toBe(0);
		expect([...bridge.listeners.values()].every((set) => set.size === 0)).toBe(true);
	});
});
