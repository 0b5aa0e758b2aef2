import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { goto } from '$app/navigation';
import { leftToFocus, pressed } from '$lib/shortcuts';
import Accounts from '../routes/accounts/+page.svelte';
import Dashboard from '../routes/dashboard/+page.svelte';
import { fake, reset, sent, settle, settleAfterFrame } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const giro = { id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB' };

// Hanging engine calls by method; every other call answers at once.
let hanging: Set<string>;

beforeEach(() => {
	reset();
	vi.mocked(goto).mockClear();
	hanging = new Set();
	fake.answer = (method) =>
		hanging.has(method) ? new Promise(() => {}) : method === 'listAccounts' ? [giro] : null;
});
afterEach(() => document.body.replaceChildren());

/** Presses `combo` ("F5", "Ctrl+R") on `target`; true when the page took it. */
function press(combo: string, target: Element = document.body, extra: KeyboardEventInit = {}) {
	const ctrl = combo.startsWith('Ctrl+');
	const key = ctrl ? combo.slice(5).toLowerCase() : combo;
	const event = new KeyboardEvent('keydown', {
		key,
		code: /^\d$/.test(key) ? `Digit${key}` : '',
		ctrlKey: ctrl,
		bubbles: true,
		cancelable: true,
		...extra
	});
	target.dispatchEvent(event);
	return event.defaultPrevented;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const tab = (name: RegExp) => screen.getByRole('tab', { name });
const dialog = () => screen.queryByRole('dialog');

async function enter() {
	render(Dashboard);
	await settle();
}

describe('dashboard shortcuts', () => {
	it.each([
		['F5', 'runAll'],
		['Ctrl+R', 'runAll'],
		['Ctrl+L', 'lock']
	])('%s sends %s and keeps the key from the web view', async (combo, method) => {
		await enter();
		expect(press(combo)).toBe(true);
		await settle();
		expect(sent(method)).toHaveLength(1);
	});

	it('Ctrl+L locks and returns to the unlock page', async () => {
		await enter();
		press('Ctrl+L');
		await settle();
		expect(goto).toHaveBeenCalledWith('/');
	});

	it('Ctrl+N opens the new-account dialog; Ctrl+2 and Ctrl+1 switch the tabs', async () => {
		await enter();
		press('Ctrl+2');
		await settle();
		expect(tab(/^Log/)).toHaveAttribute('aria-selected', 'true');
		press('Ctrl+1');
		await settle();
		expect(tab(/^Konten/)).toHaveAttribute('aria-selected', 'true');
		press('Ctrl+N');
		await settle();
		expect(dialog()).toHaveTextContent('Neues Konto');
	});

	it('during a run F5 and Ctrl+N do nothing, yet F5 still cannot reload the page', async () => {
		hanging.add('runAll');
		await enter();
		press('F5');
		await settle();
		expect(press('F5')).toBe(true);
		expect(press('Ctrl+N')).toBe(true);
		await settle();
		expect(sent('runAll')).toHaveLength(1);
		expect(dialog()).toBeNull();
	});

	it('with a dialog open no page shortcut fires; while it saves not even Escape', async () => {
		hanging.add('setAccountOption');
		await enter();
		await fireEvent.click(button('Aktionen für Giro'));
		await fireEvent.click(screen.getByRole('menuitem', { name: 'Bearbeiten' }));
		await settleAfterFrame();
		const field = screen.getByLabelText('Label');
		for (const combo of ['F5', 'Ctrl+R', 'Ctrl+L', 'Ctrl+N', 'Ctrl+2']) press(combo, field);
		await settle();
		expect([sent('runAll'), sent('lock')]).toEqual([[], []]);
		expect(tab(/^Konten/)).toHaveAttribute('aria-selected', 'true');

		await fireEvent.input(field, { target: { value: 'Giro neu' } });
		await fireEvent.click(button('Speichern'));
		await settle();
		expect(button('Speichere …')).toBeDisabled();
		for (const combo of ['Escape', 'Ctrl+L', 'F5']) press(combo);
		await settle();
		expect(dialog()).not.toBeNull();
		expect([sent('runAll'), sent('lock')]).toEqual([[], []]);
	});

	it('Escape closes an open card menu before anything else', async () => {
		await enter();
		await fireEvent.click(button('Aktionen für Giro'));
		expect(screen.getByRole('menu')).toBeInTheDocument();
		press('Escape');
		await settle();
		expect(screen.queryByRole('menu')).toBeNull();
	});

	it('names each shortcut in the tooltip while the visible text stays the accessible name', async () => {
		await enter();
		expect(
			[button('Alle holen'), button('+ Hinzufügen'), button('Abmelden')].map((b) => b.title)
		).toEqual(['Alle holen (F5, Strg+R)', 'Konto hinzufügen (Strg+N)', 'Abmelden (Strg+L)']);
		expect([tab(/^Konten$/), tab(/^Log \(0\)$/)].map((t) => t.title)).toEqual([
			'Konten (Strg+1)',
			'Log (Strg+2)'
		]);
		await fireEvent.click(button('+ Hinzufügen'));
		expect(button('Abbrechen').title).toBe('Abbrechen (Esc)');
		expect(button('Schließen').title).toBe('Schließen (Esc)');
	});
});

it('Ctrl+N on the accounts page opens the new-account dialog, named in its tooltip', async () => {
	render(Accounts);
	await settle();
	expect(button('+ Neues Konto').title).toBe('Neues Konto (Strg+N)');
	expect(press('Ctrl+N')).toBe(true);
	await settle();
	expect(dialog()).toHaveTextContent('Neues Konto');
});

describe('keys left to what has focus', () => {
	const field = (html: string) => {
		document.body.innerHTML = html;
		return document.body.firstElementChild!;
	};
	const event = (target: Element, init: KeyboardEventInit) => {
		const e = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
		Object.defineProperty(e, 'target', { value: target });
		return e;
	};

	it.each([
		// [where, key, left to focus]
		['<input type="text">', { key: 'a', ctrlKey: true }, true],
		['<input type="search">', { key: 'ArrowLeft', ctrlKey: true }, true],
		['<textarea></textarea>', { key: 'Escape' }, true],
		['<input type="text">', { key: 'l', isComposing: true }, true],
		['<select></select>', { key: 'End' }, true],
		['<div contenteditable="true"></div>', { key: 'z', ctrlKey: true }, true],
		['<input type="text">', { key: 'F5' }, false],
		['<input type="password">', { key: 'l', ctrlKey: true }, false],
		['<input type="checkbox">', { key: ' ' }, false],
		['<button>x</button>', { key: 'r', ctrlKey: true }, false],
		['<div role="dialog" aria-modal="true"><button>x</button></div>', { key: 'F5' }, true]
	])('in %s, %j: %s', (html, init, expected) => {
		const root = field(html);
		expect(leftToFocus(event(root.querySelector('button') ?? root, init))).toBe(expected);
	});

	it.each([
		['F5', { key: 'F5' }, true],
		['F5', { key: 'F5', shiftKey: true }, false],
		['Ctrl+R', { key: 'R', ctrlKey: true }, true],
		['Ctrl+R', { key: 'r', ctrlKey: true, altKey: true }, false],
		['Ctrl+1', { key: '!', code: 'Digit1', ctrlKey: true }, true],
		['Ctrl+1', { key: '1' }, false]
	])('%s against %j: %s', (combo, init, expected) => {
		expect(pressed(new KeyboardEvent('keydown', init), combo)).toBe(expected);
	});
});
