// Keeps keyboard focus inside an open dialog: focus moves in when it opens,
// Tab and Shift+Tab cycle through its controls, and focus goes back to the
// control that had it before once the dialog closes.
import type { Action } from 'svelte/action';

const focusable = 'a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])';

function controls(node: HTMLElement): HTMLElement[] {
	return Array.from(node.querySelectorAll<HTMLElement>(focusable)).filter(
		(el) => !(el as HTMLButtonElement).disabled && el.getAttribute('type') !== 'hidden'
	);
}

/** `initial`: a selector for the control to focus first; otherwise the first control. */
export const focusTrap: Action<HTMLElement, string | undefined> = (node, initial) => {
	const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
	const list = controls(node);
	const first = (initial && list.find((el) => el.matches(initial))) || list[0];
	if (first) first.focus();
	else {
		if (!node.hasAttribute('tabindex')) node.tabIndex = -1;
		node.focus();
	}

	function onKey(e: KeyboardEvent) {
		if (e.key !== 'Tab') return;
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
			if (opener && opener.isConnected && opener !== document.body) opener.focus();
		}
	};
};
