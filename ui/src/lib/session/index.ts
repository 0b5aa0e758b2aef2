// Locks the unlocked configuration by itself, exactly as "Abmelden" does: when
// the desktop session locks (the host's "host:session-locked") and after
// IDLE_LOCK_MS without keyboard or pointer input in the window. A run in
// progress is never interrupted: the lock waits for the run's end, and the
// idle countdown starts again when a run ends.
//
// A reloaded document (for instance after the web process ended) finds the
// engine of the earlier one still running, maybe still unlocked, while the
// page starts out locked. Until a "lock" of this document succeeds, that
// engine counts as open: the unlock page locks it before anything else, and
// the desktop session's lock and idle time lock it as they lock an unlocked one.
import { goto } from '$app/navigation';
import { derived, get, writable } from 'svelte/store';
import {
	announce,
	engineFoundRunning,
	onHost,
	onRpc,
	rpcCall,
	runActive,
	runDone,
	unlocked
} from '$lib/bridge';
import { refuseChallenges } from '$lib/challenge';

/** Time without input in the window after which the configuration locks. */
export const IDLE_LOCK_MS = 15 * 60 * 1000;

/** What counts as the user's input in the window. */
const inputEvents = ['keydown', 'pointerdown', 'pointermove', 'wheel', 'touchstart'] as const;

/** An engine found running that no "lock" of this document has locked yet. */
const leftOpen = writable(false);
engineFoundRunning.subscribe((found) => {
	if (found) leftOpen.set(true);
});

/**
 * Locks the configuration: "lock", then `unlocked` false and back to "/".
 * A failed "lock" changes nothing (logged to the console).
 */
export async function lockNow(): Promise<void> {
	try {
		await rpcCall('lock');
	} catch (e) {
		console.error(e);
		return;
	}
	leftOpen.set(false);
	unlocked.set(false);
	await goto('/');
	// The unlock screen's field has focus now; what happened is said after it.
	announce('Gesperrt');
}

let leftoverLock: Promise<void> | null = null;

/**
 * Locks the engine found running at this load unless a "lock" of this
 * document already did; null when there is nothing to lock. Never fails (a
 * failure is logged and leaves the engine counted as open). A lock in
 * progress is shared, not sent twice.
 */
export function lockLeftover(): Promise<void> | null {
	if (leftoverLock) return leftoverLock;
	if (!get(leftOpen)) return null;
	leftoverLock = (async () => {
		try {
			await rpcCall('lock');
			leftOpen.set(false);
			// A page other than the unlock page (loaded at its own path) goes there.
			if (window.location.pathname !== '/') await goto('/');
		} catch (e) {
			console.error(e);
		} finally {
			leftoverLock = null;
		}
	})();
	return leftoverLock;
}

/** The lock of `lockLeftover` in progress, or null. */
export function leftoverLocking(): Promise<void> | null {
	return leftoverLock;
}

/** While the configuration may be open: unlocked, or an engine found running not yet locked. */
const mayBeOpen = derived([unlocked, leftOpen], ([on, left]) => on || left);

/**
 * Watches while the configuration may be open; returns the function that
 * stops watching. The root layout starts it once per load of the document.
 */
export function autoLock(idleMs: number = IDLE_LOCK_MS): () => void {
	let watch: (() => void) | null = null;
	const stopUnlocked = mayBeOpen.subscribe((on) => {
		if (on && !watch) watch = watchUnlocked(idleMs);
		else if (!on && watch) {
			watch();
			watch = null;
		}
	});
	return () => {
		stopUnlocked();
		watch?.();
		watch = null;
	};
}

function watchUnlocked(idleMs: number): () => void {
	let stopped = false;
	let lastInput = Date.now();
	let timer: ReturnType<typeof setTimeout> | undefined;
	let running = get(runActive);
	let wanted = false; // a lock waits for the run's end
	let locking = false;
	const ends: (() => void)[] = [];

	const lock = async () => {
		if (stopped || locking) return;
		if (running) {
			wanted = true;
			// A run waiting on the user's approval would hold the lock off:
			// its challenges are given up so that it ends.
			refuseChallenges(true);
			return;
		}
		wanted = false;
		refuseChallenges(false);
		locking = true;
		clearTimeout(timer);
		try {
			if (get(unlocked)) await lockNow();
			else await lockLeftover();
		} finally {
			locking = false;
			// Still unlocked after a failed "lock": count idle time afresh.
			if (!stopped) restartIdle();
		}
	};

	const check = () => {
		timer = undefined;
		if (stopped || running || locking) return;
		const idle = Date.now() - lastInput;
		if (idle >= idleMs) void lock();
		else timer = setTimeout(check, idleMs - idle);
	};

	const restartIdle = () => {
		lastInput = Date.now();
		clearTimeout(timer);
		timer = setTimeout(check, idleMs);
	};

	// Input only moves the mark; the timer looks at it when it fires.
	const onInput = () => {
		lastInput = Date.now();
	};
	for (const type of inputEvents) {
		window.addEventListener(type, onInput, { capture: true, passive: true });
	}

	ends.push(
		runActive.subscribe((on) => {
			if (on === running) return;
			running = on;
			if (on) {
				clearTimeout(timer);
				timer = undefined;
			} else if (wanted) {
				void lock();
			} else {
				restartIdle();
			}
		})
	);

	const keep = (end: () => void) => {
		if (stopped) end();
		else ends.push(end);
	};
	onHost('session-locked', () => void lock()).then(keep, (e) => console.error(e));
	onRpc('run-done', runDone).then(keep, (e) => console.error(e));

	restartIdle();

	return () => {
		stopped = true;
		refuseChallenges(false);
		clearTimeout(timer);
		for (const type of inputEvents) window.removeEventListener(type, onInput, { capture: true });
		for (const end of ends.splice(0)) end();
	};
}
