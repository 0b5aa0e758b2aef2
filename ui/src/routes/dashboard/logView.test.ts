import { describe, expect, it } from 'vitest';
import { writable } from 'svelte/store';
import type { LogEntry } from '$lib/bridge';
import { logRows, planLogUpdate } from './logView';

const entry = (message: string, level = 'INFO'): LogEntry => ({ level, message, ts: new Date(0) });
const [a, b, c, d, e] = ['a', 'b', 'c', 'd', 'e'].map((m) => entry(m));

describe('planLogUpdate', () => {
	it.each([
		{ name: 'first lines', shown: [], next: [a, b], plan: { drop: 0, append: [a, b] } },
		{ name: 'appended lines', shown: [a, b], next: [a, b, c], plan: { drop: 0, append: [c] } },
		{
			name: 'the cap dropping the oldest',
			shown: [a, b, c],
			next: [c, d, e],
			plan: { drop: 2, append: [d, e] }
		},
		{ name: 'a cleared log', shown: [a, b], next: [], plan: { drop: 2, append: [] } },
		{ name: 'a burst larger than the log', shown: [a, b], next: [d, e], plan: 'rebuild' },
		{ name: 'a list that is no continuation', shown: [a, b, c], next: [b, d, e], plan: 'rebuild' },
		{ name: 'a shorter list starting inside', shown: [a, b, c], next: [b], plan: 'rebuild' }
	])('$name', ({ shown, next, plan }) => {
		expect(planLogUpdate(shown, next)).toEqual(plan);
	});
});

describe('logRows', () => {
	it('keeps one row per entry in order, with the level classes, reusing rows that stay', () => {
		const lines = writable<LogEntry[]>([]);
		const node = document.createElement('div');
		const action = logRows(node, lines);
		const err = entry('kaputt', 'ERROR');
		lines.set([a, err]);
		const kept = node.children[1];
		lines.set([err, entry('w', 'WARN'), entry('d', 'DEBUG')]);
		expect(Array.from(node.children).map((r) => [r.className, r.textContent])).toEqual([
			['log-line lvl-err', 'ERRORkaputt'],
			['log-line lvl-warn', 'WARNw'],
			['log-line lvl-dbg', 'DEBUGd']
		]);
		expect(node.children[0]).toBe(kept);
		lines.set([b, c]);
		expect(Array.from(node.children).map((r) => r.textContent)).toEqual(['INFOb', 'INFOc']);
		action?.destroy?.();
		lines.set([]);
		expect(node.children).toHaveLength(2);
	});
});
