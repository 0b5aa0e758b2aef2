// The delete confirmations of both pages: Escape cancels unless a removal is
// under way, and a press that began inside the box does not close it on the backdrop.
import { cleanup, fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import Accounts from '../../routes/accounts/+page.svelte';
import Dashboard from '../../routes/dashboard/+page.svelte';
import { fake, reset, settle, settleAfterFrame } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const giro = { id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB' };

const pages = [
	[
		'dashboard',
		async () => {
			render(Dashboard);
			await settle();
			const card = screen.getByText('Giro').closest('.card') as HTMLElement;
			await fireEvent.click(within(card).getByRole('button', { name: 'Aktionen für Giro' }));
			await fireEvent.click(within(card).getByRole('menuitem', { name: 'Löschen' }));
			await settleAfterFrame();
			return within(card).getByRole('button', { name: 'Aktionen für Giro' });
		}
	],
	[
		'accounts page',
		async () => {
			render(Accounts);
			await settle();
			const remove = screen.getByRole('button', { name: 'Giro löschen' });
			remove.focus();
			await fireEvent.click(remove);
			return remove;
		}
	]
] as const;

beforeEach(() => {
	reset();
	fake.answer = (m) => (m === 'listAccounts' ? [giro] : new Promise(() => {}));
});

describe.each(pages)('delete dialog on the %s', (_, open) => {
	it('Escape cancels and gives focus back; not while removing', async () => {
		const opener = await open();
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Abbrechen' }));
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(opener);

		cleanup();
		await open();
		await fireEvent.click(screen.getByRole('button', { name: 'Endgültig löschen' }));
		await settle();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(screen.getByRole('dialog')).toBeInTheDocument();
	});

	it('a press inside the box released on the backdrop does not close it', async () => {
		await open();
		const backdrop = document.querySelector('.backdrop')!;
		await fireEvent.mouseDown(screen.getByRole('dialog'));
		await fireEvent.click(backdrop);
		expect(screen.getByRole('dialog')).toBeInTheDocument();
		await fireEvent.mouseDown(backdrop);
		await fireEvent.click(backdrop);
		expect(screen.queryByRole('dialog')).toBeNull();
	});
});
