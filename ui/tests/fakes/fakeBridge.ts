// Stand-in for $lib/bridge in screen tests: records engine calls and lets each
// test answer them, and records event subscriptions so tests can emit events.
import { writable } from 'svelte/store';
import type { LogEntry } from '$lib/bridge';
import { runDone, trackRunCall } from '$lib/bridge/runActivity';

// Whether a run goes on is the bridge's own record, fed by the run calls here.
export { activeRun, runActive, runDone, runSeen } from '$lib/bridge/runActivity';

export interface Call {
	method: string;
	params: unknown;
	resolve(value: unknown): void;
	reject(reason: unknown): void;
}

export interface Subscription {
	name: string;
	handler: (payload: any) => void;
	ended: boolean;
	/** Completes the pending subscription (when `fake.autoSubscribe` is off). */
	complete(): void;
}

export const fake = {
	calls: [] as Call[],
	/** Answers each call when set (a value, a promise, or a throw); otherwise calls wait for the test. */
	answer: null as null | ((method: string, params: unknown) => unknown),
	subs: [] as Subscription[],
	autoSubscribe: true,
	clearLogsCalls: 0,
	/** What the screens had a screen reader say, in order. */
	announced: [] as string[]
};

export const logLines = writable<LogEntry[]>([]);
export const unlocked = writable(true);
/** The screens run after a fresh start of the program. */
export const engineFoundRunning = writable(false);

export function reset() {
	fake.calls = [];
	fake.answer = null;
	fake.subs = [];
	fake.autoSubscribe = true;
	fake.clearLogsCalls = 0;
	fake.announced = [];
	logLines.set([]);
	unlocked.set(true);
	runDone();
}

export function rpcCall<T = unknown>(method: string, params?: unknown): Promise<T> {
	const reply = new Promise<T>((resolve, reject) => {
		const call: Call = {
			method,
			params: params ?? null,
			resolve: resolve as (v: unknown) => void,
			reject
		};
		fake.calls.push(call);
		const answer = fake.answer;
		if (answer)
			Promise.resolve()
				.then(() => answer(method, params ?? null))
				.then(call.resolve, call.reject);
	});
	trackRunCall(method, params ?? null, reply);
	return reply;
}

export function announce(text: string): void {
	if (text !== '') fake.announced.push(text);
}

/** The host command open_document, recorded and answered like an engine call named "open_document". */
export function openDocument(path: string, reveal = false): Promise<void> {
	return rpcCall<void>('open_document', { path, reveal });
}

/** The host command choose_save_file, recorded and answered like an engine call named "choose_save_file". */
export async function chooseSaveFile(title: string, name: string): Promise<string | null> {
	const path = await rpcCall<unknown>('choose_save_file', { title, name });
	return typeof path === 'string' && path !== '' ? path : null;
}

export function onRpc(name: string, handler: (payload: any) => void): Promise<() => void> {
	return new Promise((resolve) => {
		const sub: Subscription = {
			name,
			handler,
			ended: false,
			complete: () => resolve(() => void (sub.ended = true))
		};
		fake.subs.push(sub);
		if (fake.autoSubscribe) sub.complete();
	});
}

/** Delivers an engine event to every subscription still in place. */
export function emit(name: string, payload: unknown = {}) {
	for (const sub of fake.subs) if (sub.name === name && !sub.ended) sub.handler(payload);
}

export function clearLogs() {
	fake.clearLogsCalls++;
	logLines.set([]);
}

export function flushLogs() {}

export function pushLog(level: string, message: string) {
	logLines.update((l) => [...l, { level, message, ts: new Date() }]);
}

export async function rpcStart() {}

/** Method names and params of the calls so far, without the answer hooks. */
export function sent(method?: string) {
	return fake.calls
		.filter((c) => !method || c.method === method)
		.map(({ method, params }) => ({ method, params }));
}

/** Lets pending promise chains and the resulting DOM updates run. */
export async function settle() {
	for (let i = 0; i < 5; i++) await new Promise((r) => setTimeout(r, 0));
}

/** Lets the next frame pass, then settles (a menu entry's action waits for it). */
export async function settleAfterFrame() {
	await new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
	await settle();
}
