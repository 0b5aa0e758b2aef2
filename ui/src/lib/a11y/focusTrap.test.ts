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
		const { el, opener, trap } = page();
		expect(document.activeElement).toBe(el('b'));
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

	it('gives focus to the heading when the opener is gone', () => {
		const { opener, trap } = page();
		opener.remove();
		trap.destroy();
		expect(document.activeElement).toBe(document.querySelector('h1'));
	});
});
