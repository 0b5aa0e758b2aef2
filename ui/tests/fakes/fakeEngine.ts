// A stand-in for the engine's account methods in screen tests: it keeps the
// accounts and takes or refuses each change by the engine's own account
// rules (src/engine/accounts.mjs), so a refusal reads exactly as the
// engine's. A refusal those rules cannot foresee (a failed write) is set up
// with `failNext`. Used as `fake.answer` of the bridge stand-in.
import * as rules from '$engine/accounts.mjs';
import { bankInfoAnswer } from '$engine/providers/options.mjs';
import type { AccountRecord } from '$lib/accounts';

export interface FakeEngine {
	/** Answers a call as the engine does: its result, or a throw of its error text. */
	answer(method: string, params: unknown): unknown;
	/** The accounts as "listAccounts" gives them now. */
	list(): AccountRecord[];
	/** The stored credentials of account `id`. */
	credentials(id: string): Record<string, string> | undefined;
	/** Refuses the next call of `method` with `text`, changing nothing. */
	failNext(method: string, text: string): void;
}

function paramsOf(params: unknown): Record<string, unknown> {
	return params !== null && typeof params === 'object' ? (params as Record<string, unknown>) : {};
}

/** A fake engine, unlocked, holding `accounts` (each with its stored credentials). */
export function fakeEngine(
	accounts: (AccountRecord & { credentials?: Record<string, string> })[] = []
): FakeEngine {
	let data = rules.emptyData();
	for (const a of accounts) data = rules.edits.addAccount(data, { account: a });
	const failures = new Map<string, string>();

	function call(method: string, p: Record<string, unknown>): unknown {
		const failure = failures.get(method);
		if (failure !== undefined) {
			failures.delete(method);
			throw failure;
		}
		if (method === 'listAccounts') return rules.listAccounts(data);
		if (method === 'bankInfo') return bankInfoAnswer(p);
		if (method === 'checkAccountChange') return rules.checkEdit(data, p.method, paramsOf(p.params));
		if (method === 'removeAccount') data = rules.removeAccount(data, p.id);
		else if (Object.hasOwn(rules.edits, method)) data = rules.edits[method](data, p);
		else throw `Unbekannte Methode: ${method}`;
		return null;
	}

	return {
		answer(method, params) {
			try {
				return call(method, paramsOf(params));
			} catch (e) {
				// The host hands the page an engine error as its text alone.
				throw e instanceof Error ? e.message : e;
			}
		},
		list: () => rules.listAccounts(data),
		credentials: (id) => data.accounts.find((a) => a.id === id)?.credentials,
		failNext: (method, text) => void failures.set(method, text)
	};
}
