// What the dashboard gives its account cards through the component context:
// the actions on an account, and which card's menu is open (one at a time).
import { getContext, setContext } from 'svelte';
import type { AccountRecord } from '$lib/accounts';

/** What a card's buttons and menu entries do to its account. */
export interface CardActions {
	run(account: AccountRecord): void;
	edit(account: AccountRecord): void;
	/** Opens the editor at the account's credentials (a halted account's button). */
	editCredentials(account: AccountRecord): void;
	toggleDisabled(account: AccountRecord): void;
	remove(account: AccountRecord): void;
	documents(account: AccountRecord): void;
	history(account: AccountRecord): void;
	openFolder(account: AccountRecord): void;
}

/** Which account's menu is open, if any. */
export class OpenMenu {
	id: string | null = $state(null);

	toggle(id: string): void {
		this.id = this.id === id ? null : id;
	}

	close(): void {
		this.id = null;
	}
}

export interface CardContext {
	actions: CardActions;
	menu: OpenMenu;
}

const KEY = Symbol('account cards');

/** Called by the screen that shows the cards, while it is set up. */
export function setCardContext(context: CardContext): void {
	setContext(KEY, context);
}

export function cardContext(): CardContext {
	const context = getContext<CardContext | undefined>(KEY);
	if (!context) throw new Error('AccountCard outside a screen that gives it its actions');
	return context;
}
