import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { goto } from '$app/navigation';
import Accounts from './+page.svelte';
import { fake, reset, sent, settle, unlocked } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const list = [
	{ id: 'vw', label: 'Kredit', source: 'vw-bank', folder: 'VW-BANK', hasCredentials: true },
	{ id: 'bare', source: 'dkb', hasCredentials: false },
	{ id: 'n', label: 'N', source: 'n26', folder: 'N26' }
];

const loading = () => screen.queryByText('Lade …');
const button = (name: string) => screen.getByRole('button', { name });
const errorBox = () => document.querySelector('.error');
const pendingList = () => fake.calls.filter((c) => c.method === 'listAccounts').at(-1)!;

beforeEach(() => {
	reset();
	vi.mocked(goto).mockClear();
});

describe('accounts page', () => {
	it('shows "Lade …" until the list arrives, then the table with raw keys and credential marks', async () => {
		render(Accounts);
		await settle();
		expect(loading()).toBeInTheDocument();
		expect(sent()).toEqual([{ method: 'listAccounts', params: null }]);
		pendingList().resolve(list);
		await settle();
		expect(loading()).toBeNull();
		const rows = screen
			.getAllByRole('row')
			.slice(1)
			.map((r) =>
				within(r)
					.getAllByRole('cell')
					.slice(0, 5)
					.map((c) => c.textContent)
			);
		expect(rows).toEqual([
			['Kredit', 'vw', 'vw-bank', 'VW-BANK/', '✓'],
			['', 'bare', 'dkb', '/', '—'],
			['N', 'n', 'n26', 'N26/', '—']
		]);
		expect(screen.getByText('vw-bank')).toHaveClass('src');
	});

	it('says where the user arrived and how many accounts there are, once loaded; a failure instead', async () => {
		for (const [answer, said] of [
			[list, ['Konten verwalten, 3 Konten']],
			[[list[0]], ['Konten verwalten, 1 Konto']],
			// The error box says the failure.
			[() => Promise.reject('Lesefehler'), ['Lesefehler']]
		] as const) {
			reset();
			fake.answer = typeof answer === 'function' ? answer : () => answer;
			const view = render(Accounts);
			await settle();
			expect(fake.announced).toEqual(said);
			view.unmount();
		}
	});

	it('numbers each row and describes its buttons by the number and the cells', async () => {
		fake.answer = () => list;
		render(Accounts);
		await settle();
		const described = (name: string) =>
			button(name)
				.getAttribute('aria-describedby')!
				.split(' ')
				.map((id) => document.getElementById(id)!.textContent!.trim())
				.join(' | ');
		expect(described('Kredit bearbeiten')).toBe(
			'Zeile 1 von 3: | Kredit | vw | vw-bank | VW-BANK/ | Zugangsdaten gesetzt'
		);
		expect(described('bare löschen')).toBe(
			'Zeile 2 von 3: |  | bare | dkb | / | keine Zugangsdaten'
		);
		expect(screen.getAllByRole('toolbar').map((t) => t.getAttribute('aria-label'))).toEqual([
			'Aktionen für Kredit',
			'Aktionen für bare',
			'Aktionen für N'
		]);
	});

	it('shows the empty text for no accounts', async () => {
		fake.answer = () => [];
		render(Accounts);
		await settle();
		expect(
			screen.getByText('Noch keine Konten — leg eines mit „+ Neues Konto" an.')
		).toBeInTheDocument();
		expect(screen.queryByRole('table')).toBeNull();
	});

	it('sends a locked configuration to the unlock page without a message', async () => {
		fake.answer = () => Promise.reject('Konfiguration ist gesperrt. Bitte zuerst entsperren.');
		render(Accounts);
		await settle();
		expect(get(unlocked)).toBe(false);
		expect(goto).toHaveBeenCalledWith('/');
		expect(errorBox()).toBeNull();
	});

	it('keeps a load error through later loads and saves until a removal begins', async () => {
		fake.answer = () => Promise.reject('Lesefehler');
		render(Accounts);
		await settle();
		expect(errorBox()).toHaveTextContent('Lesefehler');
		expect(screen.getByText(/Noch keine Konten/)).toBeInTheDocument();

		// A save reloads; "Lade …" shows again while the list is on its way.
		fake.answer = null;
		await fireEvent.click(button('+ Neues Konto'));
		await fireEvent.input(screen.getByLabelText('Account-ID'), { target: { value: 'neu' } });
		await fireEvent.input(screen.getByLabelText('Login / Benutzername / E-Mail'), {
			target: { value: 'u' }
		});
		await fireEvent.input(screen.getByLabelText('Login-Passwort / PIN'), {
			target: { value: 'p' }
		});
		await fireEvent.submit(document.querySelector('form')!);
		await settle();
		fake.calls.find((c) => c.method === 'addAccount')!.resolve(null);
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(loading()).toBeInTheDocument();
		pendingList().resolve(list);
		await settle();
		expect(errorBox()).toHaveTextContent('Lesefehler');

		// A removal clears it at once and reloads after success.
		await fireEvent.click(
			within(screen.getByText('bare').closest('tr')!).getByRole('button', { name: /löschen$/ })
		);
		await fireEvent.click(button('Endgültig löschen'));
		await settle();
		expect(errorBox()).toBeNull();
		expect(button('Lösche …')).toBeDisabled();
		fake.calls.find((c) => c.method === 'removeAccount')!.resolve(null);
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(loading()).toBeInTheDocument();
	});

	it('asks in its own words; a failed removal stays open with the error behind it', async () => {
		fake.answer = (m) => (m === 'listAccounts' ? list : Promise.reject('Config ist gesperrt'));
		render(Accounts);
		await settle();
		await fireEvent.click(
			within(screen.getByText('vw').closest('tr')!).getByRole('button', { name: /löschen$/ })
		);
		const dialog = screen.getByRole('dialog');
		expect(dialog).toHaveAttribute('aria-modal', 'true');
		expect(dialog).toHaveTextContent(
			'vw wird aus der Config entfernt. Heruntergeladene Dokumente bleiben unangetastet.'
		);
		await fireEvent.click(button('Endgültig löschen'));
		await settle();
		expect(sent('removeAccount')).toEqual([{ method: 'removeAccount', params: { id: 'vw' } }]);
		expect(errorBox()).toHaveTextContent('Config ist gesperrt');
		expect(goto).not.toHaveBeenCalled();
		expect(button('Endgültig löschen')).toBeEnabled();
	});

	it('closes the confirmation by the backdrop during a removal, which still reloads', async () => {
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		render(Accounts);
		await settle();
		await fireEvent.click(
			within(screen.getByText('n').closest('tr')!).getByRole('button', { name: /löschen$/ })
		);
		await fireEvent.click(button('Endgültig löschen'));
		await settle();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(screen.getByRole('dialog')).toBeInTheDocument();
		await fireEvent.click(document.querySelector('.backdrop')!);
		expect(screen.queryByRole('dialog')).toBeNull();
		fake.calls.find((c) => c.method === 'removeAccount')!.resolve(null);
		await settle();
		expect(sent('listAccounts')).toHaveLength(2);
	});

	it('edits a row and goes back to the dashboard', async () => {
		fake.answer = () => list;
		render(Accounts);
		await settle();
		await fireEvent.click(
			within(screen.getByText('bare').closest('tr')!).getByRole('button', { name: /bearbeiten$/ })
		);
		expect(screen.getByRole('heading', { name: 'Konto bearbeiten: bare' })).toBeInTheDocument();
		await fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));
		expect(screen.queryByRole('dialog')).toBeNull();
		await fireEvent.click(button('Zurück'));
		expect(goto).toHaveBeenCalledWith('/dashboard');
	});
});
