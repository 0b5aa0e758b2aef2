import { render } from '@testing-library/svelte';
import { describe, expect, it } from 'vitest';
import TukaLogo from './TukaLogo.svelte';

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

	it('draws the disc, its highlight and the mascot on the 256 box', () => {
		const { getByRole } = render(TukaLogo);
		const svg = getByRole('img', { name: 'Quillaro Tuka' });
		expect(svg.getAttribute('viewBox')).toBe('0 0 256 256');
		const fills = [...svg.querySelectorAll('circle')].map((c) => c.getAttribute('fill'));
		expect(fills).toEqual(['url(#tuka-fill)', 'url(#tuka-hl)']);
		const stops = [...svg.querySelectorAll('#tuka-fill stop')].map((s) =>
			s.getAttribute('stop-color')
		);
		expect(stops).toEqual(['#6EE7B7', '#10B981', '#047857']);
		expect([...svg.querySelector('text')!.textContent!]).toHaveLength(1);
	});
});
