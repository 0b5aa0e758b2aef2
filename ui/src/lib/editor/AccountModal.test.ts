import { fireEvent, render, screen } from '@testing-library/svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import AccountModal from '$lib/editor/AccountModal.svelte';
import { engineSources, parseSources } from '$lib/sources.svelte';
import { sourceList } from '$engine/providers/index.mjs';
import { fake, reset, sent, settle } from '$fakes/fakeBridge';
import { fakeEngine } from '$fakes/fakeEngine';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

const record = {
	id: 'dkb-giro',
	label: 'Giro',
	source: 'dkb',
	folder: 'DKB',
	disabled: false,
	hasCredentials: true
};

function open(props: Record<string, unknown> = {}) {
	const onClose = vi.fn();
	const onSaved = vi.fn();
	const view = render(AccountModal, { props: { onClose, onSaved, ...props } });
	return { onClose, onSaved, view };
}

const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.input(field(label), { target: { value } });
const choose = (source: string) =>
	fireEvent.change(screen.getByLabelText('Quelle'), { target: { value: source } });
const submit = () => fireEvent.submit(document.querySelector('form')!);
const errorText = () => document.querySelector('.error')?.textContent ?? null;

const user = 'Login / Benutzername / E-Mail';
const pass = 'Login-Passwort / PIN';

beforeEach(() => {
	reset();
	fake.answer = () => null;
});

describe('new account', () => {
	it('starts with dkb, its default folder and the two default credential fields', () => {
		open();
		expect(screen.getByRole('dialog')).toHaveAttribute('aria-modal', 'true');
		expect(screen.getByRole('heading', { name: 'Neues Konto' })).toBeInTheDocument();
		const select = screen.getByLabelText('Quelle') as HTMLSelectElement;
		expect(select.value).toBe('dkb');
		expect(select.selectedOptions[0].textContent).toBe('\u{1F3E6} DKB');
		expect(field('Ziel-Unterordner').value).toBe('DKB');
		expect(field(user)).toBeRequired();
		expect(field(pass)).toHaveAttribute('type', 'password');
		expect(field('Account-ID')).toBeRequired();
		expect(field('Ziel-Unterordner')).toBeRequired();
		expect(screen.queryByLabelText('Credentials neu setzen')).toBeNull();
		expect(screen.getByRole('button', { name: 'Konto anlegen' })).toBeInTheDocument();
	});

	const creds = { username: 'anna', password: ' pw ' };
	it.each([
		{
			name: 'trims the ID and uses it as label when the label is empty',
			input: { id: '  dkb-giro  ' },
			sends: { id: 'dkb-giro', label: 'dkb-giro', source: 'dkb', folder: 'DKB', credentials: creds }
		},
		{
			name: 'sends a label of blanks as an empty label',
			input: { id: 'a', label: '   ' },
			sends: { id: 'a', label: '', source: 'dkb', folder: 'DKB', credentials: creds }
		},
		{
			name: 'falls back to the default folder for a folder of blanks',
			input: { id: 'a', label: ' Mein Konto ', folder: '   ' },
			sends: { id: 'a', label: 'Mein Konto', source: 'dkb', folder: 'DKB', credentials: creds }
		},
		{
			name: 'keeps a typed folder when the source changes',
			input: { id: 'n', source: 'n26' },
			sends: { id: 'n', label: 'n', source: 'n26', folder: 'DKB', credentials: creds }
		},
		{
			name: 'refuses an ID of blanks',
			input: { id: '   ' },
			error: 'Error: Account-ID darf nicht leer sein.'
		},
		{
			name: 'asks for the three provider fields for ovh and refuses an empty one',
			input: { id: 'o', source: 'ovh', ovh: { appKey: 'k', appSecret: 's' } },
			error: 'Error: Feld "OVH Consumer Key" fehlt.'
		},
		{
			name: 'sends only the fields of the source chosen last',
			input: { id: 'o', source: 'ovh', ovh: { appKey: 'k', appSecret: 's', consumerKey: 'c' } },
			sends: {
				id: 'o',
				label: 'o',
				source: 'ovh',
				folder: 'DKB',
				credentials: { appKey: 'k', appSecret: 's', consumerKey: 'c' }
			}
		},
		{
			name: 'refuses a missing password',
			input: { id: 'a', password: '' },
			error: `Error: Feld "${pass}" fehlt.`
		}
	])('$name', async ({ input, sends, error }) => {
		const { onSaved } = open();
		type(user, creds.username);
		type(pass, 'password' in input ? (input.password as string) : creds.password);
		if (input.source) await choose(input.source);
		const labels: Record<string, string> = {
			appKey: 'OVH Application Key',
			appSecret: 'OVH Application Secret',
			consumerKey: 'OVH Consumer Key'
		};
		for (const [key, value] of Object.entries(input.ovh ?? {})) type(labels[key], value);
		type('Account-ID', input.id);
		if (input.label !== undefined) type('Label', input.label);
		if (input.folder !== undefined) type('Ziel-Unterordner', input.folder);
		await submit();
		await settle();
		if (sends) {
			expect(sent()).toEqual([{ method: 'addAccount', params: { account: sends } }]);
			expect(onSaved).toHaveBeenCalledOnce();
			expect(errorText()).toBeNull();
		} else {
			expect(sent()).toEqual([]);
			expect(onSaved).not.toHaveBeenCalled();
			expect(errorText()).toBe(error);
		}
	});

	it('puts the default folder of the current source back when the folder is emptied', async () => {
		open();
		await choose('n26');
		expect(field('Ziel-Unterordner').value).toBe('DKB');
		await type('Ziel-Unterordner', '');
		expect(field('Ziel-Unterordner').value).toBe('N26');
	});

	it('keeps typed credentials by key when the source changes and back', async () => {
		open();
		await type(user, 'anna');
		await type(pass, 'geheim');
		await choose('ovh');
		expect(screen.queryByLabelText(user)).toBeNull();
		expect(field('OVH Application Key').value).toBe('');
		await choose('ing');
		expect(field(user).value).toBe('anna');
		expect(field(pass).value).toBe('geheim');
	});

	it('shows an engine failure unchanged and keeps the entries', async () => {
		fake.answer = () => Promise.reject('Konto "a" existiert bereits.');
		const { onSaved } = open();
		await type('Account-ID', 'a');
		await type(user, 'u');
		await type(pass, 'p');
		await submit();
		await settle();
		expect(errorText()).toBe('Konto "a" existiert bereits.');
		expect(field('Account-ID').value).toBe('a');
		expect(onSaved).not.toHaveBeenCalled();
	});
});

describe('editing', () => {
	it('shows the record with a fixed source and no credential fields until the box is ticked', async () => {
		open({ mode: 'edit', account: record });
		expect(screen.getByRole('heading', { name: 'Konto bearbeiten: dkb-giro' })).toBeInTheDocument();
		expect(screen.getByLabelText('Quelle')).toBeDisabled();
		expect(screen.getByText('Quelle ist nach dem Anlegen festgelegt.')).toBeInTheDocument();
		expect(screen.queryByText('Zugangsdaten')).toBeNull();
		expect(screen.getByRole('button', { name: 'Speichern' })).toBeInTheDocument();
		await fireEvent.click(screen.getByLabelText('Credentials neu setzen'));
		expect(field(user)).toBeRequired();
	});

	it.each([' dkb-giro', '', 'dkb-neu'])('notes a pending rename for the ID text %j', async (id) => {
		open({ mode: 'edit', account: record });
		expect(screen.queryByText(/wird umbenannt/)).toBeNull();
		await type('Account-ID', id);
		expect(screen.getByText('→ wird umbenannt von "dkb-giro".')).toBeInTheDocument();
		expect(field('Account-ID')).toHaveAccessibleDescription('→ wird umbenannt von "dkb-giro".');
	});

	it('ties the source note and the provider hints to their fields', async () => {
		open({ mode: 'edit', account: { ...record, source: 'ovh' } });
		expect(field('Quelle')).toHaveAccessibleDescription('Quelle ist nach dem Anlegen festgelegt.');
		await fireEvent.click(screen.getByLabelText('Credentials neu setzen'));
		expect(field('OVH Application Key')).toHaveAccessibleDescription(/^Token Manager: /);
		expect(field('OVH Consumer Key')).toHaveAccessibleDescription(/^Aus Token Manager/);
		expect(field('OVH Application Secret')).not.toHaveAttribute('aria-describedby');
	});

	it('starts with an empty folder for a record without one', () => {
		open({ mode: 'edit', account: { id: 'x', source: 'dkb' } });
		expect(field('Ziel-Unterordner').value).toBe('');
		expect(field('Label').value).toBe('');
	});

	it('calls an empty required field invalid only once a save was refused or failed', async () => {
		open({ mode: 'edit', account: { id: 'x', source: 'dkb' } });
		const folder = field('Ziel-Unterordner');
		// The web view's own validity would otherwise make it "invalid" on arrival.
		expect(folder.getAttribute('aria-invalid')).toBe('false');
		expect(document.querySelector('form')!.checkValidity()).toBe(false);
		// checkValidity() fired "invalid" as a refused submission does: now it is invalid.
		await settle();
		expect(folder.getAttribute('aria-invalid')).toBe('true');
		expect(field('Account-ID').getAttribute('aria-invalid')).toBe('false');
		type('Ziel-Unterordner', 'X');
		await settle();
		expect(folder.getAttribute('aria-invalid')).toBe('false');
	});

	it('marks no filled field invalid after a failure that is about none of them', async () => {
		fake.answer = (method) =>
			method === 'setAccountOption' ? Promise.reject('Speicher voll') : null;
		open({ mode: 'edit', account: record });
		expect(field('Label').getAttribute('aria-invalid')).toBe('false');
		type('Label', 'Neu');
		await submit();
		await settle();
		expect(errorText()).toBe('Speicher voll');
		expect(document.querySelectorAll('[aria-invalid="true"]')).toHaveLength(0);
	});

	it('selects no source for a key outside the catalogue and asks for the default fields', async () => {
		open({ mode: 'edit', account: { ...record, source: 'xyz' } });
		expect((screen.getByLabelText('Quelle') as HTMLSelectElement).selectedIndex).toBe(-1);
		await fireEvent.click(screen.getByLabelText('Credentials neu setzen'));
		expect(field(user)).toBeInTheDocument();
		expect(field(pass)).toBeInTheDocument();
	});

	const missingPass = `Error: Feld "${pass}" fehlt (oder Häkchen "Credentials neu setzen" entfernen).`;
	it.each([
		{ name: 'no change makes no call', input: {}, calls: [], saved: true },
		{
			name: 'a changed label makes one call',
			input: { label: ' Neu ' },
			calls: [
				{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'label', value: 'Neu' } }
			],
			saved: true
		},
		{
			name: 'an emptied label is sent empty and a blank ID renames nothing',
			input: { id: '  ', label: '' },
			calls: [
				{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'label', value: '' } }
			],
			saved: true
		},
		{
			name: 'a rename comes first and the folder goes to the new ID',
			input: { id: ' dkb-main ', folder: 'Giro/' },
			calls: [
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'dkb-main' } },
				{ method: 'setAccountOption', params: { id: 'dkb-main', field: 'folder', value: 'Giro/' } }
			],
			saved: true
		},
		{
			name: 'new credentials go last, to the current ID',
			input: { id: 'neu', creds: { username: 'u', password: ' p ' } },
			calls: [
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'neu' } },
				{
					method: 'setCredentials',
					params: { id: 'neu', credentials: { username: 'u', password: ' p ' } }
				}
			],
			saved: true
		},
		{
			name: 'an empty credential field is found only after the other changes were sent',
			input: { label: 'L', creds: { username: 'u' } },
			calls: [
				{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'label', value: 'L' } }
			],
			error: missingPass
		},
		{
			name: 'the first failure ends the save, and the engine is asked what it was about',
			input: { id: 'taken', label: 'L' },
			fail: 'renameAccount',
			calls: [
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'taken' } },
				{
					method: 'checkAccountChange',
					params: { method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'taken' } }
				}
			],
			error: 'ID "taken" ist vergeben.'
		}
	] as {
		name: string;
		input: { id?: string; label?: string; folder?: string; creds?: Record<string, string> };
		fail?: string;
		calls: unknown[];
		saved?: boolean;
		error?: string;
	}[])('$name', async ({ input, fail, calls, saved, error }) => {
		fake.answer = (method) => (method === fail ? Promise.reject('ID "taken" ist vergeben.') : null);
		const { onSaved } = open({ mode: 'edit', account: record });
		if (input.id !== undefined) await type('Account-ID', input.id);
		if (input.label !== undefined) await type('Label', input.label);
		if (input.folder !== undefined) await type('Ziel-Unterordner', input.folder);
		if (input.creds) {
			await fireEvent.click(screen.getByLabelText('Credentials neu setzen'));
			if (input.creds.username) await type(user, input.creds.username);
			if (input.creds.password) await type(pass, input.creds.password);
		}
		await submit();
		await settle();
		// A folder change first asks how many documents the old folder holds
		// (MoveQuestion): a read, not one of the edit's changes.
		expect(sent().filter((c) => c.method !== 'listDocuments')).toEqual(calls);
		expect(onSaved).toHaveBeenCalledTimes(saved ? 1 : 0);
		expect(errorText()).toBe(error ?? null);
	});

	it('waits for each call before sending the next', async () => {
		fake.answer = null;
		const { onSaved } = open({ mode: 'edit', account: record });
		await type('Account-ID', 'neu');
		await type('Label', 'L');
		await submit();
		await settle();
		expect(sent().map((c) => c.method)).toEqual(['renameAccount']);
		fake.calls[0].resolve(null);
		await settle();
		expect(sent().map((c) => c.method)).toEqual(['renameAccount', 'setAccountOption']);
		expect(onSaved).not.toHaveBeenCalled();
		fake.calls[1].resolve(null);
		await settle();
		expect(onSaved).toHaveBeenCalledOnce();
	});
});

describe('against the engine', () => {
	const stored = { ...record, credentials: { username: 'alt', password: 'alt' } };
	const other = { id: 'dkb-tagesgeld', label: 'Tagesgeld', source: 'dkb', folder: 'DKB-TG' };
	const folderRefusal =
		'Ungültiger Ordner "../aus": nur Unterordner des Dokumentenordners sind erlaubt.';
	const writeFailure = 'Konfiguration konnte nicht gespeichert werden: Kein Platz auf dem Gerät';
	const missingPassword = `Error: Feld "${pass}" fehlt (oder Häkchen "Credentials neu setzen" entfernen).`;

	/** The engine's account calls so far, without the questions about a refusal. */
	const changes = () =>
		sent().filter(
			(c) => !['sources', 'checkAccountChange', 'listAccounts', 'listDocuments'].includes(c.method)
		);
	/** The captions of the fields marked invalid. */
	const invalidFields = () =>
		[...document.querySelectorAll<HTMLInputElement>('[aria-invalid="true"]')].map((e) =>
			e.labels?.[0]?.textContent?.trim()
		);

	interface Entries {
		id?: string;
		label?: string;
		folder?: string;
		creds?: Record<string, string>;
	}
	async function enter(e: Entries) {
		if (e.id !== undefined) await type('Account-ID', e.id);
		if (e.label !== undefined) await type('Label', e.label);
		if (e.folder !== undefined) await type('Ziel-Unterordner', e.folder);
		if (e.creds) {
			if (!screen.queryByLabelText(user))
				await fireEvent.click(screen.getByLabelText('Credentials neu setzen'));
			for (const [label, value] of Object.entries(e.creds)) await type(label, value);
		}
	}
	async function save() {
		fake.calls = [];
		await submit();
		await settle();
	}

	// A save the engine takes in part, then a second save after the user mended
	// what was refused: it goes on from the account as the engine now has it.
	it.each([
		{
			name: 'renamed, then the folder refused by the engine',
			first: { id: 'dkb-neu', folder: '../aus' },
			refused: folderRefusal,
			field: 'Ziel-Unterordner',
			then: { folder: 'Giro' },
			second: [
				{ method: 'setAccountOption', params: { id: 'dkb-neu', field: 'folder', value: 'Giro' } }
			],
			ends: { id: 'dkb-neu', label: 'Giro', folder: 'Giro' }
		},
		{
			name: 'renamed, then the label not written',
			first: { id: 'dkb-neu', label: 'Neu' },
			fail: ['setAccountOption', writeFailure],
			refused: writeFailure,
			field: null,
			then: {},
			second: [
				{ method: 'setAccountOption', params: { id: 'dkb-neu', field: 'label', value: 'Neu' } }
			],
			ends: { id: 'dkb-neu', label: 'Neu', folder: 'DKB' }
		},
		{
			name: 'renamed, then a credential found missing',
			first: { id: 'dkb-neu', creds: { [user]: 'anna' } },
			refused: missingPassword,
			field: pass,
			then: { creds: { [pass]: 'geheim' } },
			second: [
				{
					method: 'setCredentials',
					params: { id: 'dkb-neu', credentials: { username: 'anna', password: 'geheim' } }
				}
			],
			ends: { id: 'dkb-neu', label: 'Giro', folder: 'DKB' },
			credentials: { username: 'anna', password: 'geheim' }
		},
		{
			name: 'renamed and relabelled, then the credentials not written',
			first: { id: 'dkb-neu', label: 'Neu', creds: { [user]: 'anna', [pass]: 'geheim' } },
			fail: ['setCredentials', writeFailure],
			refused: writeFailure,
			field: null,
			then: {},
			second: [
				{
					method: 'setCredentials',
					params: { id: 'dkb-neu', credentials: { username: 'anna', password: 'geheim' } }
				}
			],
			ends: { id: 'dkb-neu', label: 'Neu', folder: 'DKB' },
			credentials: { username: 'anna', password: 'geheim' }
		},
		{
			name: 'relabelled, then the folder refused; renamed on the second save',
			first: { label: 'Neu', folder: '../aus' },
			refused: folderRefusal,
			field: 'Ziel-Unterordner',
			then: { id: 'dkb-neu', folder: 'Giro' },
			second: [
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'dkb-neu' } },
				{ method: 'setAccountOption', params: { id: 'dkb-neu', field: 'folder', value: 'Giro' } }
			],
			ends: { id: 'dkb-neu', label: 'Neu', folder: 'Giro' }
		},
		{
			name: 'renamed, then the folder refused; renamed back on the second save',
			first: { id: 'dkb-neu', folder: '../aus' },
			refused: folderRefusal,
			field: 'Ziel-Unterordner',
			then: { id: 'dkb-giro', folder: 'Giro' },
			second: [
				{ method: 'renameAccount', params: { oldId: 'dkb-neu', newId: 'dkb-giro' } },
				{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'folder', value: 'Giro' } }
			],
			ends: { id: 'dkb-giro', label: 'Giro', folder: 'Giro' }
		},
		{
			name: 'the rename refused first, nothing done; a free ID then',
			first: { id: 'dkb-tagesgeld', label: 'Neu' },
			refused: 'Konto "dkb-tagesgeld" existiert bereits.',
			field: 'Account-ID',
			then: { id: 'dkb-neu' },
			second: [
				{ method: 'renameAccount', params: { oldId: 'dkb-giro', newId: 'dkb-neu' } },
				{ method: 'setAccountOption', params: { id: 'dkb-neu', field: 'label', value: 'Neu' } }
			],
			ends: { id: 'dkb-neu', label: 'Neu', folder: 'DKB' }
		}
	] as {
		name: string;
		first: Entries;
		fail?: [string, string];
		refused: string;
		field: string | null;
		then: Entries;
		second: unknown[];
		ends: { id: string; label: string; folder: string };
		credentials?: Record<string, string>;
	}[])('$name', async ({ first, fail, refused, field, then, second, ends, credentials }) => {
		const engine = fakeEngine([stored, other]);
		fake.answer = engine.answer;
		const onApplied = vi.fn();
		const { onSaved } = open({ mode: 'edit', account: record, onApplied });
		if (fail) engine.failNext(...fail);
		await enter(first);
		await save();
		expect(errorText()).toBe(refused);
		expect(invalidFields()).toEqual(field ? [field] : []);
		expect(onSaved).not.toHaveBeenCalled();
		// The dialog shows the account as the engine now has it.
		const now = engine.list().find((a) => a.id !== other.id)!;
		expect(screen.getByRole('heading').textContent).toBe(`Konto bearbeiten: ${now.id}`);
		expect(onApplied.mock.lastCall?.[0]?.id ?? record.id).toBe(now.id);

		await enter(then);
		await save();
		expect(errorText()).toBeNull();
		expect(changes()).toEqual(second);
		expect(onSaved).toHaveBeenCalledExactlyOnceWith(ends.id);
		expect(engine.list()).toEqual([
			{ ...ends, source: 'dkb', disabled: false, hasCredentials: true },
			{ ...other, disabled: false, hasCredentials: false }
		]);
		expect(engine.credentials(ends.id)).toEqual(credentials ?? stored.credentials);
	});

	it('puts the rename note against the ID the account now has', async () => {
		const engine = fakeEngine([stored]);
		fake.answer = engine.answer;
		open({ mode: 'edit', account: record });
		await enter({ id: 'dkb-neu', folder: '../aus' });
		await save();
		expect(screen.queryByText(/wird umbenannt/)).toBeNull();
		await type('Account-ID', 'dkb-x');
		expect(screen.getByText('→ wird umbenannt von "dkb-neu".')).toBeInTheDocument();
	});

	// The field a refusal is about is what the engine names for it; a text that
	// merely reads like a field's refusal marks nothing.
	it.each([
		{
			name: 'a new account with a taken ID',
			create: { id: 'dkb-giro' },
			refused: 'Konto "dkb-giro" existiert bereits.',
			field: 'Account-ID'
		},
		{
			name: 'a new account with a folder outside',
			create: { id: 'neu', folder: '../aus' },
			refused: folderRefusal,
			field: 'Ziel-Unterordner'
		},
		{
			name: 'a new account not written, in words like a taken ID',
			create: { id: 'neu' },
			fail: ['addAccount', 'Konto "neu" existiert bereits.'],
			refused: 'Konto "neu" existiert bereits.',
			field: null
		},
		{
			name: 'a folder not written',
			edit: { folder: 'Giro' },
			fail: ['setAccountOption', writeFailure],
			refused: writeFailure,
			field: null
		},
		{
			name: 'a rename of an account removed meanwhile',
			edit: { id: 'dkb-neu' },
			removed: true,
			refused: 'Konto "dkb-giro" nicht gefunden.',
			field: null
		}
	] as {
		name: string;
		create?: Entries;
		edit?: Entries;
		fail?: [string, string];
		removed?: boolean;
		refused: string;
		field: string | null;
	}[])('$name', async ({ create, edit, fail, removed, refused, field }) => {
		const engine = fakeEngine([stored]);
		fake.answer = engine.answer;
		if (create) {
			open();
			await enter({ ...create, creds: { [user]: 'u', [pass]: 'p' } });
		} else {
			open({ mode: 'edit', account: record });
			await enter(edit!);
		}
		if (removed) engine.answer('removeAccount', { id: record.id });
		if (fail) engine.failNext(...fail);
		await save();
		expect(errorText()).toBe(refused);
		expect(invalidFields()).toEqual(field ? [field] : []);
		const focused = field ? document.querySelector('[aria-invalid="true"]') : null;
		if (focused) expect(document.activeElement).toBe(focused);
	});
});

describe("the options of the account's source", () => {
	const bankOptions = [
		{
			key: 'tanMethod',
			label: 'Freigabeverfahren',
			type: 'select',
			value: '',
			choices: [
				{ value: '', label: 'Automatisch (Freigabe in der App, wo möglich)' },
				{ value: '920:SO:iPhone 15', label: 'BestSign – SO:iPhone 15' },
				{ value: '920:SO:Pixel 8', label: 'BestSign – SO:Pixel 8' }
			],
			hint: 'Die Verfahren und Geräte hat die Bank bei der letzten Anmeldung genannt.'
		},
		{ key: 'fintsUrl', label: 'FinTS-Adresse', type: 'text', value: '' }
	];
	const stored = { ...record, credentials: { username: 'alt', password: 'alt' } };
	/** The calls that change the account. */
	const changes = () =>
		sent().filter(
			(c) => !['accountOptions', 'checkAccountChange', 'listDocuments'].includes(c.method)
		);

	beforeEach(() => {
		engineSources.answer = parseSources([{ key: 'dkb', real: true, options: true }]);
		const engine = fakeEngine([stored]);
		fake.answer = (method, params) =>
			method === 'accountOptions' ? bankOptions : engine.answer(method, params);
	});
	afterEach(() => {
		engineSources.answer = null;
	});

	it('are shown with their values and notes, and only a changed one is sent, after the folder', async () => {
		open({ mode: 'edit', account: record });
		await settle();
		expect(sent()).toEqual([{ method: 'accountOptions', params: { id: 'dkb-giro' } }]);
		const methods = screen.getByLabelText('Freigabeverfahren') as HTMLSelectElement;
		expect([...methods.options].map((o) => o.textContent)).toEqual(
			bankOptions[0].choices!.map((c) => c.label)
		);
		expect(methods.value).toBe('');
		expect(methods).toHaveAccessibleDescription(bankOptions[0].hint!);
		expect(field('FinTS-Adresse').value).toBe('');

		fake.calls = [];
		await submit();
		await settle();
		expect(changes()).toEqual([]);

		await fireEvent.change(methods, { target: { value: '920:SO:Pixel 8' } });
		await type('FinTS-Adresse', '  https://fints.example.de/neu ');
		await type('Ziel-Unterordner', 'Giro');
		fake.calls = [];
		await submit();
		await settle();
		expect(changes()).toEqual([
			{ method: 'setAccountOption', params: { id: 'dkb-giro', field: 'folder', value: 'Giro' } },
			{
				method: 'setAccountOption',
				params: { id: 'dkb-giro', field: 'tanMethod', value: '920:SO:Pixel 8' }
			},
			{
				method: 'setAccountOption',
				params: { id: 'dkb-giro', field: 'fintsUrl', value: 'https://fints.example.de/neu' }
			}
		]);
	});

	it('a refused address is shown at its field, and a second save sends only what is still to do', async () => {
		open({ mode: 'edit', account: record });
		await settle();
		await fireEvent.change(screen.getByLabelText('Freigabeverfahren'), {
			target: { value: '920:SO:iPhone 15' }
		});
		await type('FinTS-Adresse', 'http://fints.example.de/');
		fake.calls = [];
		await submit();
		await settle();
		expect(errorText()).toBe(
			'Die FinTS-Adresse muss eine https-Adresse sein (ohne Benutzername und Passwort).'
		);
		expect(field('FinTS-Adresse')).toHaveAttribute('aria-invalid', 'true');
		expect(document.activeElement).toBe(field('FinTS-Adresse'));

		await type('FinTS-Adresse', 'https://fints.example.de/');
		fake.calls = [];
		await submit();
		await settle();
		expect(changes()).toEqual([
			{
				method: 'setAccountOption',
				params: { id: 'dkb-giro', field: 'fintsUrl', value: 'https://fints.example.de/' }
			}
		]);
	});

	it('are not asked for where the engine offers none, nor for a new account', async () => {
		engineSources.answer = null;
		const { view } = open({ mode: 'edit', account: record });
		await settle();
		expect(screen.queryByLabelText('FinTS-Adresse')).toBeNull();
		view.unmount();
		engineSources.answer = parseSources([{ key: 'dkb', real: true, options: true }]);
		open();
		await settle();
		expect(sent().map((c) => c.method)).not.toContain('accountOptions');
		expect(screen.queryByLabelText('Freigabeverfahren')).toBeNull();
	});
});

describe('closing', () => {
	it.each([
		['Escape', () => fireEvent.keyDown(window, { key: 'Escape' })],
		['the backdrop', () => fireEvent.click(document.querySelector('.backdrop')!)],
		['×', () => fireEvent.click(screen.getByRole('button', { name: 'Schließen' }))],
		['Abbrechen', () => fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }))]
	])('closes by %s, but not while saving', async (_, act) => {
		const { onClose, onSaved } = open({ mode: 'edit', account: record });
		await fireEvent.click(screen.getByRole('dialog'));
		expect(onClose).not.toHaveBeenCalled();

		fake.answer = null;
		await type('Label', 'L');
		await submit();
		await settle();
		expect(screen.getByRole('button', { name: 'Speichere …' })).toBeDisabled();
		for (const control of document.querySelectorAll('input, select'))
			expect(control).toBeDisabled();
		expect(screen.getByRole('button', { name: 'Abbrechen' })).toBeDisabled();
		await act();
		expect(onClose).not.toHaveBeenCalled();

		fake.calls[0].resolve(null);
		await settle();
		expect(onSaved).toHaveBeenCalledOnce();
		await act();
		expect(onClose).toHaveBeenCalledOnce();
	});

	it('takes focus when it opens and gives it back when it closes', async () => {
		const opener = document.createElement('button');
		document.body.append(opener);
		opener.focus();
		const { view } = open();
		expect(screen.getByRole('dialog').contains(document.activeElement)).toBe(true);
		view.unmount();
		expect(document.activeElement).toBe(opener);
		opener.remove();
	});

	it('keeps Tab inside the dialog', async () => {
		open();
		const submitButton = screen.getByRole('button', { name: 'Konto anlegen' });
		submitButton.focus();
		await fireEvent.keyDown(submitButton, { key: 'Tab' });
		expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Schließen' }));
		await fireEvent.keyDown(document.activeElement!, { key: 'Tab', shiftKey: true });
		expect(document.activeElement).toBe(submitButton);
	});
});

describe('sources the engine offers beyond the catalogue', () => {
	// The engine's own description of the mailbox source.
	const described = async () => parseSources(await sourceList({}));
	const options = () =>
		Array.from((screen.getByLabelText('Quelle') as HTMLSelectElement).options).map(
			(o) => `${o.value}=${o.textContent}`
		);
	const eight = [
		'dkb=\u{1F3E6} DKB',
		'vw-bank=\u{1F3E6} VW Bank',
		'n26=\u{1F3E6} N26',
		'fyrst=\u{1F3E6} Fyrst',
		'ing=\u{1F3E6} ING',
		'gothaer=\u{1F6E1}\u{FE0F} Gothaer',
		'ovh=\u{1F310} OVH',
		'amazon=\u{1F4E6} Amazon'
	];

	afterEach(() => {
		engineSources.answer = null;
	});

	it('without any, the choice is exactly the eight', () => {
		engineSources.answer = parseSources([{ key: 'ovh', real: true }]);
		open();
		expect(options()).toEqual(eight);
	});

	it('follow the eight; one is created with its own fields, start values and default folder', async () => {
		engineSources.answer = await described();
		const { onSaved } = open();
		expect(options()).toEqual([
			...eight,
			'fints=\u{1F3E6} Andere Bank (FinTS)',
			'imap=\u{1F4E7} E-Mail-Postfach (IMAP)'
		]);
		await choose('imap');
		await type('Ziel-Unterordner', '');
		expect(field('Ziel-Unterordner').value).toBe('E-Mail');
		expect(field('Port').value).toBe('993');
		const rules = field('Regeln');
		expect(rules.tagName).toBe('TEXTAREA');
		expect(rules).toBeRequired();
		expect(rules).toHaveAccessibleDescription(/^Eine Regel pro Zeile: /);
		expect(field('Ordner').value).toBe('INBOX');
		expect(field('Passwort')).toHaveAttribute('type', 'password');
		await type('Account-ID', 'post');
		await type('IMAP-Server', 'imap.example.de');
		await type('Benutzername', 'anna@example.de');
		await type('Passwort', 'geheim');
		await type('Regeln', 'rechnung@telekom.de\nBetreff: Rechnung');
		await submit();
		await settle();
		expect(sent()).toEqual([
			{
				method: 'addAccount',
				params: {
					account: {
						id: 'post',
						label: 'post',
						source: 'imap',
						folder: 'E-Mail',
						credentials: {
							server: 'imap.example.de',
							port: '993',
							username: 'anna@example.de',
							password: 'geheim',
							mailbox: 'INBOX',
							rules: 'rechnung@telekom.de\nBetreff: Rechnung'
						}
					}
				}
			}
		]);
		expect(onSaved).toHaveBeenCalledOnce();
	});

	it("a simulated source's note is the engine's reason", async () => {
		engineSources.answer = parseSources([
			{ key: 'n26', real: false, reason: 'N26 bietet keine offene Schnittstelle.' }
		]);
		open();
		await choose('n26');
		expect(field('Quelle')).toHaveAccessibleDescription(
			'N26 bietet keine offene Schnittstelle. Läufe werden nur simuliert und legen keine Dokumente ab.'
		);
	});
});

describe('a bank by its bank code or IBAN', () => {
	// The engine's pause before it asks, and the answer.
	const lookedUp = async () => {
		await new Promise((r) => setTimeout(r, 300));
		await settle();
	};
	const bankNote = () => document.querySelector('.bank-note')?.textContent?.trim() ?? null;
	let engine: ReturnType<typeof fakeEngine>;

	beforeEach(async () => {
		engineSources.answer = parseSources(await sourceList({}));
		engine = fakeEngine();
		fake.answer = engine.answer;
	});
	afterEach(() => {
		engineSources.answer = null;
	});

	it("shows the bank's name as soon as the code is known; label and folder take its short name", async () => {
		const { onSaved } = open();
		await choose('fints');
		expect(field('PIN')).toHaveAttribute('type', 'password');
		await type('Bankleitzahl oder IBAN', 'DE90 7605 0101 4711 0078 90');
		await lookedUp();
		expect(bankNote()).toBe('\u{1F3E6} Sparkasse Nürnberg');
		expect(field('Bankleitzahl oder IBAN')).toHaveAccessibleDescription(/Sparkasse Nürnberg$/);
		expect(fake.announced).toContain('Sparkasse Nürnberg');
		expect(field('Label').value).toBe('Sparkasse Nürnberg');
		expect(field('Ziel-Unterordner').value).toBe('Sparkasse Nürnberg');
		// Another bank replaces both while the user has typed neither.
		await type('Bankleitzahl oder IBAN', '76069559');
		await lookedUp();
		expect(field('Label').value).toBe('Raiffeisenbank Uffenheim-Neustadt');
		await type('Label', 'Meine VR-Bank');
		await type('Bankleitzahl oder IBAN', 'DE90760501014711007890');
		await lookedUp();
		expect(field('Label').value).toBe('Meine VR-Bank');
		expect(field('Ziel-Unterordner').value).toBe('Sparkasse Nürnberg');

		await type('Account-ID', 'spk');
		await type('Anmeldename', 'kunde1');
		await type('PIN', '12345');
		await submit();
		await settle();
		expect(sent().filter((c) => c.method === 'addAccount')).toEqual([
			{
				method: 'addAccount',
				params: {
					account: {
						id: 'spk',
						label: 'Meine VR-Bank',
						source: 'fints',
						folder: 'Sparkasse Nürnberg',
						credentials: {
							bankCode: 'DE90760501014711007890',
							username: 'kunde1',
							password: '12345'
						}
					}
				}
			}
		]);
		expect(onSaved).toHaveBeenCalledWith('spk');
	});

	it.each([
		['37040044', /^Commerzbank \(BLZ 37040044\) bietet keinen Zugang über FinTS/],
		['DE90760501014711007891', /^Die Prüfziffern der IBAN stimmen nicht/],
		['1234', /^Bitte eine Bankleitzahl \(8 Ziffern\) oder eine deutsche IBAN eingeben\.$/]
	])('refuses %s in clear German at the field and saves nothing', async (code, text) => {
		const { onSaved } = open();
		await choose('fints');
		await type('Account-ID', 'bank');
		await type('Bankleitzahl oder IBAN', code);
		await type('Anmeldename', 'kunde1');
		await type('PIN', '12345');
		await lookedUp();
		expect(bankNote()).toMatch(text);
		// No bank, no name: the folder stays as it was.
		expect(field('Ziel-Unterordner').value).toBe('DKB');
		await submit();
		await settle();
		expect(errorText()).toMatch(text);
		expect(field('Bankleitzahl oder IBAN')).toHaveAttribute('aria-invalid', 'true');
		expect(document.activeElement).toBe(field('Bankleitzahl oder IBAN'));
		expect(sent().map((c) => c.method)).not.toContain('addAccount');
		expect(onSaved).not.toHaveBeenCalled();
	});

	it('asks nothing for the other sources, and an engine without "bankInfo" refuses nothing', async () => {
		open();
		await type('Account-ID', 'dkb');
		await type(user, 'anna');
		await type(pass, 'pw');
		await lookedUp();
		expect(sent().map((c) => c.method)).not.toContain('bankInfo');
		fake.answer = (method, params) => {
			if (method === 'bankInfo') throw 'Unbekannte Methode: bankInfo';
			return engine.answer(method, params);
		};
		await choose('fints');
		await type('Bankleitzahl oder IBAN', '76050101');
		await lookedUp();
		expect(bankNote()).toBeNull();
	});
});

describe('the accounts of a bank login', () => {
	const giro = {
		key: 'DE81760695591234567890',
		iban: 'DE81760695591234567890',
		accountNumber: '1234567890',
		product: 'Girokonto'
	};
	const tagesgeld = {
		key: 'DE50760695597654321000',
		iban: 'DE50760695597654321000',
		accountNumber: '7654321000',
		product: 'Tagesgeld'
	};
	const bank = { ...record, id: 'vb', source: 'fints', folder: 'VB' };
	const view = (value: string, accounts: object[]) => [
		{
			key: 'accounts',
			label: 'Konten dieses Zugangs',
			type: 'accounts',
			value,
			accounts,
			hint: 'Die Konten hat die Bank bei der letzten Anmeldung genannt.'
		}
	];
	const optionChanges = () => sent().filter((c) => c.method === 'setAccountOption');

	function answering(options: object[]) {
		engineSources.answer = parseSources([{ key: 'fints', real: true, options: true }]);
		const engine = fakeEngine([
			{ ...bank, credentials: { bankCode: '76069559', username: 'u', password: 'p' } }
		]);
		fake.answer = (method, params) =>
			method === 'accountOptions' ? options : engine.answer(method, params);
	}
	afterEach(() => {
		engineSources.answer = null;
	});

	it('lists each with a box and its subfolder; new ones are marked, and saving the dialog takes the choice', async () => {
		answering(
			view('{}', [
				{ ...giro, file: true, folder: 'Girokonto-7890', isNew: true },
				{ ...tagesgeld, file: true, folder: 'Tagesgeld-1000', isNew: true }
			])
		);
		open({ mode: 'edit', account: bank });
		await settle();
		const group = screen.getByRole('group', { name: 'Konten dieses Zugangs' });
		expect(group).toHaveAccessibleDescription(/bei der letzten Anmeldung genannt/);
		const box = screen.getByRole('checkbox', { name: 'Girokonto …7890 neu' });
		expect(box).toBeChecked();
		expect(box).toHaveAccessibleDescription('DE81 7606 9559 1234 5678 90');
		expect(field('Unterordner für Tagesgeld …1000').value).toBe('Tagesgeld-1000');

		await fireEvent.click(box);
		expect(field('Unterordner für Girokonto …7890')).toBeDisabled();
		await type('Unterordner für Tagesgeld …1000', ' Sparen ');
		await submit();
		await settle();
		expect(optionChanges()).toEqual([
			{
				method: 'setAccountOption',
				params: {
					id: 'vb',
					field: 'accounts',
					value: JSON.stringify({
						[giro.key]: { file: false, folder: 'Girokonto-7890' },
						[tagesgeld.key]: { file: true, folder: 'Sparen' }
					})
				}
			}
		]);
	});

	it('an unchanged choice without new accounts is not sent; one newly listed is, as shown', async () => {
		const chosen = JSON.stringify({ [giro.key]: { file: true, folder: '' } });
		answering(view(chosen, [{ ...giro, file: true, folder: '', isNew: false }]));
		const first = open({ mode: 'edit', account: bank });
		await settle();
		expect(field('Unterordner für Girokonto …7890')).toHaveAttribute(
			'placeholder',
			'(direkt im Ordner des Kontos)'
		);
		await submit();
		await settle();
		expect(optionChanges()).toEqual([]);
		first.view.unmount();

		reset();
		answering(
			view(chosen, [
				{ ...giro, file: true, folder: '', isNew: false },
				{ ...tagesgeld, file: true, folder: 'Tagesgeld-1000', isNew: true }
			])
		);
		open({ mode: 'edit', account: bank });
		await settle();
		expect(screen.getByRole('checkbox', { name: 'Tagesgeld …1000 neu' })).toBeChecked();
		expect(screen.getByRole('checkbox', { name: 'Girokonto …7890' })).toBeChecked();
		await submit();
		await settle();
		expect(optionChanges().map((c) => JSON.parse((c.params as { value: string }).value))).toEqual([
			{
				[giro.key]: { file: true, folder: '' },
				[tagesgeld.key]: { file: true, folder: 'Tagesgeld-1000' }
			}
		]);
	});

	it('a subfolder the engine refuses is shown at the choice', async () => {
		answering(view('{}', [{ ...giro, file: true, folder: 'Girokonto-7890', isNew: true }]));
		open({ mode: 'edit', account: bank });
		await settle();
		await type('Unterordner für Girokonto …7890', '../raus');
		await submit();
		await settle();
		expect(errorText()).toMatch(/^Ungültige Auswahl der Konten/);
		expect(field('Unterordner für Girokonto …7890')).toHaveAttribute('aria-invalid', 'true');
	});
});
