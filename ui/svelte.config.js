import adapter from '@sveltejs/adapter-static';
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

const scopeOfFile = new Map();
const scopesTaken = new Set();

/**
 * The scope class of a component file: "q" and the last three characters of the
 * hash of its name (the last ones, as the first of a hash in base 36 are mostly
 * "1"). Should two files meet on one class, the later one takes more of its
 * hash, so no two components ever share a scope.
 * @param {{ hash: (input: string) => string, filename?: string }} input
 */
function scopeClass({ hash, filename }) {
	const file = filename ?? '';
	let scope = scopeOfFile.get(file);
	if (scope) return scope;
	const digits = hash(file);
	let length = 3;
	do scope = `q${digits.slice(-length++)}`;
	while (scopesTaken.has(scope) && length <= digits.length + 1);
	if (scopesTaken.has(scope)) scope = `q${digits}${scopesTaken.size}`;
	scopesTaken.add(scope);
	scopeOfFile.set(file, scope);
	return scope;
}

/** @type {import('@sveltejs/kit').Config} */
export default {
	preprocess: vitePreprocess(),
	compilerOptions: {
		// Nothing in the page needs the runtime's version marker.
		discloseVersion: false,
		// Short scope classes in the built UI, one per component file: they repeat
		// in every template and style rule, so the default's length adds up. Unit
		// tests keep the default "svelte-…" form.
		cssHash: process.env.VITEST ? undefined : scopeClass
	},
	vitePlugin: {
		// The UI's own components in runes mode, also those that use no rune (the
		// error page): a component in legacy mode makes the whole runtime keep its
		// legacy code paths. Packages keep the mode they were written in.
		dynamicCompileOptions: ({ filename }) =>
			filename.includes('/node_modules/') ? undefined : { runes: true }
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
