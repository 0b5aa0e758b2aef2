// The options of an account's source beyond label and folder (a bank
// account's "Freigabeverfahren", own FinTS address and the accounts of its
// login), as the engine
// describes them ("accountOptions"). An engine without them, or an answer
// of another shape, gives none: the editor then shows only its own fields.
import { loginAccountsOf, type LoginAccount } from './loginAccounts';
import type { RpcCall } from './save';

export interface OptionChoice {
	value: string;
	label: string;
}

/** One option the editor shows: a selection of choices, a text, or a bank login's accounts. */
export interface SourceOption {
	key: string;
	label: string;
	type: 'select' | 'text' | 'accounts';
	value: string;
	choices: OptionChoice[];
	/** For "accounts": the login's accounts as the bank listed them. */
	accounts?: LoginAccount[];
	hint?: string;
}

const isText = (v: unknown): v is string => typeof v === 'string';

function optionOf(raw: unknown): SourceOption | null {
	if (raw === null || typeof raw !== 'object') return null;
	const o = raw as Record<string, unknown>;
	if (
		!isText(o.key) ||
		!/^[A-Za-z][A-Za-z0-9]*$/.test(o.key) ||
		!isText(o.label) ||
		!isText(o.value)
	)
		return null;
	const choices = Array.isArray(o.choices)
		? o.choices.filter(
				(c): c is OptionChoice =>
					c !== null && typeof c === 'object' && isText(c.value) && isText(c.label)
			)
		: [];
	if (o.type === 'select' && choices.length === 0) return null;
	const accounts = o.type === 'accounts' ? loginAccountsOf(o.accounts) : [];
	if (o.type === 'accounts' && accounts.length === 0) return null;
	return {
		key: o.key,
		label: o.label,
		type: o.type === 'select' || o.type === 'accounts' ? o.type : 'text',
		value: o.value,
		choices,
		...(o.type === 'accounts' ? { accounts } : {}),
		...(isText(o.hint) ? { hint: o.hint } : {})
	};
}

/** The options of account `id`; none when the engine has none or cannot say. */
export async function loadSourceOptions(call: RpcCall, id: string): Promise<SourceOption[]> {
	let answer: unknown;
	try {
		answer = await call('accountOptions', { id });
	} catch {
		return [];
	}
	if (!Array.isArray(answer)) return [];
	return answer.map(optionOf).filter((o): o is SourceOption => o !== null);
}
