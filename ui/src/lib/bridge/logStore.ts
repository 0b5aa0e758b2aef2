// The run log's store, made for a page that may get thousands of lines in
// one go: appending costs the same however long the log is (the list is cut
// back to the newest `max` only once it holds twice as many), and
// subscribers hear of appends in an animation frame, at most once per
// UPDATE_MS, with the list as it then stands: a line that comes alone shows
// in the next frame, a run's stream of lines redraws the log a few times a
// second instead of in every frame (each redraw costs the web process far
// more than the lines). A new subscriber (and `get`) sees the list at once;
// emptying the log is told at once.
import type { Readable } from 'svelte/store';

export interface LogEntry {
	level: string;
	message: string;
	ts: Date;
}

export interface LogStore extends Readable<readonly LogEntry[]> {
	append(entry: LogEntry): void;
	clear(): void;
	/** Tells subscribers of lines they have not heard of yet, now. */
	flush(): void;
	/** Lines appended since the last clear, the ones no longer kept included. */
	readonly total: number;
}

const UPDATE_MS = 250;

const nextFrame = (run: () => void) => {
	if (typeof requestAnimationFrame === 'function') requestAnimationFrame(() => run());
	else setTimeout(run, 16);
};

export function logStore(max: number): LogStore {
	let lines: LogEntry[] = [];
	let snapshot: readonly LogEntry[] = [];
	// `lines` changed since `snapshot` was taken.
	let stale = false;
	// Subscribers have not heard of the latest lines.
	let unheard = false;
	let scheduled = false;
	let lastTold = -Infinity;
	let total = 0;
	const subscribers = new Set<(value: readonly LogEntry[]) => void>();

	const current = () => {
		if (stale) {
			snapshot = lines.length > max ? lines.slice(lines.length - max) : lines.slice();
			stale = false;
		}
		return snapshot;
	};
	const publish = () => {
		unheard = false;
		const value = current();
		for (const run of [...subscribers]) run(value);
	};

	return {
		subscribe(run) {
			subscribers.add(run);
			run(current());
			return () => subscribers.delete(run);
		},
		append(entry) {
			lines.push(entry);
			total += 1;
			if (lines.length >= 2 * max) lines = lines.slice(lines.length - max);
			stale = true;
			unheard = true;
			if (scheduled) return;
			scheduled = true;
			const tell = () =>
				nextFrame(() => {
					scheduled = false;
					lastTold = Date.now();
					if (unheard) publish();
				});
			const wait = lastTold + UPDATE_MS - Date.now();
			if (wait > 0) setTimeout(tell, wait);
			else tell();
		},
		flush() {
			if (unheard) publish();
		},
		clear() {
			lines = [];
			total = 0;
			stale = true;
			publish();
		},
		get total() {
			return total;
		}
	};
}
