import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import AccountModal from '$lib/editor/AccountModal.svelte';
import { folderInUse } from '$lib/editor/folderUse';
import { fake, reset, sent, settle } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

const record = {
	id: 'dkb-giro',
	label: 'DKB Girokonto',
	source: 'dkb',
	folder: 'DKB',
	disabled: false,
	hasCredentials: true
};

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.input(field(label), { target: { value } });
const submit = () => fireEvent.submit(document.querySelector('form')!);
const edits = () => sent().filter((c) => !['listDocuments', 'sources'].includes(c.method));

let documentsInFolder: number;
beforeEach(() => {
	reset();
	documentsInFolder = 3;
	fake.answer = (method) =>
		method === 'listDocuments'
			? { folder: '/d/DKB', documents: [], total: documentsInFolder, missing: [] }
			: null;
});

describe('a folder another account files into', () => {
	it.each([
		['no other account there', 'DKB', [{ id: 'x', folder: 'OVH' }], null],
		[
			'another account: its label, and the first free folder of the name',
			' DKB/ ',
			[
				{ id: 'a', label: 'DKB Girokonto', folder: 'DKB' },
				{ id: 'b', folder: 'DKB-2' }
			],
			{ folder: 'DKB', user: 'DKB Girokonto', free: 'DKB-3' }
		],
		[
			'an account without a folder files into one named by its ID',
			'dkb-tagesgeld',
			[{ id: 'dkb-tagesgeld', label: '' }],
			{ folder: 'dkb-tagesgeld', user: 'dkb-tagesgeld', free: 'dkb-tagesgeld-2' }
		],
		[
			'a numbered folder proposes the next number of its name',
			'DKB-2',
			[{ id: 'b', label: 'Zwei', folder: 'DKB-2' }],
			{ folder: 'DKB-2', user: 'Zwei', free: 'DKB-3' }
		],
		['the account itself does not count', 'DKB', [{ id: 'self', folder: 'DKB' }], null],
		['an empty folder', '  ', [{ id: 'a', folder: 'DKB' }], null]
	])('%s', (_, folder, accounts, expected) => {
		expect(folderInUse(folder, accounts, 'self')).toEqual(expected);
	});

	it('is said below the folder field, with the free folder to take instead; saving anyway is allowed', async () => {
		const others = [{ ...record }];
		render(AccountModal, { props: { accounts: others, onSaved: vi.fn() } });
		const note = () => document.querySelector('.folder-note');
		expect(note()).toHaveTextContent('Der Ordner „DKB" wird schon von „DKB Girokonto" benutzt.');
		expect(field('Ziel-Unterordner')).toHaveAccessibleDescription(
			'Der Ordner „DKB" wird schon von „DKB Girokonto" benutzt.'
		);
		await fireEvent.click(screen.getByRole('button', { name: '„DKB-2" verwenden' }));
		expect(field('Ziel-Unterordner').value).toBe('DKB-2');
		expect(note()).toBeNull();

		await type('Ziel-Unterordner', 'DKB');
		await type('Account-ID', 'dkb-zwei');
		await type('Login / Benutzername / E-Mail', 'u');
		await type('Login-Passwort / PIN', 'p');
		await submit();
		await settle();
		expect(edits().map((c) => c.method)).toEqual(['addAccount']);
		expect((edits()[0].params as { account: { folder: string } }).account.folder).toBe('DKB');
	});

	it("comes after the note on another source's default, whose proposal it may then be about", async () => {
		const accounts = [
			{ ...record },
			{ id: 'ovh-server', label: 'OVH Server', source: 'ovh', folder: 'OVH' }
		];
		render(AccountModal, { props: { accounts } });
		const note = () => document.querySelector('.folder-note p')?.textContent;
		await fireEvent.change(screen.getByLabelText('Quelle'), { target: { value: 'ovh' } });
		expect(note()).toBe('„DKB" ist der Standardordner von DKB.');
		await fireEvent.click(screen.getByRole('button', { name: '„OVH" verwenden' }));
		expect(note()).toBe('Der Ordner „OVH" wird schon von „OVH Server" benutzt.');
		expect(screen.getByRole('button', { name: '„OVH-2" verwenden' })).toBeInTheDocument();
	});
});

describe('a changed folder asks whether its documents go along', () => {
	function openEdit() {
		const onSaved = vi.fn();
		render(AccountModal, { props: { mode: 'edit', account: record, onSaved } });
		return onSaved;
	}
	const question = () => screen.queryByRole('alertdialog');

	it.each([
		['Verschieben', true],
		['Dort lassen', false]
	])(
		'"%s" sends the folder change with moveDocuments %s, after the rename',
		async (answer, move) => {
			const onSaved = openEdit();
			await type('Account-ID', 'dkb-main');
			await type('Ziel-Unterordner', 'Banken/DKB');
			await submit();
			await settle();
			// Asked before anything is saved, about the folder the documents are in.
			expect(edits()).toEqual([]);
			expect(sent('listDocuments')).toEqual([
				{ method: 'listDocuments', params: { id: 'dkb-giro', limit: 1 } }
			]);
			expect(question()).toHaveAccessibleName('3 Dokumente liegen in „DKB". Mitverschieben?');
			// "Verschieben" is the default.
			expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Verschieben' }));
			await fireEvent.click(screen.getByRole('button', { name: answer }));
			await settle();
			expect(question()).toBeNull();
			expect(edits()).toEqual([
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'dkb-main' } },
				{
					method: 'setAccountOption',
					params: { id: 'dkb-main', field: 'folder', value: 'Banken/DKB', moveDocuments: move }
				}
			]);
			expect(onSaved).toHaveBeenCalledWith('dkb-main');
		}
	);

	it('Escape answers neither: nothing is saved and the folder field has focus again', async () => {
		const onSaved = openEdit();
		await type('Label', 'Neu');
		await type('Ziel-Unterordner', 'Neu');
		await submit();
		await settle();
		await fireEvent.keyDown(window, { key: 'Escape' });
		await settle();
		expect(question()).toBeNull();
		// The editor stays open and editable.
		expect(screen.getByRole('dialog')).toBeInTheDocument();
		expect(edits()).toEqual([]);
		expect(onSaved).not.toHaveBeenCalled();
		expect(document.activeElement).toBe(field('Ziel-Unterordner'));
		expect(field('Ziel-Unterordner')).toBeEnabled();
	});

	it('says one document in the singular, and asks nothing when the folder is empty or unknown', async () => {
		documentsInFolder = 1;
		openEdit();
		await type('Ziel-Unterordner', 'Neu');
		await submit();
		await settle();
		expect(question()).toHaveAccessibleName('1 Dokument liegt in „DKB". Mitverschieben?');
		await fireEvent.click(screen.getByRole('button', { name: 'Verschieben' }));
		await settle();
		document.body.innerHTML = '';
		reset();

		for (const answer of [0, 'Konto "dkb-giro" nicht gefunden.']) {
			fake.answer = (method) => {
				if (method !== 'listDocuments') return null;
				if (typeof answer === 'string') throw answer;
				return { folder: '/d/DKB', documents: [], total: answer, missing: [] };
			};
			const onSaved = openEdit();
			await type('Ziel-Unterordner', 'Neu');
			await submit();
			await settle();
			expect(question()).toBeNull();
			expect(edits()).toEqual([
				{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'folder', value: 'Neu' } }
			]);
			expect(onSaved).toHaveBeenCalled();
			document.body.innerHTML = '';
			reset();
		}
	});
});
