import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

/** @type {import('@sveltejs/kit').Config} */
export default {
	preprocess: vitePreprocess(),
	compilerOptions: {
		// Nothing in the page needs the runtime's version marker.
		discloseVersion: false,
		// Short scope classes in the built UI, one per component file: they repeat
		// in every template and style rule, so the default's length adds up. Unit
		// tests keep the default "svelte-…" form.
		cssHash: process.env.VITEST
			? undefined
			: ({ hash, filename }) => `q${hash(filename ?? '').slice(0, 5)}`
	},
	kit: {
		// Every route is rendered in the web view; the host serves index.html for
		// any path that names no file, so the router picks the screen.
		adapter: adapter({ pages: 'build', assets: 'build', fallback: 'index.html', strict: false }),
		paths: { base: '' },
		// The stand-ins for the host and the bridge that unit tests share; tests
		// sit beside the modules they test, the stand-ins here.
		alias: { $fakes: 'tests/fakes' },
		// Split by screen, into few files: one script and one sheet hold what the
		// first screen (layout, unlock page, error page) needs, a second pair what
		// only the screens after unlocking need; each route keeps a stub of a few
		// bytes. The grouping is in vite.config.ts. Few files: each is a round
		// trip into the UI process and a Brotli decode, and larger files compress
		// better than many small ones.
		output: { bundleStrategy: 'split' }
	}
};
