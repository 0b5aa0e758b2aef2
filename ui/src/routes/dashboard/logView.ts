// Renders the run log into a container row by row. The log only grows at its
// end and loses entries at its start (or is emptied), so each change is applied
// as "drop n rows in front, append the new ones" instead of comparing all 500
// rows, and dropped rows are reused for the new ones: at hundreds of lines per
// second the view stays cheap to update.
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
	const level = document.createElement('span');
	level.className = 'lvl';
	level.append('');
	const message = document.createElement('span');
	message.className = 'msg';
	message.append('');
	line.append(level, message);
	fill(line, entry);
	return line;
}

// Shows `entry` in a row made by row(): its level and text nodes are reused,
// so a row can be recycled for a newer entry without new nodes.
function fill(line: Element, entry: LogEntry): void {
	const className = `log-line ${levelClass(entry.level)}`;
	if (line.className !== className) line.className = className;
	(line.firstChild!.firstChild as Text).data = entry.level;
	(line.lastChild!.firstChild as Text).data = entry.message;
}

/**
 * Keeps the node's children in step with the log store. Rows that leave at
 * the front are reused for the entries that come at the end (a full log at
 * hundreds of lines per second creates no new nodes).
 */
export const logRows: Action<HTMLElement, Readable<readonly LogEntry[]>> = (node, lines) => {
	let shown: readonly LogEntry[] = [];
	const stop = lines.subscribe((next) => {
		const plan = planLogUpdate(shown, next);
		if (plan === 'rebuild') {
			// Every row shows another entry: the rows there are filled anew.
			const rows = [...node.children];
			for (const [i, entry] of next.entries()) {
				if (i < rows.length) fill(rows[i], entry);
				else node.append(row(entry));
			}
			for (const extra of rows.slice(next.length)) extra.remove();
		} else {
			let appended = 0;
			for (let i = 0; i < plan.drop; i++) {
				const first = node.firstElementChild;
				if (first === null) break;
				if (appended < plan.append.length) {
					fill(first, plan.append[appended++]);
					node.append(first);
				} else first.remove();
			}
			if (plan.append.length - appended === 1) node.append(row(plan.append[appended]));
			else if (plan.append.length > appended) {
				const batch = document.createDocumentFragment();
				for (const entry of plan.append.slice(appended)) batch.append(row(entry));
				node.append(batch);
			}
		}
		shown = next;
	});
	return { destroy: stop };
};
