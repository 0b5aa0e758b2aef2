// The one module that reaches the host: command calls, engine events, and the
// state the screens share (the run log, the unlocked flag, and whether this
// document's start found an engine already running).
import { readonly, writable, type Readable, type Writable } from 'svelte/store';
import { logStore, type LogEntry } from './logStore';
import { trackRunCall } from './runActivity';

export { activeRun, runActive, runDone, runSeen, type ActiveRun } from './runActivity';

export type { LogEntry } from './logStore';

/** What the host hands an event handler. */
interface HostEvent {
	event: string;
	payload: unknown;
	id: number;
}

interface HostInternals {
	invoke(cmd: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
	transformCallback(callback: (data: HostEvent) => void, once?: boolean): number;
	unregisterCallback(id: number): void;
}

interface HostEventInternals {
	unregisterListener(event: string, eventId: number): void;
}

declare global {
	interface Window {
		__HOST_INTERNALS__?: HostInternals;
		__HOST_EVENT_INTERNALS__?: HostEventInternals;
	}
}

/** Most entries the run log keeps; older ones are dropped first. */
export const maxLogLines = 500;

const runLog = logStore(maxLogLines);
/** The run log's newest lines, oldest first; updated at most once a frame. */
export const logLines: Readable<readonly LogEntry[]> = { subscribe: runLog.subscribe };
export const unlocked: Writable<boolean> = writable(false);

let started = false;

// The window's session storage outlives a reload of the document (also one
// after the web process ended) but not the program, like the host's engine:
// once set, an engine started by this window is in place.
const startedKey = 'quillaro.engine-started';

function startedBefore(): boolean {
	try {
		return window.sessionStorage.getItem(startedKey) === '1';
	} catch {
		return false; // storage refused: treated as a first start
	}
}

function noteStarted(): void {
	try {
		window.sessionStorage.setItem(startedKey, '1');
	} catch {
		// storage refused: a later document of the window cannot tell
	}
}

const foundRunning = writable(false);

/**
 * True once this document's start found the engine that an earlier document
 * of the window started (the host keeps it and answers the start at once):
 * that engine may still hold the configuration open.
 */
export const engineFoundRunning: Readable<boolean> = readonly(foundRunning);

// Outside the host's web view (a plain browser) the objects are missing; a
// clear text then reaches the caller instead of a TypeError.
const missingBridge = 'Host-Bridge nicht verfügbar';

function invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
	const host = window.__HOST_INTERNALS__;
	if (!host) return Promise.reject(missingBridge);
	return host.invoke(cmd, args);
}

/**
 * Starts the engine once per load of the document. The flag is set only after
 * the host confirmed, so a failed start is tried again by the next call.
 */
export async function rpcStart(): Promise<void> {
	if (started) return;
	const before = startedBefore();
	await invoke('rpc_start', {});
	started = true;
	noteStarted();
	if (before) foundRunning.set(true);
}

/** Calls an engine method; no params (or null) is sent as null. */
export function rpcCall<T = unknown>(method: string, params?: unknown): Promise<T> {
	const reply = invoke('rpc_call', { method, params: params ?? null }) as Promise<T>;
	trackRunCall(method, params, reply);
	reply.catch((e) => {
		if (CHANNEL_CLOSED.test(String(e))) for (const listener of [...goneListeners]) listener();
	});
	return reply;
}

// How a call fails once the engine has ended. A document loaded after the
// end never hears "disconnected" (events are not kept for later listeners),
// so its first failed call is how it learns.
const CHANNEL_CLOSED = /^(Send-Fehler|Antwort verloren): channel closed$/;
const goneListeners = new Set<() => void>();

/** Calls `listener` whenever a call fails because the engine has ended; returns the unsubscribe. */
export function onEngineGone(listener: () => void): () => void {
	goneListeners.add(listener);
	return () => goneListeners.delete(listener);
}

/**
 * Has a screen reader say `text` now, wherever focus is: the host announces
 * it on the window's accessible. For what focus alone does not make heard
 * (arrival on a screen, the end of a run, a failure). Best effort: without
 * the host nothing is said.
 */
export function announce(text: string): void {
	if (text === '') return;
	invoke('plugin:event|emit', { event: 'a11y:announce', payload: { text } }).catch(() => {});
}

/**
 * Opens a document or folder, named by the path the engine reported, with the
 * desktop's default application; `reveal` shows a document in its folder
 * instead. The host checks the path against the documents root itself.
 */
export function openDocument(path: string, reveal = false): Promise<void> {
	return invoke('open_document', { path, reveal }) as Promise<void>;
}

/**
 * Asks the user where to save a file, with the desktop's save dialog (through
 * the portal where the program runs sandboxed), suggesting `name`. Resolves
 * the full path chosen, or null when the user cancelled.
 */
export async function chooseSaveFile(title: string, name: string): Promise<string | null> {
	const path = await invoke('choose_save_file', { title, name });
	return typeof path === 'string' && path !== '' ? path : null;
}

/**
 * Subscribes to the engine event `name` (host event "rpc:<name>"); the handler
 * gets the payload alone. Resolves with the function that ends the subscription.
 */
export function onRpc(name: string, handler: (payload: any) => void): Promise<() => void> {
	return listen(`rpc:${name}`, handler);
}

/**
 * Subscribes to the host's own event `name` (host event "host:<name>"), like
 * `onRpc` does for the engine's.
 */
export function onHost(name: string, handler: (payload: any) => void): Promise<() => void> {
	return listen(`host:${name}`, handler);
}

async function listen(event: string, handler: (payload: any) => void): Promise<() => void> {
	const host = window.__HOST_INTERNALS__;
	const events = window.__HOST_EVENT_INTERNALS__;
	if (!host || !events) throw missingBridge;
	const callbackId = host.transformCallback((e) => handler(e.payload));
	let eventId: number;
	try {
		eventId = (await host.invoke('plugin:event|listen', {
			event,
			target: { kind: 'Any' },
			handler: callbackId
		})) as number;
	} catch (e) {
		host.unregisterCallback(callbackId);
		throw e;
	}
	let active = true;
	return () => {
		if (!active) return;
		active = false;
		// The page-side record goes first, so no delivery already on its way runs the handler.
		events.unregisterListener(event, eventId);
		host.invoke('plugin:event|unlisten', { event, eventId }).catch(() => {});
	};
}

/** Appends a log line; the newest `maxLogLines` are kept (see logStore). */
export function pushLog(level: string, message: string): void {
	runLog.append({ level, message, ts: new Date() });
}

/** Shows the run log's latest lines now (a run ended: its last lines belong to what it says). */
export function flushLogs(): void {
	runLog.flush();
}

/** Empties the run log; its subscribers hear of it at once. */
export function clearLogs(): void {
	runLog.clear();
}
