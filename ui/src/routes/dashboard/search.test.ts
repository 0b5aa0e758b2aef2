import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { DocumentEntry } from '$lib/documents';
import Dashboard from './+page.svelte';
import { fake, reset, sent, settle, unlocked } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const ROOT = '/home/anna/Dokumente/Quillaro';
const ACCOUNTS = [
	{ id: 'giro', label: 'DKB Girokonto', source: 'dkb', folder: 'DKB' },
	{ id: 'server', label: 'Server', source: 'ovh', folder: 'OVH' }
];
const doc = (account: string, name: string, date: string): DocumentEntry => ({
	name,
	path: `${ROOT}/${account}/${name}`,
	size: 2048,
	modified: '2026-01-01T00:00:00Z',
	date,
	new: false,
	account
});
const DOCS = [
	doc('server', '2026-02-01_FR9.pdf', '2026-02-01'),
	doc('giro', '2026-01-31_Kontoauszug_2026-001_1234.pdf', '2026-01-31'),
	doc('giro', '2025-12-31_Kontoauszug_2025-012_1234.pdf', '2025-12-31')
];

const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
let answer: (params: Record<string, unknown>) => unknown;
let savePath: string | null;

beforeEach(() => {
	unlocked.set(false);
	reset();
	savePath = '/home/anna/Steuer 2025.zip';
	answer = (p) => ({
		documents: DOCS.filter((d) => p.year === null || d.date.startsWith(String(p.year))),
		total: 1234,
		years: [2026, 2025],
		problems: []
	});
	fake.answer = (method, params) => {
		if (method === 'listAccounts') return ACCOUNTS;
		if (method === 'searchDocuments') return answer(params as Record<string, unknown>);
		if (method === 'choose_save_file') return savePath;
		if (method === 'exportDocuments')
			return { path: (params as { path: string }).path, count: 2, bytes: 4096 };
		return null;
	};
});

async function openSearch(how: 'button' | 'keys' = 'button') {
	render(Dashboard);
	await settle();
	const button = screen.getByRole('button', { name: 'Dokumente' });
	if (how === 'button') {
		button.focus();
		await fireEvent.click(button);
	} else {
		await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
	}
	await settle();
	return button;
}

const rows = () =>
	within(screen.getByRole('table'))
		.getAllByRole('row')
		.slice(1)
		.map((r) =>
			within(r)
				.getAllByRole('cell')
				.slice(0, 4)
				.map((c) => c.textContent!.trim())
		);

describe('the search over every account’s documents', () => {
	it('opens from the header and with Ctrl+F; lists account and source beside each document', async () => {
		const button = await openSearch();
		expect(button).toHaveAttribute('title', 'Dokumente aller Konten (Strg+F)');
		const dialog = screen.getByRole('dialog', { name: 'Dokumente' });
		expect(sent('searchDocuments')).toEqual([
			{ method: 'searchDocuments', params: { query: '', year: null, account: null } }
		]);
		expect(rows()).toEqual([
			['2026-02-01_FR9.pdf', 'Server', 'OVH', '01.02.2026'],
			['2026-01-31_Kontoauszug_2026-001_1234.pdf', 'DKB Girokonto', 'DKB', '31.01.2026'],
			['2025-12-31_Kontoauszug_2025-012_1234.pdf', 'DKB Girokonto', 'DKB', '31.12.2025']
		]);
		expect(within(dialog).getByText('Die neuesten 3 von 1.234 Dokumenten.')).toBeInTheDocument();
		// Focus starts in the search field; Ctrl+F brings it back there.
		const field = screen.getByRole('searchbox', { name: 'Dokumente durchsuchen' });
		expect(document.activeElement).toBe(field);
		screen.getAllByRole('button', { name: /im Ordner zeigen/ })[0].focus();
		await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
		expect(document.activeElement).toBe(field);
		// Escape closes; focus goes back to the header's button.
		await fireEvent.keyDown(window, { key: 'Escape' });
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(button);

		await fireEvent.keyDown(window, { key: 'f', ctrlKey: true });
		await settle();
		expect(screen.getByRole('dialog', { name: 'Dokumente' })).toBeInTheDocument();
	});

	it('asks the engine again once typing pauses, at once for a year or an account, and shows only the latest answer', async () => {
		await openSearch('keys');
		const field = screen.getByRole('searchbox', { name: 'Dokumente durchsuchen' });
		await fireEvent.input(field, { target: { value: 'konto' } });
		await fireEvent.input(field, { target: { value: 'kontoauszug 2026 ' } });
		expect(sent('searchDocuments')).toHaveLength(1);
		await wait(200);
		await settle();
		expect(sent('searchDocuments').slice(1)).toEqual([
			{
				method: 'searchDocuments',
				params: { query: 'kontoauszug 2026', year: null, account: null }
			}
		]);
		expect(screen.getByText('1.234 gefunden')).toBeInTheDocument();
		// Said as well: the count's own appearance reaches no screen reader.
		expect(fake.announced.filter((t) => t.includes('gefunden'))).toEqual(['1.234 gefunden']);

		await fireEvent.change(screen.getByRole('combobox', { name: 'Jahr' }), {
			target: { value: '2025' }
		});
		await settle();
		expect(sent('searchDocuments').at(-1)!.params).toEqual({
			query: 'kontoauszug 2026',
			year: 2025,
			account: null
		});
		const accounts = screen.getByRole('combobox', { name: 'Konto' });
		expect(
			within(accounts)
				.getAllByRole('option')
				.map((o) => o.textContent)
		).toEqual(['Alle Konten', 'DKB Girokonto', 'Server']);

		// A slow answer to an older question never replaces a newer one.
		let late: (v: unknown) => void = () => {};
		answer = () => new Promise((r) => (late = r));
		await fireEvent.change(accounts, { target: { value: 'server' } });
		await settle();
		const slow = late;
		answer = () => ({ documents: [DOCS[0]], total: 1, years: [2026], problems: [] });
		await fireEvent.change(accounts, { target: { value: 'giro' } });
		await settle();
		slow({ documents: DOCS, total: 3, years: [], problems: [] });
		await settle();
		expect(rows()).toHaveLength(1);
		expect(screen.getByText('1 Dokument.')).toBeInTheDocument();
		// Only the answers shown are said.
		expect(fake.announced.at(-1)).toBe('1 gefunden');
		expect(fake.announced).not.toContain('3 gefunden');
	});

	it('says when nothing matches and names folders that cannot be read', async () => {
		answer = () => ({
			documents: [],
			total: 0,
			years: [],
			problems: [
				'Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus: /x'
			]
		});
		await openSearch();
		expect(screen.getByText('Noch keine Dokumente.')).toBeInTheDocument();
		expect(screen.getByText(/symbolische Verknüpfung/)).toBeInTheDocument();
		expect(screen.getByRole('button', { name: 'Exportieren …' })).toBeDisabled();
		await fireEvent.input(screen.getByRole('searchbox'), { target: { value: 'x' } });
		await wait(200);
		await settle();
		expect(screen.getByText('Kein Dokument passt zu diesen Filtern.')).toBeInTheDocument();
	});

	it('exports what is shown to the file chosen in the save dialog', async () => {
		await openSearch();
		await fireEvent.change(screen.getByRole('combobox', { name: 'Jahr' }), {
			target: { value: '2025' }
		});
		await settle();
		const exportButton = screen.getByRole('button', { name: 'Exportieren …' });
		await fireEvent.click(exportButton);
		await settle();
		expect(sent('choose_save_file')).toEqual([
			{
				method: 'choose_save_file',
				params: { title: 'Dokumente exportieren', name: 'Dokumente 2025.zip' }
			}
		]);
		expect(sent('exportDocuments')).toEqual([
			{
				method: 'exportDocuments',
				params: {
					query: '',
					year: 2025,
					account: null,
					path: '/home/anna/Steuer 2025.zip',
					replace: true
				}
			}
		]);
		expect(
			within(screen.getByRole('dialog', { name: 'Dokumente' })).getByRole('status')
		).toHaveTextContent('2 Dokumente exportiert nach /home/anna/Steuer 2025.zip.');

		// A name typed without ".zip" gets it, and then replaces no file.
		savePath = '/home/anna/Steuer';
		await fireEvent.click(exportButton);
		await settle();
		expect(sent('exportDocuments').at(-1)!.params).toMatchObject({
			path: '/home/anna/Steuer.zip',
			replace: false
		});

		// Cancelled in the save dialog: nothing is exported.
		savePath = null;
		await fireEvent.click(exportButton);
		await settle();
		expect(sent('exportDocuments')).toHaveLength(2);

		// A refusal shows in the dialog.
		savePath = '/nirgends/x.zip';
		fake.answer = (method) => {
			if (method === 'choose_save_file') return savePath;
			if (method === 'exportDocuments') throw 'Der Ordner /nirgends existiert nicht.';
			return null;
		};
		await fireEvent.click(exportButton);
		await settle();
		expect(screen.getByRole('alert')).toHaveTextContent('Der Ordner /nirgends existiert nicht.');
	});

	it('cannot be closed while an export is under way', async () => {
		await openSearch();
		let finish: (v: unknown) => void = () => {};
		fake.answer = (method) => {
			if (method === 'choose_save_file') return savePath;
			if (method === 'exportDocuments') return new Promise((r) => (finish = r));
			return null;
		};
		await fireEvent.click(screen.getByRole('button', { name: 'Exportieren …' }));
		await settle();
		expect(screen.getByRole('button', { name: 'Exportiere …' })).toBeDisabled();
		await fireEvent.keyDown(window, { key: 'Escape' });
		await settle();
		expect(screen.getByRole('dialog', { name: 'Dokumente' })).toBeInTheDocument();
		finish({ path: savePath, count: 1, bytes: 1 });
		await settle();
		expect(
			screen.getByText('1 Dokument exportiert nach /home/anna/Steuer 2025.zip.')
		).toBeInTheDocument();
	});
});
