import { afterEach, describe, expect, it } from 'vitest';
import { focusTrap } from './focusTrap';

// A page with a control outside the dialog and the dialog with three controls.
function page(initial = '#b') {
	document.body.innerHTML = `
		<main><h1 tabindex="-1">Titel</h1><button id="opener">Öffnen</button><p>Text</p>
			<div id="backdrop"><div id="dialog"><button id="a">A</button><input id="b" /><button id="c">C</button></div></div>
		</main>`;
	const opener = document.getElementById('opener')!;
	opener.focus();
	const trap = focusTrap(document.getElementById('dialog')!, initial) as { destroy(): void };
	return { opener, trap, el: (id: string) => document.getElementById(id)! };
}

const press = (init: KeyboardEventInit) =>
	document.activeElement!.dispatchEvent(
		new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init })
	);

afterEach(() => {
	document.body.innerHTML = '';
});

describe('focus trap', () => {
	// WebKitGTK sends Shift+Tab as key "Unidentified" with code "Tab".
	it.each([
		['Tab at the end', 'c', { key: 'Tab' }, 'a'],
		['Shift+Tab at the start', 'a', { key: 'Tab', shiftKey: true }, 'c'],
		[
			'WebKitGTK Shift+Tab at the start',
			'a',
			{ key: 'Unidentified', code: 'Tab', shiftKey: true },
			'c'
		],
		['WebKitGTK Tab at the end', 'c', { key: 'Unidentified', code: 'Tab' }, 'a']
	])('%s stays inside', (_, from, key, to) => {
		const { el, trap } = page();
		el(from).focus();
		const allowed = press(key);
		expect(allowed).toBe(false);
		expect(document.activeElement).toBe(el(to));
		trap.destroy();
	});

	it('focuses the initial control, makes the rest of the page inert, and undoes both on close', () => {
		const { el, opener, trap } = page('#c');
		expect(document.activeElement).toBe(el('c'));
		expect(document.querySelector('h1')!.hasAttribute('inert')).toBe(true);
		expect(opener.hasAttribute('inert')).toBe(true);
		expect(el('backdrop').hasAttribute('inert')).toBe(false);
		trap.destroy();
		expect(document.querySelectorAll('[inert]')).toHaveLength(0);
		expect(document.activeElement).toBe(opener);
	});

	it.each([
		['Tab', { key: 'Tab' }, 'a'],
		['Shift+Tab', { key: 'Tab', shiftKey: true }, 'c']
	])(
		'a selector that names the dialog itself focuses the dialog; %s goes on to its end',
		(_, key, to) => {
			const { el, trap } = page('#dialog');
			expect(document.activeElement).toBe(el('dialog'));
			expect(el('dialog').tabIndex).toBe(-1);
			press(key);
			expect(document.activeElement).toBe(el(to));
			trap.destroy();
		}
	);

	// What the dialog was reported with reaches a screen reader before the field.
	const reported = () => new Promise((resolve) => setTimeout(resolve, 150));

	it('a text field: the dialog holds focus until it was reported, then the field has it', async () => {
		const { el, trap } = page('#b');
		expect(document.activeElement).toBe(el('dialog'));
		await reported();
		expect(document.activeElement).toBe(el('b'));
		trap.destroy();
	});

	it.each([
		['the user moved on', (el: (id: string) => HTMLElement) => el('c').focus(), 'c'],
		['the dialog closed', () => {}, 'opener']
	])('a text field is not focused later when %s', async (what, meanwhile, to) => {
		const { el, trap } = page('#b');
		meanwhile(el);
		if (what === 'the dialog closed') {
			trap.destroy();
			el('dialog').remove();
		}
		await reported();
		expect(document.activeElement).toBe(el(to));
		if (what !== 'the dialog closed') trap.destroy();
	});

	it('gives focus to the heading when the opener is gone', () => {
		const { opener, trap } = page();
		opener.remove();
		trap.destroy();
		expect(document.activeElement).toBe(document.querySelector('h1'));
	});
});
