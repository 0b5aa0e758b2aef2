// Whether a screen's account editor is open, and for what: a new account, or
// the record being changed (`at` "credentials": opened to set them anew).
import type { AccountRecord } from '$lib/accounts';

export class EditorState {
	mode: 'create' | 'edit' | null = $state(null);
	account: AccountRecord | null = $state(null);
	at: 'credentials' | null = $state(null);

	create(): void {
		this.account = null;
		this.at = null;
		this.mode = 'create';
	}

	edit(account: AccountRecord, at: 'credentials' | null = null): void {
		this.account = account;
		this.at = at;
		this.mode = 'edit';
	}

	close(): void {
		this.mode = null;
		this.account = null;
		this.at = null;
	}
}
