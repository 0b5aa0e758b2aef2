// Removing an account once the user has confirmed it; the dashboard and the
// accounts page share it. While `candidate` is set the confirmation is open.
// Closing it does not stop a removal under way: its outcome still follows.
import { focusAccount, isListed, neighbourOf } from '$lib/a11y/accountFocus';
import { keepFocusOnPage } from '$lib/a11y/focus';
import { rpcCall } from '$lib/bridge';

export class Removal {
	candidate: string | null = $state(null);
	busy = $state(false);
	#removed: () => Promise<void>;
	#showError: (text: string) => void;

	/**
	 * `removed` runs after a successful removal (the page reloads its list);
	 * `showError` sets the page's error text: empty when a removal begins, the
	 * failure's text when it fails (the confirmation then stays open).
	 */
	constructor(removed: () => Promise<void>, showError: (text: string) => void) {
		this.#removed = removed;
		this.#showError = showError;
	}

	async confirm(): Promise<void> {
		const id = this.candidate;
		if (id === null || this.busy) return;
		this.busy = true;
		this.#showError('');
		// Taken now: once the account is gone its place on the page is too.
		const listed = isListed(id);
		const next = neighbourOf(id);
		try {
			await rpcCall('removeAccount', { id });
			if (this.candidate === id) this.candidate = null;
			await this.#removed();
			// The control that opened the confirmation went away with the account:
			// focus goes to the account that took its place (or the heading).
			if (listed) await focusAccount(next);
			else keepFocusOnPage();
		} catch (e) {
			this.#showError(String(e));
		} finally {
			this.busy = false;
		}
	}
}
