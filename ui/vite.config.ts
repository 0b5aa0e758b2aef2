import { sveltekit } from '@sveltejs/kit/vite';
import { svelteTesting } from '@testing-library/svelte/vite';
import { defineConfig } from 'vitest/config';

// The modules of the first screen: the client's entry, the root layout, the
// unlock page at "/" and the error page.
const firstScreen =
	/(\/@sveltejs\/kit\/src\/runtime\/client\/entry\.js|\/generated\/client-optimized\/app\.js|\/src\/routes\/\+(layout|page|error)\.(svelte|ts))$/;

/**
 * The chunk a module of the built UI goes into: "start" when the first screen
 * imports it (directly or through other modules, statically), "later" when
 * only other screens do. So the unlock page loads one script for itself, and
 * what a later screen adds stays out of it without a list to keep up.
 */
function chunkOf(
	id: string,
	ctx: { getModuleInfo(id: string): { importers: readonly string[] } | null }
) {
	const seen = new Set<string>();
	const reachesFirstScreen = (module: string): boolean => {
		if (firstScreen.test(module)) return true;
		if (seen.has(module)) return false;
		seen.add(module);
		return ctx.getModuleInfo(module)?.importers.some(reachesFirstScreen) ?? false;
	};
	return reachesFirstScreen(id) ? 'start' : 'later';
}

export default defineConfig({
	plugins: [
		sveltekit(),
		svelteTesting(),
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
		setupFiles: ['./vitest-setup.ts']
	}
});
