import { describe, expect, it, vi } from 'vitest';

const rpcCall = vi.fn();
vi.mock('$lib/bridge', () => ({ rpcCall: (...args: unknown[]) => rpcCall(...args) }));

const { engineSources, realKeys } = await import('./sources.svelte');

describe('realKeys', () => {
	it.each([
		[
			[
				{ key: 'ovh', real: true },
				{ key: 'dkb', real: false }
			],
			['ovh']
		],
		[[], []],
		[[{ key: 'ovh', real: 'yes' }], []],
		[null, null],
		[{ ovh: true }, null],
		[[{ real: true }], null],
		[['ovh'], null]
	])('%j', (answer, expected) => {
		const keys = realKeys(answer);
		expect(keys === null ? null : [...keys]).toEqual(expected);
	});
});

describe('engineSources', () => {
	it('counts nothing as simulated until the engine answered, asks once, and again after a failure', async () => {
		rpcCall.mockRejectedValueOnce(new Error('Engine läuft nicht'));
		await engineSources.load();
		expect(engineSources.simulated('dkb')).toBe(false);

		rpcCall.mockResolvedValueOnce([
			{ key: 'ovh', real: true },
			{ key: 'dkb', real: false }
		]);
		await engineSources.load();
		await engineSources.load();
		expect(rpcCall).toHaveBeenCalledTimes(2);
		expect(rpcCall).toHaveBeenLastCalledWith('sources');
		expect(engineSources.simulated('ovh')).toBe(false);
		expect(engineSources.simulated('dkb')).toBe(true);
		// A source the engine does not list has no provider there either.
		expect(engineSources.simulated('stadtwerke')).toBe(true);
	});
});
