import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { goto } from '$app/navigation';
import {
	dateText,
	dayText,
	filterDocuments,
	gapText,
	newDocumentsText,
	sizeText,
	type DocumentEntry,
	type Gap
} from '$lib/documents';
import Dashboard from './+page.svelte';
import DocumentsDialog from './DocumentsDialog.svelte';
import { emit, fake, reset, sent, settle, settleAfterFrame, unlocked } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const FOLDER = '/home/anna/Dokumente/Quillaro/DKB';
const doc = (
	name: string,
	size: number,
	fresh = false,
	date = '2024-02-29',
	filed: string | null = '2024-03-01T13:05:00Z'
) =>
	({
		name,
		path: `${FOLDER}/${name}`,
		size,
		modified: '2024-03-01T13:05:00Z',
		date,
		filed: filed ?? undefined,
		new: fresh
	}) as DocumentEntry;
const DOCS = [
	doc('2024-02-29_Kontoauszug.pdf', 1_234_567, true),
	// A bank login files each bank account into a subfolder: shown with it, opened by its path.
	doc('Girokonto-7890/2024-01-31_Kontoauszug.pdf', 4_100, true, '2024-01-31'),
	doc('Umsätze 2023.csv', 812, false, '2023-12-31', null)
];

let documents: DocumentEntry[];
let missing: Gap[];
let openFails: string | null;
const NONE = { ok: 0, error: 0, halted: 0, needsApproval: 0, cancelled: 0, simulated: 0, filed: 0 };

beforeEach(() => {
	unlocked.set(false);
	reset();
	vi.mocked(goto).mockClear();
	documents = DOCS;
	missing = [];
	openFails = null;
	fake.answer = (method, params) => {
		if (method === 'listAccounts')
			return [{ id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB' }];
		if (method === 'listDocuments') {
			const limit = (params as { limit?: number }).limit ?? 500;
			return {
				folder: FOLDER,
				documents: documents.slice(0, limit),
				total: documents.length,
				missing
			};
		}
		if (method === 'open_document' && openFails) throw openFails;
		return null;
	};
});

describe('document helpers', () => {
	it('write sizes, counts and dates the German way', () => {
		const sizes: [number, string][] = [
			[0, '0 Byte'],
			[1, '1 Byte'],
			[999, '999 Byte'],
			[1000, '1,0 kB'],
			[4_100, '4,1 kB'],
			[999_949, '999,9 kB'],
			[999_950, '1,0 MB'],
			[1_234_567, '1,2 MB'],
			[5_000_000_000, '5,0 GB'],
			[-1, ''],
			[Number.NaN, '']
		];
		for (const [bytes, text] of sizes) expect(sizeText(bytes), String(bytes)).toBe(text);
		expect([0, 1, 2, 7].map(newDocumentsText)).toEqual([
			'0 neue Dokumente',
			'1 neues Dokument',
			'2 neue Dokumente',
			'7 neue Dokumente'
		]);
		expect(dateText('2024-02-29T13:05:00')).toBe('29.02.2024, 13:05');
		expect(dateText('kaputt')).toBe('');
		expect(dayText('2024-02-29')).toBe('29.02.2024');
		expect(dayText('2024-02-29T13:05:00')).toBe('');
	});

	it('name what is missing', () => {
		const table: [Gap, boolean, string][] = [
			[
				{ kind: 'statement', account: '1234', year: 2026, number: 5 },
				false,
				'Kontoauszug 2026-005 fehlt'
			],
			[
				{ kind: 'statement', account: '1234', year: 2026, number: 12 },
				true,
				'Kontoauszug 2026-012 (…1234) fehlt'
			],
			[{ kind: 'month', account: '7890', month: '2026-03' }, false, 'Umsätze 2026-03 fehlen'],
			[{ kind: 'month', account: '7890', month: '2026-03' }, true, 'Umsätze 2026-03 (…7890) fehlen']
		];
		for (const [gap, named, text] of table) expect(gapText(gap, named)).toBe(text);
	});

	it('filter by every word of the query in the name, case ignored', () => {
		const names = (q: string) => filterDocuments(DOCS, q).map((d) => d.name);
		expect(names('  KONTO 02-29 ')).toEqual(['2024-02-29_Kontoauszug.pdf']);
		expect(names('umsätze')).toEqual(['Umsätze 2023.csv']);
		expect(names('')).toHaveLength(3);
		expect(names('nichts')).toEqual([]);
	});
});

describe('the document list', () => {
	async function open() {
		const onClose = vi.fn();
		render(DocumentsDialog, { id: 'giro', label: 'Girokonto', onClose });
		await settle();
		return onClose;
	}
	const rows = () =>
		within(screen.getByRole('table'))
			.getAllByRole('row')
			.slice(1)
			.map((r) =>
				within(r)
					.getAllByRole('cell')
					.map((c) => c.textContent!.replace(/\s+/g, ' ').trim())
			);

	it('lists name, date, size and the new mark in a named table, newest first as the engine sent them', async () => {
		await open();
		expect(sent('listDocuments')).toEqual([{ method: 'listDocuments', params: { id: 'giro' } }]);
		const dialog = screen.getByRole('dialog', { name: 'Dokumente – Girokonto' });
		expect(dialog).toHaveAccessibleDescription(`${FOLDER}/`);
		expect(screen.getByRole('table', { name: 'Dokumente – Girokonto' })).toBeInTheDocument();
		expect(rows().map((r) => [r[0], r[2]])).toEqual([
			['2024-02-29_Kontoauszug.pdf neu', '1,2 MB'],
			['Girokonto-7890/2024-01-31_Kontoauszug.pdf neu', '4,1 kB'],
			['Umsätze 2023.csv', '812 Byte']
		]);
		// "Datum" is the document's own date; when it was filed is its tooltip.
		expect(rows().map((r) => r[1])).toEqual(['29.02.2024', '31.01.2024', '31.12.2023']);
		const dates = screen.getAllByRole('cell').filter((c) => c.classList.contains('date'));
		expect(dates[0]).toHaveAttribute('title', `Abgelegt am ${dateText(DOCS[0].filed!)}`);
		expect(dates[2]).not.toHaveAttribute('title');
		expect(screen.getByText('3 Dokumente, davon 2 neu.')).toBeInTheDocument();
		// Fewer than 20 files: no filter.
		expect(screen.queryByRole('searchbox')).toBeNull();
		// Focus starts on the newest file.
		expect(document.activeElement).toBe(screen.getByRole('button', { name: DOCS[0].name }));
	});

	it('describes both controls of a row by its number and its other cells, "neu" only where it is', async () => {
		await open();
		const described = DOCS.map((doc) =>
			[doc.name, `${doc.name} im Ordner zeigen`].map((name) => screen.getByRole('button', { name }))
		);
		const expected = [
			'Zeile 1 von 3: 29.02.2024 1,2 MB neu',
			'Zeile 2 von 3: 31.01.2024 4,1 kB neu',
			'Zeile 3 von 3: 31.12.2023 812 Byte'
		];
		for (const [row, controls] of described.entries())
			for (const control of controls) expect(control).toHaveAccessibleDescription(expected[row]);
	});

	it('opens a file on Enter or click, shows one in its folder, and puts a refusal into its error box', async () => {
		await open();
		const name = screen.getByRole('button', { name: DOCS[1].name });
		// Enter on a button is its click.
		await fireEvent.click(name);
		await fireEvent.click(screen.getByRole('button', { name: `${DOCS[2].name} im Ordner zeigen` }));
		await fireEvent.click(screen.getByRole('button', { name: 'Ordner öffnen' }));
		await settle();
		expect(sent('open_document').map((c) => c.params)).toEqual([
			{ path: DOCS[1].path, reveal: false },
			{ path: DOCS[2].path, reveal: true },
			{ path: FOLDER, reveal: false }
		]);
		expect(screen.queryByRole('alert')).toBeNull();

		openFails = '„x.pdf“ wird nicht geöffnet: die Datei ist ausführbar.';
		await fireEvent.click(name);
		await settle();
		expect(screen.getByRole('alert')).toHaveTextContent(openFails);
		// A later success clears it.
		openFails = null;
		await fireEvent.click(name);
		await settle();
		expect(screen.queryByRole('alert')).toBeNull();
	});

	it("moves between rows with ↑/↓/Home/End and between a row's controls with ←/→; one row in the Tab order", async () => {
		await open();
		const opener = (i: number) => screen.getByRole('button', { name: DOCS[i].name });
		const reveal = (i: number) =>
			screen.getByRole('button', { name: `${DOCS[i].name} im Ordner zeigen` });
		const steps: [string, HTMLElement][] = [
			['ArrowDown', opener(1)],
			['ArrowRight', reveal(1)],
			['ArrowDown', reveal(2)],
			['ArrowDown', reveal(2)],
			['ArrowLeft', opener(2)],
			['Home', opener(0)],
			['ArrowUp', opener(0)],
			['End', opener(2)]
		];
		for (const [key, target] of steps) {
			await fireEvent.keyDown(document.activeElement!, { key });
			expect(document.activeElement, key).toBe(target);
		}
		const inTabOrder = screen
			.getAllByRole('button')
			.filter((b) => b.closest('tbody') && b.getAttribute('tabindex') === '0');
		expect(inTabOrder).toEqual([opener(2), reveal(2)]);
	});

	it('names the statements and months that are missing, at most ten of them', async () => {
		missing = Array.from({ length: 12 }, (_, i) => ({
			kind: 'statement' as const,
			account: '1234',
			year: 2026,
			number: i + 2
		}));
		await open();
		const list = screen.getByRole('list', { name: 'Fehlende Dokumente' });
		const items = within(list)
			.getAllByRole('listitem')
			.map((li) => li.textContent);
		expect(items).toHaveLength(11);
		expect(items[0]).toBe('Kontoauszug 2026-002 fehlt');
		expect(items.at(-1)).toBe('… und 2 weitere');
	});

	it('says so when the folder is empty and offers a filter from 20 files on', async () => {
		documents = [];
		await open();
		expect(screen.getByText(`Noch keine Dokumente in ${FOLDER}/.`)).toBeInTheDocument();
		expect(screen.queryByRole('table')).toBeNull();
	});

	it('filters a folder of 20 files and more', async () => {
		documents = Array.from({ length: 20 }, (_, i) =>
			doc(`Brief ${String(i).padStart(2, '0')}.pdf`, 100)
		);
		await open();
		const filter = screen.getByRole('searchbox', { name: 'Dokumente filtern' });
		// Every word must match: "Brief 01" and "Brief 10" to "Brief 19".
		await fireEvent.input(filter, { target: { value: 'brief 1' } });
		expect(rows()).toHaveLength(11);
		expect(screen.getByText('11 von 20 Dokumenten')).toBeInTheDocument();
		await fireEvent.input(filter, { target: { value: 'nichts' } });
		expect(screen.getByText('Kein Dokument passt zu „nichts“.')).toBeInTheDocument();
	});

	it("shows the engine's refusal when the list cannot be read", async () => {
		fake.answer = (method) => {
			if (method === 'listDocuments') throw 'Konto "giro" nicht gefunden.';
			return null;
		};
		await open();
		expect(screen.getByRole('alert')).toHaveTextContent('Konto "giro" nicht gefunden.');
		expect(screen.getByRole('button', { name: 'Ordner öffnen' })).toBeDisabled();
	});

	it('closes on Escape', async () => {
		const onClose = await open();
		await fireEvent.keyDown(window, { key: 'Escape' });
		expect(onClose).toHaveBeenCalledOnce();
	});
});

describe('documents on the dashboard', () => {
	const card = () => screen.getByText('Giro').closest('.card') as HTMLElement;

	it('counts documents filed since the list was last opened: kept by the engine, counted on live, none once the list opens', async () => {
		const answer = fake.answer!;
		let unseen = 1;
		fake.answer = (method, params) =>
			method === 'lastRuns'
				? { giro: { at: 1000, outcome: 'ok', filed: unseen, unseen } }
				: answer(method, params);
		render(Dashboard);
		await settle();
		// After a lock or a restart the engine says how many are new.
		expect(within(card()).getByRole('button', { name: /1 neues Dokument/ })).toBeInTheDocument();
		emit('document-filed', { id: 'giro', name: 'a.pdf' });
		emit('document-filed', { id: 'andere', name: 'c.pdf' });
		emit('document-filed', { name: 'ohne-id.pdf' });
		await settle();
		const count = within(card()).getByRole('button', {
			name: 'Giro: 2 neue Dokumente – Dokumente anzeigen'
		});
		expect(count).toHaveTextContent('2 neue Dokumente');

		count.focus();
		await fireEvent.click(count);
		await settle();
		expect(screen.getByRole('dialog', { name: 'Dokumente – Giro' })).toBeInTheDocument();
		expect(sent('documentsSeen')).toEqual([{ method: 'documentsSeen', params: { id: 'giro' } }]);
		await fireEvent.keyDown(window, { key: 'Escape' });
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		// Seen: the count is gone, and focus went to the card's "⋮".
		expect(within(card()).queryByText(/neue Dokumente/)).toBeNull();
		expect(document.activeElement).toBe(
			within(card()).getByRole('button', { name: 'Aktionen für Giro' })
		);

		// Locked and unlocked again, the count is the engine's.
		unseen = 0;
		unlocked.set(false);
		unlocked.set(true);
		render(Dashboard);
		await settle();
		expect(document.querySelectorAll('.new-docs')).toHaveLength(0);
	});

	it("opens the list and the folder from the card's menu; a refusal goes to the page's error box", async () => {
		render(Dashboard);
		await settle();
		const menu = async (entry: string) => {
			await fireEvent.click(within(card()).getByRole('button', { name: 'Aktionen für Giro' }));
			await fireEvent.click(within(card()).getByRole('menuitem', { name: entry }));
			await settleAfterFrame();
		};
		await menu('Dokumente …');
		expect(screen.getByRole('dialog', { name: 'Dokumente – Giro' })).toBeInTheDocument();
		await fireEvent.click(screen.getByRole('button', { name: 'Schließen' }));

		await menu('Ordner öffnen');
		expect(sent('listDocuments').at(-1)).toEqual({
			method: 'listDocuments',
			params: { id: 'giro', limit: 1 }
		});
		expect(sent('open_document').map((c) => c.params)).toEqual([{ path: FOLDER, reveal: false }]);

		openFails = '„DKB“ wurde nicht gefunden.';
		await menu('Ordner öffnen');
		expect(screen.getByRole('alert')).toHaveTextContent(openFails);
	});

	it('sums up the documents of the last run only under the header, whichever run it was', async () => {
		render(Dashboard);
		await settle();
		fake.answer = (method) =>
			method === 'runAll' || method === 'runAccount'
				? new Promise(() => {})
				: method === 'listAccounts'
					? [{ id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB' }]
					: null;
		// Filed before the run: not counted for it.
		emit('document-filed', { id: 'giro', name: 'früher.pdf' });
		await fireEvent.click(screen.getByRole('button', { name: /Alle holen/ }));
		await settle();
		const status = () => document.querySelector('.run-filed');
		expect(status()).toHaveTextContent('Keine neuen Dokumente');
		for (const name of ['a.pdf', 'b.pdf', 'c.pdf']) emit('document-filed', { id: 'giro', name });
		await settle();
		expect(status()).toHaveTextContent('3 neue Dokumente');
		emit('run-done', { ...NONE, ok: 1, filed: 4 });
		await settle();
		// The run's own count is the engine's.
		expect(status()).toHaveTextContent('4 neue Dokumente');
		expect(status()).toHaveAttribute('role', 'status');
		// After the run, more filed documents leave the sum alone.
		emit('document-filed', { id: 'giro', name: 'd.pdf' });
		await settle();
		expect(status()).toHaveTextContent('4 neue Dokumente');

		// A later run that files none says so; the card keeps what the user has not seen.
		await fireEvent.click(screen.getByRole('tab', { name: 'Konten' }));
		await fireEvent.click(
			within(screen.getByText('Giro').closest('.card') as HTMLElement).getByRole('button', {
				name: 'Giro holen'
			})
		);
		await settle();
		emit('run-done', { ...NONE, ok: 1 });
		await settle();
		expect(status()).toHaveTextContent('Keine neuen Dokumente');
		await fireEvent.click(screen.getByRole('tab', { name: 'Konten' }));
		expect(screen.getByRole('button', { name: /Giro: 5 neue Dokumente/ })).toBeInTheDocument();
	});
});
