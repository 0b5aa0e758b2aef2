// A screen's keyboard shortcuts: key combinations such as "F5" or "Ctrl+R",
// matched against key presses on the window, and the tooltip text naming them.
// A press is left alone while a dialog is open (the page behind it is inert,
// and a saving dialog must not lose its page), while an input method composes
// text, and inside a text field where the key edits or moves in the text.

/** A key combination: "F5", "Ctrl+R", "Ctrl+1"; letters in either case. */
export type Combo = string;

/** What a combination does on a screen; `when` false leaves it without effect. */
export interface Shortcut {
	combos: Combo[];
	run: () => void;
	when?: () => boolean;
}

function parse(combo: Combo): { ctrl: boolean; key: string } {
	const ctrl = combo.startsWith('Ctrl+');
	return { ctrl, key: (ctrl ? combo.slice(5) : combo).toLowerCase() };
}

/** Whether the press is exactly `combo`: no Shift, Alt or Meta besides it. */
export function pressed(e: KeyboardEvent, combo: Combo): boolean {
	const { ctrl, key } = parse(combo);
	if (e.ctrlKey !== ctrl || e.altKey || e.shiftKey || e.metaKey) return false;
	// Digits by their key position as well, for layouts that shift them.
	return e.key.toLowerCase() === key || (/^\d$/.test(key) && e.code === `Digit${key}`);
}

/** The tooltip of a control with shortcuts: "Alle holen (F5, Strg+R)". */
export function tooltip(text: string, combos: Combo[]): string {
	return `${text} (${combos.map((c) => c.replace(/^Ctrl\+/, 'Strg+')).join(', ')})`;
}

const TEXT_INPUTS = new Set(['text', 'password', 'search', 'email', 'url', 'tel', 'number']);

function isTextField(target: EventTarget | null): boolean {
	if (!(target instanceof HTMLElement)) return false;
	if (target.isContentEditable || target.closest('[contenteditable=""], [contenteditable="true"]'))
		return true;
	if (target instanceof HTMLTextAreaElement) return true;
	if (target instanceof HTMLSelectElement) return true;
	return target instanceof HTMLInputElement && TEXT_INPUTS.has(target.type);
}

// With Ctrl, these edit or move in a text field (select all, copy, undo, by word, …).
const FIELD_CTRL_KEYS = new Set([
	'a',
	'c',
	'v',
	'x',
	'z',
	'y',
	'backspace',
	'delete',
	'arrowleft',
	'arrowright',
	'arrowup',
	'arrowdown',
	'home',
	'end'
]);

/** Whether the key means something inside a text field (typing, editing, moving). */
export function meansSomethingInField(e: KeyboardEvent): boolean {
	if (e.isComposing) return true;
	if (!e.ctrlKey && !e.altKey && !e.metaKey) return !/^F\d{1,2}$/.test(e.key);
	return FIELD_CTRL_KEYS.has(e.key.toLowerCase());
}

/** Whether the press belongs to what has focus rather than to the screen's shortcuts. */
export function leftToFocus(e: KeyboardEvent): boolean {
	if (e.defaultPrevented || e.isComposing) return true;
	if (document.querySelector('[aria-modal="true"]')) return true;
	return isTextField(e.target) && meansSomethingInField(e);
}

/**
 * Runs the first shortcut the press matches, unless the press is left to
 * focus. A matched press is taken from the page even when `when` forbids the
 * action now, so F5 or Ctrl+R never reloads the page instead.
 */
export function handleShortcut(e: KeyboardEvent, shortcuts: Shortcut[]): boolean {
	if (leftToFocus(e)) return false;
	const hit = shortcuts.find((s) => s.combos.some((c) => pressed(e, c)));
	if (!hit) return false;
	e.preventDefault();
	if (hit.when?.() ?? true) hit.run();
	return true;
}
