// Checks the built file set the host embeds. Runs when ui/build exists (CTest
// runs it after the build); a fresh checkout without a build skips it.
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { describe, expect, it } from 'vitest';

// ui/build, beside this file's folder.
const buildDir = decodeURIComponent(import.meta.url.replace(/^file:\/\//, '')).replace(
	/\/tests\/[^/]*$/,
	'/build'
);
const built = existsSync(`${buildDir}/index.html`);

/** Every file under the build, as the path the host serves it at. */
function files(at = ''): string[] {
	return readdirSync(buildDir + at).flatMap((name: string) => {
		const path = `${at}/${name}`;
		return statSync(buildDir + path).isDirectory() ? files(path) : [path];
	});
}

describe.skipIf(!built)('built file set', () => {
	const html = built ? readFileSync(`${buildDir}/index.html`, 'utf8') : '';
	const doc = new DOMParser().parseFromString(html, 'text/html');
	const all = built ? files() : [];

	it('has the boot document with language, title, viewport, icons and the wrapper', () => {
		expect(doc.documentElement.lang).toBe('de');
		expect(doc.characterSet).toBe('UTF-8');
		expect(doc.title).toBe('Quillaro');
		const attr = (selector: string, name: string) =>
			doc.querySelector(selector)?.getAttribute(name);
		expect(attr('meta[name=viewport]', 'content')).toBe('width=device-width, initial-scale=1');
		expect(attr('link[rel=icon]', 'href')).toBe('/tuka-logo.svg');
		expect(attr('link[rel=icon]', 'type')).toBe('image/svg+xml');
		expect(attr('link[rel="alternate icon"]', 'href')).toBe('/favicon.png');
		const wrapper = doc.body.firstElementChild!;
		expect(doc.body.children).toHaveLength(1);
		expect(wrapper.getAttribute('style')).toBe('display: contents');
		expect(wrapper.querySelector('script')).not.toBeNull();
	});

	it('loads every script and sheet from /_app/, each of them built', () => {
		const linked = [
			...[...doc.querySelectorAll('link[rel=modulepreload], link[rel=stylesheet]')].map((l) =>
				l.getAttribute('href')!
			),
			...[...html.matchAll(/import\("([^"]+)"\)/g)].map((m) => m[1])
		];
		expect(doc.querySelector('link[rel=stylesheet]')).not.toBeNull(); // the page-wide sheet
		expect(linked.length).toBeGreaterThan(2);
		for (const href of linked) {
			expect(href).toMatch(/^\/_app\//);
			expect(all).toContain(href);
		}
		expect(all.filter((f) => /\.(js|css)$/.test(f) && !f.startsWith('/_app/'))).toEqual([]);
	});

	it('ships no tests and none of their stand-ins', () => {
		expect(all.filter((f) => /\.test\.|\/fakes?\//.test(f))).toEqual([]);
		for (const file of all.filter((f) => f.endsWith('.js'))) {
			const text = readFileSync(buildDir + file, 'utf8');
			expect(text, file).not.toMatch(/vitest|@testing-library/);
		}
	});

	it('serves the two icons at the root', () => {
		const svg = readFileSync(`${buildDir}/tuka-logo.svg`, 'utf8');
		expect(svg).toContain('aria-label="Quillaro Tuka Logo"');
		expect(svg).toContain('id="tuka-fill"');
		expect(svg).not.toContain('tuka-hl');

		const png = readFileSync(`${buildDir}/favicon.png`);
		const text = (from: number, to: number) => new TextDecoder().decode(png.subarray(from, to));
		const view = new DataView(png.buffer, png.byteOffset, png.byteLength);
		expect(text(1, 4)).toBe('PNG');
		expect(text(12, 16)).toBe('IHDR');
		// width, height, bit depth, colour type (grey + alpha), interlace
		expect([view.getUint32(16), view.getUint32(20), png[24], png[25], png[28]]).toEqual([
			128, 128, 8, 4, 0
		]);
	});
});
