// Whether a screen's account editor is open, and for what: a new account, or
// the record being changed, as the engine now has it (`at` "credentials":
// opened to set them anew).
import type { AccountRecord } from '$lib/accounts';

export class EditorState {
	mode: 'create' | 'edit' | null = $state(null);
	account: AccountRecord | null = $state(null);
	at: 'credentials' | null = $state(null);
	// The engine took part of an edit of this opening: the screen's list is behind.
	#changed = false;

	create(): void {
		this.#open('create', null, null);
	}

	edit(account: AccountRecord, at: 'credentials' | null = null): void {
		this.#open('edit', account, at);
	}

	/** The engine took a change of the edit: the account is now `account`. */
	applied(account: AccountRecord): void {
		this.account = account;
		this.#changed = true;
	}

	/** Closes the editor; true when something of it was saved, so the screen's list is to be reloaded. */
	close(): boolean {
		const changed = this.#changed;
		this.mode = null;
		this.account = null;
		this.at = null;
		this.#changed = false;
		return changed;
	}

	#open(mode: 'create' | 'edit', account: AccountRecord | null, at: 'credentials' | null): void {
		this.account = account;
		this.at = at;
		this.mode = mode;
		this.#changed = false;
	}
}
