import { fireEvent, render, screen } from '@testing-library/svelte';
import { describe, expect, it, vi } from 'vitest';
import Menu from './Menu.svelte';

/** A menu whose owner keeps it open or closed as a screen does. */
function menu() {
	const picked: string[] = [];
	let open = false;
	const entries = ['Eins', 'Zwei', 'Drei', 'Weg'].map((text) => ({
		text,
		danger: text === 'Weg',
		act: () => picked.push(text)
	}));
	const set = (next: boolean) => {
		open = next;
		void view.rerender({ open });
	};
	const view = render(Menu, {
		label: 'Aktionen für Giro',
		symbol: '⋮',
		entries,
		open,
		'data-account-focus': 'giro',
		onToggle: () => set(!open),
		onClose: () => set(false)
	});
	const trigger = screen.getByRole('button', { name: 'Aktionen für Giro' });
	return { picked, trigger, isOpen: () => open };
}

const focusedText = () => document.activeElement?.textContent?.trim();

describe('Menu', () => {
	it('opens on its button with focus on the first entry, named by the button, which says it is expanded', async () => {
		const { trigger } = menu();
		expect(trigger).toHaveAttribute('aria-haspopup', 'menu');
		expect(trigger).toHaveAttribute('aria-expanded', 'false');
		expect(trigger).toHaveAttribute('data-account-focus', 'giro');
		await fireEvent.click(trigger);
		const list = screen.getByRole('menu', { name: 'Aktionen für Giro' });
		expect(trigger).toHaveAttribute('aria-expanded', 'true');
		expect(trigger).toHaveAttribute('aria-controls', list.id);
		expect(focusedText()).toBe('Eins');
		expect(screen.getByRole('menuitem', { name: 'Weg' })).toHaveClass('danger');
	});

	it('moves with ↑/↓ (round), Home and End, one entry in the Tab order; Escape and Tab close it onto its button', async () => {
		const { trigger, isOpen } = menu();
		for (const leave of [{ key: 'Escape' }, { key: 'Tab' }, { key: 'Unidentified', code: 'Tab' }]) {
			await fireEvent.click(trigger);
			const steps: [string, string][] = [
				['ArrowDown', 'Zwei'],
				['ArrowDown', 'Drei'],
				['ArrowDown', 'Weg'],
				['ArrowDown', 'Eins'],
				['ArrowUp', 'Weg'],
				['Home', 'Eins'],
				['End', 'Weg']
			];
			for (const [key, entry] of steps) {
				await fireEvent.keyDown(document.activeElement!, { key });
				expect(focusedText()).toBe(entry);
				expect(document.activeElement).toHaveAttribute('tabindex', '0');
				expect(screen.getAllByRole('menuitem').filter((e) => e.tabIndex === 0)).toHaveLength(1);
			}
			await fireEvent.keyDown(document.activeElement!, leave);
			expect(isOpen()).toBe(false);
			expect(screen.queryByRole('menu')).toBeNull();
			expect(document.activeElement).toBe(trigger);
		}
	});

	it('an entry closes the menu, leaves focus on its button, and then does its action', async () => {
		vi.useFakeTimers();
		try {
			const { picked, trigger, isOpen } = menu();
			await fireEvent.click(trigger);
			await fireEvent.click(screen.getByRole('menuitem', { name: 'Drei' }));
			expect(isOpen()).toBe(false);
			expect(document.activeElement).toBe(trigger);
			// In a task of its own, after the focus move.
			expect(picked).toEqual([]);
			vi.runAllTimers();
			expect(picked).toEqual(['Drei']);
		} finally {
			vi.useRealTimers();
		}
	});

	it('keeps clicks on its button and inside it from reaching the page; a second click closes it', async () => {
		const { trigger, isOpen } = menu();
		const page = vi.fn();
		window.addEventListener('click', page);
		try {
			await fireEvent.click(trigger);
			await fireEvent.click(screen.getByRole('menu'));
			expect(page).not.toHaveBeenCalled();
			expect(isOpen()).toBe(true);
			await fireEvent.click(trigger);
			expect(isOpen()).toBe(false);
		} finally {
			window.removeEventListener('click', page);
		}
	});
});
