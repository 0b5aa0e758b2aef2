import { render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import iconSource from '../../../static/tuka-logo.svg?raw';
import TukaLogo from './TukaLogo.svelte';

/** The page icon at the UI's root, which draws the component's logo without its highlight. */
const icon = new DOMParser().parseFromString(iconSource, 'image/svg+xml').documentElement;

/** An element's attributes, for comparing two drawings of the same thing. */
const attributes = (el: Element | null) =>
	Object.fromEntries(Array.from(el?.attributes ?? [], (a) => [a.name, a.value]));

describe('TukaLogo', () => {
	it.each([
		[{}, '64', true],
		[{ size: 28, shadow: false }, '28', false],
		[{ size: 96 }, '96', true]
	])('with %j is drawn %s px, shadow %s', (props, px, shadow) => {
		const { container } = render(TukaLogo, props);
		const svg = container.querySelector('svg')!;
		expect(svg.getAttribute('width')).toBe(px);
		expect(svg.getAttribute('height')).toBe(px);
		expect(svg.classList.contains('shadow')).toBe(shadow);
	});

	it('draws what the page icon draws, plus the highlight over the disc', () => {
		const { getByRole } = render(TukaLogo);
		const svg = getByRole('img', { name: 'Quillaro Tuka' });
		expect(svg.getAttribute('viewBox')).toBe(icon.getAttribute('viewBox'));
		// The disc's gradient: same centre, radius and stops in both.
		const fill = (root: Element) => root.querySelector('#tuka-fill');
		expect(attributes(fill(svg))).toEqual(attributes(fill(icon)));
		const stops = (root: Element) => Array.from(fill(root)!.querySelectorAll('stop'), attributes);
		expect(stops(svg)).toEqual(stops(icon));
		expect(stops(svg)).toHaveLength(3);
		// The disc and the mascot are the icon's; the highlight lies over the disc.
		const circles = Array.from(svg.querySelectorAll('circle'), attributes);
		expect(circles[0]).toEqual(attributes(icon.querySelector('circle')));
		expect(circles.slice(1)).toEqual([{ ...circles[0], fill: 'url(#tuka-hl)' }]);
		expect(svg.querySelector('#tuka-hl')).not.toBeNull();
		const text = (root: Element) => root.querySelector('text')!;
		expect(attributes(text(svg))).toEqual(attributes(text(icon)));
		expect(text(svg).textContent!.trim()).toBe(text(icon).textContent!.trim());
		expect([...text(svg).textContent!.trim()]).toHaveLength(1);
	});
});
