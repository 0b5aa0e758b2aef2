import { afterEach, describe, expect, it } from 'vitest';
import { refocusOnReturn } from './focus';

// What the focused control hears when the window gets the keyboard back.
function watch(html: string, focusId?: string) {
	document.body.innerHTML = html;
	if (focusId) document.getElementById(focusId)!.focus();
	const heard: string[] = [];
	for (const type of ['focus', 'blur'])
		document.body.addEventListener(
			type,
			(e) => heard.push(`${type} ${(e.target as HTMLElement).id}`),
			true
		);
	const stop = refocusOnReturn();
	return { heard, stop };
}

const windowBack = () => window.dispatchEvent(new FocusEvent('focus'));

describe('refocusOnReturn', () => {
	let stop: () => void = () => {};
	afterEach(() => stop());

	it('focuses the focused field anew, keeping its selection', () => {
		const w = watch('<input id="pw" type="password" value="geheim12" />', 'pw');
		stop = w.stop;
		const field = document.getElementById('pw') as HTMLInputElement;
		field.setSelectionRange(2, 5);
		windowBack();
		expect(w.heard).toEqual(['blur pw', 'focus pw']);
		expect(document.activeElement).toBe(field);
		expect([field.selectionStart, field.selectionEnd]).toEqual([2, 5]);
	});

	it('focuses a button anew; leaves a page without focus, a control’s own focus and a stopped watch alone', () => {
		const w = watch('<button id="b">B</button><input id="i" />', 'b');
		stop = w.stop;
		windowBack();
		expect(w.heard).toEqual(['blur b', 'focus b']);
		document.getElementById('i')!.dispatchEvent(new FocusEvent('focus'));
		expect(w.heard).toHaveLength(3); // only the control's own event
		(document.activeElement as HTMLElement).blur();
		w.heard.length = 0;
		windowBack();
		expect(w.heard).toEqual([]);
		document.getElementById('b')!.focus();
		w.stop();
		w.heard.length = 0;
		windowBack();
		expect(w.heard).toEqual([]);
	});
});
