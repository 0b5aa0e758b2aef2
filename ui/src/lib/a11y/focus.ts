// Small focus helpers shared by the screens.
import { tick } from 'svelte';
import type { Action } from 'svelte/action';

/**
 * Whether a key event is Tab or Shift+Tab. WebKitGTK reports Shift+Tab with
 * the key "Unidentified" and only the code "Tab", so both are looked at.
 */
export function isTabKey(e: KeyboardEvent): boolean {
	return e.key === 'Tab' || e.code === 'Tab';
}

/** Focuses the element as soon as it is shown (the field or heading where the user goes on). */
export const takeFocus: Action<HTMLElement> = (node) => {
	node.focus();
};

/** Focuses the current screen's heading (each screen's h1 has tabindex -1). */
export function focusHeading(): void {
	document.querySelector<HTMLElement>('main h1[tabindex="-1"]')?.focus();
}

/** Moves focus to the heading when it fell to the document's body (its element went away). */
export function keepFocusOnPage(): void {
	if (document.activeElement === null || document.activeElement === document.body) focusHeading();
}

/**
 * Runs `fn` once the focus move just made has reached assistive technology:
 * after the next frame (WebKit reports a move to a control whose layout is
 * pending only with that frame, and a move made meanwhile would be reported
 * before it), or after 100 ms at most (a window that draws no frames).
 */
export function afterFocusShown(fn: () => void): void {
	let done = false;
	const run = () => {
		if (done) return;
		done = true;
		fn();
	};
	requestAnimationFrame(() => setTimeout(run, 0));
	setTimeout(run, 100);
}

/**
 * Resolves in a task of its own, after the current one and its rendering.
 *
 * A text field that appears and takes focus in a task that also removes
 * other content is reported by WebKit with its caret before its focus, and
 * Orca then takes the field as focused without a word; removing first and
 * showing the field in a later task makes it heard.
 */
export function nextTask(): Promise<void> {
	return new Promise((resolve) => setTimeout(resolve, 0));
}

/** Focuses an element once the state change just made is on screen (it may only appear then). */
export async function focusWhenShown(element: () => HTMLElement | undefined): Promise<void> {
	await tick();
	element()?.focus();
}

/**
 * Focuses the focused control anew each time the window gets the keyboard
 * back. A screen reader takes the window's return for a move of focus to the
 * window and, as the page's own focus did not change, hears nothing of the
 * control: keys typed into a password field would then be echoed in clear.
 * A text field keeps its selection. Returns the function that stops it.
 */
export function refocusOnReturn(): () => void {
	const onFocus = (e: FocusEvent) => {
		// The window's own focus, not a control's.
		if (e.target instanceof Node) return;
		const control = document.activeElement;
		if (!(control instanceof HTMLElement) || control === document.body) return;
		const field =
			control instanceof HTMLInputElement || control instanceof HTMLTextAreaElement
				? control
				: null;
		// Types without a selection (email, number …) answer null.
		const start = field?.selectionStart ?? null;
		const end = field?.selectionEnd ?? null;
		const direction = field?.selectionDirection ?? 'none';
		control.blur();
		control.focus({ preventScroll: true });
		if (field && start !== null && end !== null) field.setSelectionRange(start, end, direction);
	};
	window.addEventListener('focus', onFocus);
	return () => window.removeEventListener('focus', onFocus);
}

/**
 * Gives focus back after a step that disabled or removed the focused control
 * (a save under way, a part of the form that went away): to `before` while it
 * is still there and enabled, else to `fallback`. Focus the user moved on
 * meanwhile stays where it is.
 */
export async function restoreFocus(
	before: Element | null,
	fallback: () => HTMLElement | null | undefined
): Promise<void> {
	await tick();
	const now = document.activeElement;
	if (now !== null && now !== document.body) return;
	const usable =
		before instanceof HTMLElement && before.isConnected && !(before as HTMLButtonElement).disabled;
	(usable ? before : fallback())?.focus({ preventScroll: true });
}
