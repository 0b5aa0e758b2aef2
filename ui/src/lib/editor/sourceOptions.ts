// The options of an account's source beyond label and folder (a bank
// account's "Freigabeverfahren" and own FinTS address), as the engine
// describes them ("accountOptions"). An engine without them, or an answer
// of another shape, gives none: the editor then shows only its own fields.
import type { RpcCall } from './save';

export interface OptionChoice {
	value: string;
	label: string;
}

/** One option the editor shows: a selection of choices, or a text. */
export interface SourceOption {
	key: string;
	label: string;
	type: 'select' | 'text';
	value: string;
	choices: OptionChoice[];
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
	return {
		key: o.key,
		label: o.label,
		type: o.type === 'select' ? 'select' : 'text',
		value: o.value,
		choices,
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
