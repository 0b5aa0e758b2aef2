import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The modules of the first screen: the client's entry, the root layout, the
// unlock page at "/" and the error page.
const firstScreen =
	/(\/@sveltejs\/kit\/src\/runtime\/client\/entry\.js|\/generated\/client-optimized\/app\.js|\/src\/routes\/\+(layout|page|error)\.(svelte|ts))$/;

// The route modules SvelteKit generates, one per layout, page or error page
// (each loaded by the client on its own, so nothing imports them statically).
const routeNode = /\/generated\/client-optimized\/nodes\/\d+\.js$/;

/**
 * The chunk a module of the built UI goes into: "start" when the first screen
 * imports it (directly or through other modules, statically), "later" when
 * only other screens do. So the unlock page loads one script for itself, and
 * what a later screen adds stays out of it without a list to keep up. A
 * route module of the first screen (one that imports its layout, page or
 * error page) goes with "start" too: in "later", the first screen's route
 * files would import all of "later".
 */
function chunkOf(
	id: string,
	ctx: {
		getModuleInfo(
			id: string
		): { importers: readonly string[]; importedIds: readonly string[] } | null;
	}
) {
	const seen = new Set<string>();
	const reachesFirstScreen = (module: string): boolean => {
		if (firstScreen.test(module)) return true;
		if (seen.has(module)) return false;
		seen.add(module);
		return ctx.getModuleInfo(module)?.importers.some(reachesFirstScreen) ?? false;
	};
	if (routeNode.test(id)) {
		return ctx.getModuleInfo(id)?.importedIds.some((m) => firstScreen.test(m)) ? 'start' : 'later';
	}
	return reachesFirstScreen(id) ? 'start' : 'later';
}

/**
 * SvelteKit's client reads `onMount` and `tick` by destructuring its
 * `import * as svelte` namespace, which makes the bundler keep the namespace
 * object and with it every export of Svelte's client entry (hydrate, legacy
 * lifecycle functions, createRawSnippet, …), used or not. Reading the two
 * members one by one is the same code for the page and lets the unused ones go.
 * The pattern is checked so that an upgrade of the kit that changes it fails
 * the build instead of silently keeping the bytes.
 */
const kitClientNamespace = {
	name: 'quillaro-kit-client-namespace',
	apply: 'build' as const,
	transform(code: string, id: string) {
		if (!id.endsWith('/@sveltejs/kit/src/runtime/client/client.js')) return;
		const from = 'const { onMount, tick } = svelte;';
		if (!code.includes(from))
			throw new Error(`${id}: "${from}" not found; check quillaro-kit-client-namespace`);
		return {
			code: code.replace(from, 'const onMount = svelte.onMount, tick = svelte.tick;'),
			map: null
		};
	}
};

export default defineConfig({
	plugins: [
		sveltekit(),
		svelteTesting(),
		kitClientNamespace,
		{
			// Modules go to the chunk chunkOf names, not along with whatever
			// imports them; that needs entries that may export more than their own.
			name: 'quillaro-chunks',
			config: () => ({ build: { rollupOptions: { preserveEntrySignatures: 'allow-extension' } } })
		}
	],
	build: {
		rollupOptions: {
			output: {
				codeSplitting: { includeDependenciesRecursively: false, groups: [{ name: chunkOf }] }
			}
		}
	},
	test: {
		environment: 'jsdom',
		include: ['src/**/*.test.ts', 'tests/**/*.test.ts'],
		setupFiles: ['./vitest-setup.ts'],
		// The engine's own modules, for stand-ins that answer as the engine does
		// (their types for the UI's checks: tests/engine.d.ts).
		alias: { $engine: decodeURIComponent(new URL('../src/engine', import.meta.url).pathname) }
	}
});
