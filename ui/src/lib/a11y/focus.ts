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

/** Focuses an element once the state change just made is on screen (it may only appear then). */
export async function focusWhenShown(element: () => HTMLElement | undefined): Promise<void> {
	await tick();
	element()?.focus();
}
