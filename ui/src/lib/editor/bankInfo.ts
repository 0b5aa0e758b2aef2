// The bank an "Andere Bank (FinTS)" account's bank code or IBAN names, as
// the engine answers "bankInfo": its name, or why it cannot be taken. An
// engine without the method gives no answer, and nothing is refused here.
import type { RpcCall } from './save';

export interface BankInfo {
	code: string;
	name: string;
	shortName: string;
}

/** The bank, the engine's refusal as its text, or null when it cannot say. */
export type BankLookup = { bank: BankInfo } | { refusal: string } | null;

/** The source whose credentials name their bank by the field "bankCode". */
export const BANK_BY_CODE = 'fints';
export const BANK_CODE_FIELD = 'bankCode';

const isText = (v: unknown): v is string => typeof v === 'string' && v !== '';

/** Asks the engine for the bank of `text`; null for an empty text. */
export async function lookUpBank(call: RpcCall, text: string): Promise<BankLookup> {
	if (text.trim() === '') return null;
	let answer: unknown;
	try {
		answer = await call('bankInfo', { code: text });
	} catch (e) {
		const refusal = String(e);
		return refusal.startsWith('Unbekannte Methode') ? null : { refusal };
	}
	if (answer === null || typeof answer !== 'object') return null;
	const { code, name, shortName } = answer as Record<string, unknown>;
	if (!isText(code) || !isText(name)) return null;
	return { bank: { code, name, shortName: isText(shortName) ? shortName : name } };
}
