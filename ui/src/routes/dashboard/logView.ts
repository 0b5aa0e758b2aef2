// Renders the run log into a container row by row. The log only grows at its
// end and loses entries at its start (or is emptied), so each change is applied
// as "drop n rows in front, append the new ones" instead of comparing all 500
// rows: at hundreds of lines per second the view stays cheap to update.
import type { Action } from 'svelte/action';
import type { Readable } from 'svelte/store';
import type { LogEntry } from '$lib/bridge';

export type LogPlan = { drop: number; append: readonly LogEntry[] } | 'rebuild';

/** How to turn the rows for `shown` into the rows for `next`. */
export function planLogUpdate(shown: readonly LogEntry[], next: readonly LogEntry[]): LogPlan {
	if (next.length === 0) return { drop: shown.length, append: [] };
	if (shown.length === 0) return { drop: 0, append: next };
	const drop = shown.indexOf(next[0]);
	if (drop < 0) return 'rebuild';
	const kept = shown.length - drop;
	if (kept > next.length) return 'rebuild';
	// The kept rows must be exactly the start of the new list.
	for (let i = 0; i < kept; i++) if (shown[drop + i] !== next[i]) return 'rebuild';
	return { drop, append: next.slice(kept) };
}

export function levelClass(level: string): string {
	if (level === 'ERROR') return 'lvl-err';
	if (level === 'WARN') return 'lvl-warn';
	if (level === 'DEBUG') return 'lvl-dbg';
	return 'lvl-info';
}

function row(entry: LogEntry): HTMLElement {
	const line = document.createElement('div');
	line.className = `log-line ${levelClass(entry.level)}`;
	const level = document.createElement('span');
	level.className = 'lvl';
	level.textContent = entry.level;
	const message = document.createElement('span');
	message.className = 'msg';
	message.textContent = entry.message;
	line.append(level, message);
	return line;
}

/** Keeps the node's children in step with the log store. */
export const logRows: Action<HTMLElement, Readable<readonly LogEntry[]>> = (node, lines) => {
	let shown: readonly LogEntry[] = [];
	const stop = lines.subscribe((next) => {
		let plan = planLogUpdate(shown, next);
		if (plan === 'rebuild') {
			node.replaceChildren();
			plan = { drop: 0, append: next };
		}
		for (let i = 0; i < plan.drop; i++) node.firstElementChild?.remove();
		if (plan.append.length === 1) node.append(row(plan.append[0]));
		else if (plan.append.length > 1) {
			const batch = document.createDocumentFragment();
			for (const entry of plan.append) batch.append(row(entry));
			node.append(batch);
		}
		shown = next;
	});
	return { destroy: stop };
};
