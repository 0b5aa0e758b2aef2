// Whether a screen's account editor is open, and for what: a new account, or
// the record being changed.
import type { AccountRecord } from '$lib/accounts';

export class EditorState {
	mode: 'create' | 'edit' | null = $state(null);
	account: AccountRecord | null = $state(null);

	create(): void {
		this.account = null;
		this.mode = 'create';
	}

	edit(account: AccountRecord): void {
		this.account = account;
		this.mode = 'edit';
	}

	close(): void {
		this.mode = null;
		this.account = null;
	}
}
