// The engine's account rules as the UI's stand-ins use them (tests/fakes);
// the module itself is the engine's JavaScript, checked with the engine's
// own settings.
declare module '$engine/accounts.mjs' {
	import type { AccountRecord } from '$lib/accounts';

	/** An account as the engine keeps it. */
	interface Stored {
		id: string;
		label: string;
		source: string;
		folder?: string;
		disabled: boolean;
		credentials?: Record<string, string>;
	}
	interface Data {
		accounts: Stored[];
	}

	export function emptyData(): Data;
	export function listAccounts(data: Data): AccountRecord[];
	export function removeAccount(data: Data, id: unknown): Data;
	export const edits: Record<string, (data: Data, params: Record<string, unknown>) => Data>;
	export function checkEdit(data: Data, method: unknown, params: Record<string, unknown>): unknown;
}

// The engine's source table, which the page's view of the sources is checked against.
declare module '$engine/providers/index.mjs' {
	import type { SourceField } from '$lib/sources.svelte';

	export function sourceList(env?: Record<string, string>): Promise<
		{
			key: string;
			label: string;
			icon: string;
			group: string;
			real: boolean;
			reason?: string;
			defaultFolder: string;
			fields: SourceField[];
		}[]
	>;
}

// The engine's answer to "bankInfo", which the fake engine gives as it does.
declare module '$engine/providers/options.mjs' {
	export function bankInfoAnswer(params: Record<string, unknown>): {
		code: string;
		name: string;
		shortName: string;
		url: string;
	};
}
