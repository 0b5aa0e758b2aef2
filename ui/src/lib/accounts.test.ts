// The engine lists accounts only while unlocked: a list sets the page's
// unlocked flag (a page reloaded on the dashboard of an unlocked engine), a
// refusal for the lock clears it.
import { get } from 'svelte/store';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '$fakes/fakeHost';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));

let host: FakeHost;
afterEach(() => host?.uninstall());

async function load(answer: () => unknown) {
	vi.resetModules();
	host = installFakeHost((cmd) => (cmd === 'rpc_call' ? answer() : null));
	return { accounts: await import('./accounts'), bridge: await import('$lib/bridge') };
}

describe('listAccounts', () => {
	it('a list: unlocked', async () => {
		const { accounts, bridge } = await load(() => [{ id: 'giro' }]);
		expect(get(bridge.unlocked)).toBe(false);
		expect(await accounts.listAccounts()).toEqual([{ id: 'giro' }]);
		expect(get(bridge.unlocked)).toBe(true);
	});

	it('refused as locked: still locked, and the rule says so', async () => {
		const { accounts, bridge } = await load(() => Promise.reject('Konfiguration ist gesperrt.'));
		const failure = await accounts.listAccounts().catch((e) => e);
		expect(get(bridge.unlocked)).toBe(false);
		expect(accounts.lockedRule(failure, true)).toBeNull();
		expect(goto).toHaveBeenCalledWith('/');
	});
});
