// Keeps keyboard focus inside an open dialog: focus moves in when it opens,
// Tab and Shift+Tab cycle through its controls, the rest of the page is inert
// (neither focusable nor clickable nor read out) while it is open, and focus
// goes back to the control that had it before once the dialog closes.
import type { Action } from 'svelte/action';
import { afterFocusShown, focusHeading, isTabKey } from './focus';

const focusable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

function controls(node: HTMLElement): HTMLElement[] {
	return Array.from(node.querySelectorAll<HTMLElement>(focusable)).filter(
		(el) => !(el as HTMLButtonElement).disabled && el.getAttribute('type') !== 'hidden'
	);
}

/** Makes everything outside `node` inert; returns the function that undoes it. */
function inertOutside(node: HTMLElement): () => void {
	const made: Element[] = [];
	for (let el: Element = node; el.parentElement && el !== document.body; el = el.parentElement) {
		for (const sibling of Array.from(el.parentElement.children)) {
			if (sibling === el || sibling.hasAttribute('inert')) continue;
			sibling.setAttribute('inert', '');
			made.push(sibling);
		}
	}
	return () => {
		for (const el of made) el.removeAttribute('inert');
	};
}

/** Whether a control takes typed text (and so has a caret). */
function takesText(el: HTMLElement): boolean {
	if (el instanceof HTMLTextAreaElement) return true;
	if (!(el instanceof HTMLInputElement)) return false;
	return ![
		'button',
		'checkbox',
		'color',
		'file',
		'image',
		'radio',
		'range',
		'reset',
		'submit'
	].includes(el.type);
}

/**
 * `initial`: a selector for the control to focus first (one that matches the
 * dialog itself focuses the dialog); otherwise the first control.
 *
 * A text field is focused only once the dialog has been reported, the
 * dialog holding focus meanwhile: WebKit reports a field that takes focus in
 * the task that inserts it by its caret before its focus and its insertion,
 * and a screen reader (Orca) then moves to it without a word.
 */
export const focusTrap: Action<HTMLElement, string | undefined> = (node, initial) => {
	const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
	const restore = inertOutside(node);
	const list = controls(node);
	const first =
		initial && node.matches(initial)
			? node
			: (initial && list.find((el) => el.matches(initial))) || list[0];
	const focusDialog = () => {
		if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
		node.focus();
	};
	if (first && first !== node && takesText(first)) {
		focusDialog();
		afterFocusShown(() => {
			// Unless the dialog closed or the user moved on meanwhile.
			if (node.isConnected && document.activeElement === node) first.focus();
		});
	} else if (first && first !== node) first.focus();
	else focusDialog();

	function onKey(e: KeyboardEvent) {
		if (!isTabKey(e)) return;
		const list = controls(node);
		if (list.length === 0) {
			e.preventDefault();
			return;
		}
		const active = document.activeElement;
		const at = list.indexOf(active as HTMLElement);
		// Focus that left the dialog (a control became disabled) comes back to its ends.
		if (at < 0 || (e.shiftKey && at === 0) || (!e.shiftKey && at === list.length - 1)) {
			e.preventDefault();
			(e.shiftKey ? list[list.length - 1] : list[0]).focus();
		}
	}
	document.addEventListener('keydown', onKey);

	return {
		destroy() {
			document.removeEventListener('keydown', onKey);
			restore();
			if (opener && opener.isConnected && opener !== document.body) opener.focus();
			else focusHeading();
		}
	};
};
