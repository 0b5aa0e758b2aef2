import { screen } from '@testing-library/svelte';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { deferred, installFakeHost, type FakeHost, type Respond } from '$fakes/fakeHost';

let host: FakeHost;

let cleanup = () => {};
const banner = () => document.querySelector('main > .error');
const loading = () => screen.queryByText('Starte Quillaro …');
const shown = () => screen.queryByText('Bildschirm');

async function settle(ms = 0) {
	await vi.advanceTimersByTimeAsync(ms);
	await tick();
}

async function mountLayout(respond?: Respond) {
	vi.resetModules(); // a fresh bridge client per load of the document
	host = installFakeHost(respond);
	// Everything from the fresh module registry, so the component and the
	// renderer share one copy of the Svelte runtime.
	const { render, cleanup: done } = await import('@testing-library/svelte');
	const { createRawSnippet } = await import('svelte');
	const { default: Layout } = await import('./+layout.svelte');
	const bridge = await import('$lib/bridge');
	cleanup = done;
	const children = createRawSnippet(() => ({ render: () => '<p>Bildschirm</p>' }));
	render(Layout, { children });
	await settle();
	return bridge;
}

beforeEach(() => {
	vi.useFakeTimers();
});
afterEach(() => {
	cleanup();
	vi.useRealTimers();
	host.uninstall();
});

describe('root layout start sequence', () => {
	it('starts, then subscribes to log, ready and disconnected, in that order', async () => {
		await mountLayout();
		expect(host.calls.map((c) => [c.cmd, c.args.event])).toEqual([
			['rpc_start', undefined],
			['plugin:event|listen', 'rpc:log'],
			['plugin:event|listen', 'rpc:ready'],
			['plugin:event|listen', 'rpc:disconnected']
		]);
		expect(loading()).toHaveClass('loading');
		expect(shown()).toBeNull();
	});

	it('shows the screen 500 ms after subscribing when "ready" never comes', async () => {
		await mountLayout();
		await settle(499);
		expect(shown()).toBeNull();
		await settle(1);
		expect(shown()).not.toBeNull();
		expect(loading()).toBeNull();
	});

	it('shows the screen at once on "ready"', async () => {
		await mountLayout();
		host.emit('rpc:ready');
		await tick();
		expect(shown()).not.toBeNull();
	});

	it('appends engine log lines to the run log', async () => {
		const bridge = await mountLayout();
		host.emit('rpc:log', { level: 'ERROR', message: 'kaputt' });
		expect(get(bridge.logLines)).toMatchObject([{ level: 'ERROR', message: 'kaputt' }]);
	});

	it('keeps the screen and puts the banner above it when the engine ends', async () => {
		await mountLayout();
		host.emit('rpc:ready');
		host.emit('rpc:disconnected');
		await tick();
		expect(banner()).toHaveTextContent('Node-Subprozess wurde beendet.');
		expect(banner()).toHaveAttribute('role', 'alert');
		expect(banner()?.nextElementSibling).toHaveTextContent('Bildschirm');
	});

	it.each(['Send-Fehler: channel closed', 'Antwort verloren: channel closed'])(
		'shows the banner when a call fails with "%s" (an engine that ended before this document listened)',
		async (failure) => {
			const bridge = await mountLayout((cmd) => {
				if (cmd === 'rpc_call') throw failure;
			});
			host.emit('rpc:ready');
			await expect(bridge.rpcCall('listAccounts')).rejects.toBe(failure);
			await tick();
			expect(banner()).toHaveTextContent('Node-Subprozess wurde beendet.');
		}
	);

	it('keeps the screen without a banner when a call fails otherwise', async () => {
		const bridge = await mountLayout((cmd) => {
			if (cmd === 'rpc_call') throw 'Konfiguration ist gesperrt.';
		});
		host.emit('rpc:ready');
		await expect(bridge.rpcCall('listAccounts')).rejects.toBe('Konfiguration ist gesperrt.');
		await tick();
		expect(banner()).toBeNull();
	});

	it('shows a refused start with the start text beneath, and never a screen', async () => {
		await mountLayout((cmd) => {
			if (cmd === 'rpc_start')
				throw 'Konnte Node nicht starten (No such file or directory (os error 2))';
		});
		expect(banner()?.textContent).toBe(
			'RPC konnte nicht gestartet werden: Konnte Node nicht starten (No such file or directory (os error 2))'
		);
		expect(banner()?.nextElementSibling).toBe(loading());
		host.emit('rpc:ready');
		await settle(1000);
		expect(shown()).toBeNull();
		expect(host.calls).toHaveLength(1);
	});

	it('stops at a refused subscription and skips the steps after it', async () => {
		await mountLayout((cmd, args) => {
			if (cmd === 'plugin:event|listen' && args.event === 'rpc:ready') throw new Error('nein');
		});
		expect(banner()?.textContent).toBe('RPC konnte nicht gestartet werden: Error: nein');
		expect(host.calls.map((c) => c.args.event)).not.toContain('rpc:disconnected');
		await settle(1000);
		expect(shown()).toBeNull();
	});

	it('holds the screens back while the start is pending', async () => {
		const start = deferred();
		await mountLayout((cmd) => (cmd === 'rpc_start' ? start.promise : null));
		await settle(1000);
		expect(host.calls).toHaveLength(1);
		expect(loading()).not.toBeNull();
		start.resolve(null);
		await settle(500);
		expect(shown()).not.toBeNull();
	});
});
