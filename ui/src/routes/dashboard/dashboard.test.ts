import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { get } from 'svelte/store';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { goto } from '$app/navigation';
import Dashboard from './+page.svelte';
import {
	emit,
	fake,
	logLines,
	pushLog,
	reset,
	sent,
	settle,
	settleAfterFrame,
	unlocked
} from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const giro = {
	id: 'giro',
	label: 'Giro',
	source: 'dkb',
	folder: 'DKB',
	disabled: false,
	hasCredentials: true
};
const off = { id: 'alt', label: 'Altes Konto', source: 'n26', disabled: true };
const server = { id: 'srv', label: 'Server', source: 'ovh', folder: 'OVH' };
const odd = { id: 'odd', label: 'Etwas', source: 'xyz', folder: 'X' };

let list: unknown[];
/** A run's summary with every count at none. */
const NONE = { ok: 0, error: 0, halted: 0, needsApproval: 0, cancelled: 0, simulated: 0, filed: 0 };

beforeEach(() => {
	// Locking empties what the session keeps about runs.
	unlocked.set(false);
	reset();
	vi.mocked(goto).mockClear();
	list = [giro, server, odd, off];
	fake.answer = (method) => (method === 'listAccounts' ? list : null);
});

async function enter() {
	const view = render(Dashboard);
	await settle();
	return view;
}

const button = (name: string | RegExp) => screen.getByRole('button', { name });
const card = (label: string) => screen.getByText(label).closest('.card') as HTMLElement;
const listCalls = () => sent('listAccounts').length;

async function menu(label: string, entry: string) {
	await fireEvent.click(within(card(label)).getByRole('button', { name: `Aktionen für ${label}` }));
	await fireEvent.click(within(card(label)).getByRole('menuitem', { name: entry }));
	// The entry's action follows once the move of focus to "⋮" is on screen.
	await settleAfterFrame();
}

describe('accounts tab', () => {
	it('says where the user arrived and how many accounts there are, once the list is loaded', async () => {
		await enter();
		expect(fake.announced).toEqual(['Übersicht, 4 Konten']);
		reset();
		fake.answer = (method) => (method === 'listAccounts' ? [giro] : null);
		await enter();
		expect(fake.announced).toEqual(['Übersicht, 1 Konto']);
	});

	it('groups cards in the order groups first occur, unknown sources under "Sonstige"', async () => {
		await enter();
		const sections = Array.from(document.querySelectorAll('section'));
		expect(sections.map((s) => s.querySelector('h2')!.textContent!.trim())).toEqual([
			'\u{1F3E6} Banken',
			'\u{1F310} Hosting',
			'\u{1F4C1} Sonstige'
		]);
		expect(Array.from(sections[0].querySelectorAll('.label')).map((l) => l.textContent)).toEqual([
			'Giro',
			'Altes Konto'
		]);
		expect(within(card('Etwas')).getByText('xyz')).toBeInTheDocument();
		expect(card('Altes Konto').querySelector('.meta')!.textContent).toMatch(/·\s*\/$/);
	});

	it("shows an account of a source the engine offers with the engine's label, icon and group; asks for the sources once", async () => {
		const post = { id: 'post', label: 'Post', source: 'imap', folder: 'E-Mail' };
		list = [giro, post, server, odd];
		fake.answer = (method) => {
			if (method === 'listAccounts') return list;
			if (method !== 'sources') return null;
			return [
				{ key: 'dkb', real: true },
				{ key: 'ovh', real: true },
				{
					key: 'imap',
					label: 'E-Mail-Postfach (IMAP)',
					icon: '\u{1F4E7}',
					group: 'E-Mail',
					real: true,
					defaultFolder: 'E-Mail',
					fields: []
				}
			];
		};
		await enter();
		const sections = Array.from(document.querySelectorAll('section'));
		expect(sections.map((s) => s.querySelector('h2')!.textContent!.trim())).toEqual([
			'\u{1F3E6} Banken',
			'\u{1F4C1} E-Mail',
			'\u{1F310} Hosting',
			'\u{1F4C1} Sonstige'
		]);
		expect(within(card('Post')).getByText('E-Mail-Postfach (IMAP)')).toBeInTheDocument();
		expect(card('Post').querySelector('.icon')!.textContent).toBe('\u{1F4E7}');
		// Real, so without the badge; the unknown source is simulated.
		expect(within(card('Post')).queryByText('simuliert')).toBeNull();
		expect(within(card('Etwas')).getByText('simuliert')).toBeInTheDocument();
		expect(sent('sources')).toHaveLength(1);
	});

	it('shows a disabled account greyed with a badge, no run and "Aktivieren"', async () => {
		await enter();
		const c = card('Altes Konto');
		expect(c).toHaveClass('disabled');
		expect(within(c).getByText('deaktiviert')).toBeInTheDocument();
		const run = within(c).getByRole('button', { name: 'Altes Konto holen' });
		expect(run).toBeDisabled();
		expect(run).toHaveAttribute('title', 'Konto ist deaktiviert');
		expect(within(card('Giro')).getByRole('button', { name: 'Giro holen' })).not.toHaveAttribute(
			'title'
		);
		await fireEvent.click(within(c).getByRole('button', { name: 'Aktionen für Altes Konto' }));
		expect(within(c).getByRole('menuitem', { name: 'Aktivieren' })).toBeInTheDocument();
	});

	it('shows the empty text for no accounts', async () => {
		list = [];
		await enter();
		expect(
			screen.getByText('Noch keine Konten — leg eines mit „+ Hinzufügen" an.')
		).toBeInTheDocument();
		expect(document.querySelector('section')).toBeNull();
	});

	it.each([
		['Deaktivieren', 'Giro', 'giro', 'true'],
		['Aktivieren', 'Altes Konto', 'alt', 'null']
	])('"%s" sends the text value and reloads', async (entry, label, id, value) => {
		await enter();
		await menu(label, entry);
		await settle();
		expect(sent('setAccountOption')).toEqual([
			{ method: 'setAccountOption', params: { id, field: 'disabled', value } }
		]);
		expect(listCalls()).toBe(2);
		expect(document.querySelector('.menu')).toBeNull();
	});

	it('keeps one menu open at a time and closes it on any other click', async () => {
		await enter();
		await fireEvent.click(within(card('Giro')).getByRole('button', { name: 'Aktionen für Giro' }));
		await fireEvent.click(
			within(card('Server')).getByRole('button', { name: 'Aktionen für Server' })
		);
		expect(document.querySelectorAll('.menu')).toHaveLength(1);
		expect(within(card('Server')).getByRole('menu')).toBeInTheDocument();
		await fireEvent.click(document.body);
		expect(document.querySelector('.menu')).toBeNull();
	});
});

describe('runs', () => {
	it.each(['reply first', 'run-done first'])('a single run ends with the %s', async (order) => {
		await enter();
		pushLog('INFO', 'alt');
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(within(card('Giro')).getByRole('button', { name: 'Giro holen' }));
		await settle();
		expect(sent('runAccount')).toEqual([{ method: 'runAccount', params: { id: 'giro' } }]);
		expect(screen.getByRole('tab', { name: 'Log (0)' })).toHaveAttribute('aria-selected', 'true');
		expect(get(logLines)).toEqual([]);

		await fireEvent.click(screen.getByRole('tab', { name: 'Konten' }));
		expect(card('Giro')).toHaveClass('running');
		expect(within(card('Giro')).getByRole('button', { name: 'Giro: Läuft …' })).toBeDisabled();
		expect(within(card('Server')).getByRole('button', { name: 'Server holen' })).toBeDisabled();
		expect(button('Alle holen')).toBeDisabled();
		expect(button('+ Hinzufügen')).toBeDisabled();
		expect(button('Abmelden')).toBeEnabled();

		const reply = fake.calls.find((c) => c.method === 'runAccount')!;
		if (order === 'reply first') reply.resolve(null);
		else emit('run-done');
		await settle();
		expect(card('Giro')).not.toHaveClass('running');
		expect(button('Alle holen')).toBeEnabled();
		expect(within(card('Giro')).getByRole('button', { name: 'Giro holen' })).toBeEnabled();
		if (order === 'reply first') emit('run-done');
		else reply.resolve(null);
		await settle();
		expect(button('Alle holen')).toBeEnabled();
	});

	it('a run of all ends at "run-done"; its late reply leaves a newer run alone', async () => {
		await enter();
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(button('Alle holen'));
		await settle();
		expect(sent('runAll')).toEqual([{ method: 'runAll', params: {} }]);
		expect(button('Läuft …')).toBeDisabled();
		emit('run-done');
		await settle();
		expect(button('Alle holen')).toBeEnabled();

		await fireEvent.click(button('Alle holen'));
		await settle();
		fake.calls.find((c) => c.method === 'runAll')!.resolve(null);
		await settle();
		expect(button('Läuft …')).toBeDisabled();
	});

	it('a failed run only ends the run', async () => {
		await enter();
		fake.answer = (m) => (m === 'listAccounts' ? list : Promise.reject('kaputt'));
		const log = vi.spyOn(console, 'error').mockImplementation(() => {});
		await fireEvent.click(button('Alle holen'));
		await settle();
		expect(log).toHaveBeenCalledWith('kaputt');
		expect(button('Alle holen')).toBeEnabled();
		expect(document.querySelector('.error')).toBeNull();
		log.mockRestore();
	});

	it('shows log lines with their level classes', async () => {
		await enter();
		await fireEvent.click(screen.getByRole('tab', { name: 'Log (0)' }));
		expect(
			screen.getByText('Noch keine Log-Zeilen. Starte einen Lauf mit „Alle holen" oder pro Konto.')
		).toBeInTheDocument();
		for (const level of ['ERROR', 'WARN', 'DEBUG', 'INFO', 'error']) pushLog(level, `m-${level}`);
		await settle();
		expect(screen.getByRole('tab', { name: 'Log (5)' })).toBeInTheDocument();
		const classes = Array.from(document.querySelectorAll('.log-line')).map((l) =>
			l.className.replace(/\s*svelte-\S+/g, '')
		);
		expect(classes).toEqual([
			'log-line lvl-err',
			'log-line lvl-warn',
			'log-line lvl-dbg',
			'log-line lvl-info',
			'log-line lvl-info'
		]);
	});
});

describe('events and leaving', () => {
	it('reloads on "account-done"; enter, leave, enter leaves one pair of subscriptions', async () => {
		(await enter()).unmount();
		await enter();
		expect(fake.subs.filter((s) => !s.ended).map((s) => s.name)).toEqual([
			'account-done',
			'run-done',
			'account-start',
			'document-filed',
			'disconnected'
		]);
		const before = listCalls();
		emit('account-done', { id: 'giro' });
		await settle();
		expect(listCalls()).toBe(before + 1);
	});

	it('"account-done" with the record updates that one card and lists nothing; the run\'s end lists once', async () => {
		await enter();
		const before = listCalls();
		const giroCard = card('Giro');
		const serverCard = card('Server');
		// Unchanged: nothing to do.
		emit('account-done', { id: 'giro', outcome: 'ok', filed: 0, account: giro });
		// Renamed elsewhere during the run: only its card shows it.
		emit('account-done', {
			id: 'srv',
			outcome: 'ok',
			filed: 0,
			account: { ...server, label: 'Server neu' }
		});
		await settle();
		expect(listCalls()).toBe(before);
		expect(card('Server neu')).toBe(serverCard);
		expect(card('Giro')).toBe(giroCard);
		// A record for another id, or an account the page does not list, reloads.
		emit('account-done', { id: 'giro', account: { ...server } });
		await settle();
		expect(listCalls()).toBe(before + 1);
		emit('account-done', { id: 'neu', account: { id: 'neu', label: 'Neu', source: 'dkb' } });
		await settle();
		expect(listCalls()).toBe(before + 2);
		emit('run-done', NONE);
		await settle();
		expect(listCalls()).toBe(before + 3);
	});

	it('ends a subscription that completes only after the page was left', async () => {
		fake.autoSubscribe = false;
		const view = await enter();
		expect(fake.subs.map((s) => s.name)).toEqual(['account-done']);
		view.unmount();
		fake.subs[0].complete();
		await settle();
		expect(fake.subs[0].ended).toBe(true);
		expect(fake.subs.filter((s) => !s.ended)).toEqual([]);
	});

	it('sends a locked engine back to the unlock page at entry', async () => {
		fake.answer = () => Promise.reject('Konfiguration ist gesperrt. Bitte zuerst entsperren.');
		await enter();
		expect(get(unlocked)).toBe(false);
		expect(goto).toHaveBeenCalledWith('/');
		expect(document.querySelector('.error')).toBeNull();
	});

	it('shows other reload failures and keeps the list', async () => {
		await enter();
		fake.answer = () => Promise.reject('Lesefehler');
		emit('account-done');
		await settle();
		expect(screen.getByRole('alert')).toHaveTextContent('Lesefehler');
		expect(card('Giro')).toBeInTheDocument();
	});

	it('"Abmelden" locks and returns to the unlock page; a failure changes nothing', async () => {
		await enter();
		fake.answer = () => Promise.reject('nein');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await fireEvent.click(button('Abmelden'));
		await settle();
		expect(goto).not.toHaveBeenCalled();
		expect(get(unlocked)).toBe(true);
		fake.answer = () => null;
		await fireEvent.click(button('Abmelden'));
		await settle();
		expect(sent('lock')).toEqual([
			{ method: 'lock', params: null },
			{ method: 'lock', params: null }
		]);
		expect(get(unlocked)).toBe(false);
		expect(goto).toHaveBeenCalledWith('/');
	});
});

describe('removal', () => {
	it('asks with the account id; a failure stays in the open dialog', async () => {
		await enter();
		await menu('Giro', 'Löschen');
		const dialog = screen.getByRole('dialog');
		expect(dialog).toHaveTextContent('Konto löschen?');
		expect(dialog).toHaveTextContent('giro wird aus der Konfiguration entfernt.');
		expect(
			within(dialog).getByText('Bereits heruntergeladene Dokumente bleiben unangetastet.').tagName
		).toBe('STRONG');
		fake.answer = (m) => (m === 'removeAccount' ? Promise.reject('Konto nicht gefunden') : list);
		await fireEvent.click(button('Endgültig löschen'));
		await settle();
		expect(sent('removeAccount')).toEqual([{ method: 'removeAccount', params: { id: 'giro' } }]);
		expect(screen.getByRole('alert')).toHaveTextContent('Konto nicht gefunden');
		expect(button('Endgültig löschen')).toBeEnabled();
		await fireEvent.click(button('Abbrechen'));
		expect(screen.queryByRole('dialog')).toBeNull();
	});

	it('closes by the backdrop during a removal, which still finishes and reloads', async () => {
		await enter();
		await menu('Giro', 'Löschen');
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(button('Endgültig löschen'));
		await settle();
		expect(button('Lösche …')).toBeDisabled();
		expect(button('Abbrechen')).toBeDisabled();
		await fireEvent.click(document.querySelector('.backdrop')!);
		expect(screen.queryByRole('dialog')).toBeNull();
		const before = listCalls();
		list = [server];
		fake.calls.find((c) => c.method === 'removeAccount')!.resolve(null);
		await settle();
		expect(listCalls()).toBe(before + 1);
		expect(screen.queryByText('Giro')).toBeNull();
	});
});

describe('editor', () => {
	it('opens for a card, closes, and reloads after a save', async () => {
		await enter();
		await fireEvent.click(button('+ Hinzufügen'));
		expect(screen.getByRole('heading', { name: 'Neues Konto' })).toBeInTheDocument();
		await fireEvent.click(button('Abbrechen'));
		expect(screen.queryByRole('dialog')).toBeNull();
		await menu('Giro', 'Bearbeiten');
		expect(screen.getByRole('heading', { name: 'Konto bearbeiten: giro' })).toBeInTheDocument();
		await fireEvent.input(screen.getByLabelText('Label'), { target: { value: 'Neu' } });
		await fireEvent.submit(document.querySelector('form')!);
		await settle();
		expect(sent('setAccountOption')).toEqual([
			{ method: 'setAccountOption', params: { id: 'giro', field: 'label', value: 'Neu' } }
		]);
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(listCalls()).toBe(2);
		expect(document.activeElement).toBe(
			within(card('Giro')).getByRole('button', { name: 'Aktionen für Giro' })
		);
	});
});

describe('keyboard and screen reader', () => {
	const kebab = (label: string) =>
		within(card(label)).getByRole('button', { name: `Aktionen für ${label}` });
	const focusedText = () => document.activeElement?.textContent?.trim();

	it('names every card button after its account and takes focus to the heading on arrival', async () => {
		await enter();
		expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1 }));
		const names = screen.getAllByRole('button').map((b) => b.getAttribute('aria-label'));
		expect(names).toContain('Giro holen');
		expect(names).toContain('Aktionen für Altes Konto');
		expect(new Set(names.filter(Boolean)).size).toBe(names.filter(Boolean).length);
	});

	it('offers the card\'s actions in its menu, the first one focused; Escape closes it onto "⋮"', async () => {
		await enter();
		await fireEvent.click(kebab('Giro'));
		expect(kebab('Giro')).toHaveAttribute('aria-expanded', 'true');
		expect(focusedText()).toBe('Bearbeiten');
		expect(
			within(card('Giro'))
				.getAllByRole('menuitem')
				.map((e) => e.textContent?.trim())
		).toEqual([
			'Bearbeiten',
			'Deaktivieren',
			'Dokumente …',
			'Verlauf …',
			'Ordner öffnen',
			'Löschen'
		]);
		await fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
		expect(screen.queryByRole('menu')).toBeNull();
		expect(document.activeElement).toBe(kebab('Giro'));
	});

	it('leaves focus on "⋮" after "Deaktivieren"', async () => {
		await enter();
		await menu('Giro', 'Deaktivieren');
		await settle();
		expect(document.activeElement).toBe(kebab('Giro'));
	});

	it('switches tabs with ←/→, one panel labelled by the selected tab', async () => {
		await enter();
		const konten = screen.getByRole('tab', { name: 'Konten' });
		expect(konten).toHaveAttribute('tabindex', '0');
		expect(screen.getByRole('tabpanel')).toHaveAttribute('aria-labelledby', konten.id);
		await fireEvent.keyDown(konten, { key: 'ArrowRight' });
		const log = screen.getByRole('tab', { name: 'Log (0)' });
		expect(log).toHaveAttribute('aria-selected', 'true');
		expect(document.activeElement).toBe(log);
		expect(konten).toHaveAttribute('tabindex', '-1');
		expect(screen.getByRole('tabpanel')).toHaveAttribute('aria-labelledby', log.id);
		expect(log).toHaveAttribute('aria-controls', screen.getByRole('tabpanel').id);
		await fireEvent.keyDown(log, { key: 'ArrowLeft' });
		expect(konten).toHaveAttribute('aria-selected', 'true');
	});

	it('puts focus on the labelled log when a run starts, and announces its start and its outcome', async () => {
		await enter();
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(within(card('Giro')).getByRole('button', { name: 'Giro holen' }));
		await settle();
		const log = screen.getByRole('log', { name: 'Log-Zeilen' });
		expect(document.activeElement).toBe(log);
		expect(log).toHaveAttribute('tabindex', '0');
		expect(screen.getAllByRole('status')[0]).toHaveTextContent('Lauf für Giro gestartet.');
		emit('account-start', { id: 'giro' });
		emit('account-done', {
			id: 'giro',
			outcome: 'error',
			reason: 'Anmeldung abgelehnt.',
			filed: 0
		});
		emit('run-done', { ...NONE, error: 1 });
		await settle();
		const outcome = 'Abruf beendet: 0 erfolgreich, 1 mit Fehler.';
		expect(screen.getAllByRole('status')[0]).toHaveTextContent(outcome);
		// Said once, although the run's call may still answer after "run-done".
		expect(fake.announced.filter((t) => t.startsWith('Abruf'))).toEqual([outcome]);
	});
});

describe('run progress', () => {
	const bar = () => document.querySelector('.run-progress');

	it('a run the engine started itself (the schedule) shows as a run of all until its "run-done", or until the engine is gone', async () => {
		await enter();
		for (const end of ['run-done', 'disconnected']) {
			emit('account-start', { id: 'giro' });
			await settle();
			expect(button('Läuft …')).toBeDisabled();
			expect(within(card('Giro')).getByRole('progressbar', { name: 'Giro wird abgerufen' }));
			emit(end, {});
			await settle();
			expect(button('Alle holen')).toBeEnabled();
			expect(within(card('Giro')).queryByRole('progressbar')).toBeNull();
		}
		// Nothing was started here, so nothing is said of its end.
		expect(fake.announced.filter((t) => t.startsWith('Abruf'))).toEqual([]);
	});

	it('counts a run of all up to the enabled accounts at its start, and goes at its end', async () => {
		await enter();
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(button('Alle holen'));
		await settle();
		const progress = screen.getByRole('progressbar', { name: '0 von 3 Konten' });
		expect(progress).toHaveAttribute('max', '3');
		expect(progress).toHaveAttribute('value', '0');

		emit('account-start', { id: 'giro' });
		await fireEvent.click(screen.getByRole('tab', { name: /^Konten/ }));
		expect(within(card('Giro')).getByRole('progressbar', { name: 'Giro wird abgerufen' }));
		expect(card('Giro')).not.toHaveClass('running');
		emit('account-done', { id: 'giro' });
		// An account added during the run is not counted; no count goes past the total.
		for (const id of ['srv', 'neu', 'odd', 'odd']) {
			emit('account-start', { id });
			emit('account-done', { id });
		}
		await settle();
		expect(bar()).toHaveTextContent('3 von 3 Konten');
		expect(screen.getByRole('progressbar', { name: '3 von 3 Konten' })).toHaveAttribute(
			'value',
			'3'
		);
		expect(within(card('Giro')).queryByRole('progressbar')).toBeNull();
		emit('run-done');
		await settle();
		expect(bar()).toBeNull();
	});

	it('"Abbrechen" beside the bar asks the engine once to stop; the run still ends at "run-done"', async () => {
		await enter();
		fake.answer = (m) =>
			m === 'listAccounts' ? list : m === 'cancelRun' ? null : new Promise(() => {});
		await fireEvent.click(button('Alle holen'));
		await settle();
		const cancel = within(bar() as HTMLElement).getByRole('button', { name: 'Abbrechen' });
		expect(cancel).not.toHaveAttribute('aria-disabled', 'true');
		cancel.focus();
		await fireEvent.click(cancel);
		await settle();
		expect(sent('cancelRun')).toEqual([{ method: 'cancelRun', params: {} }]);
		// Pressed again while the engine stops: still one request, focus stays.
		const pressed = within(bar() as HTMLElement).getByRole('button', { name: 'Breche ab …' });
		expect(pressed).toHaveAttribute('aria-disabled', 'true');
		await fireEvent.click(pressed);
		expect(sent('cancelRun')).toHaveLength(1);
		expect(document.activeElement).toBe(pressed);
		expect(screen.getAllByRole('status')[0]).toHaveTextContent('Lauf wird abgebrochen …');
		// Still running until the engine says the run is done.
		expect(button('Läuft …')).toBeDisabled();
		emit('run-done');
		await settle();
		expect(bar()).toBeNull();
		expect(button('Alle holen')).toBeEnabled();
		expect(screen.getAllByRole('status')[0]).toHaveTextContent('Lauf abgebrochen.');
		// The focus went to the log the run shows, not to the page.
		expect(document.activeElement).not.toBe(document.body);
		expect(document.querySelector('#tab-panel')!.contains(document.activeElement)).toBe(true);

		// A refused cancel is shown and the button can be pressed again.
		fake.answer = (m) =>
			m === 'listAccounts'
				? list
				: m === 'cancelRun'
					? Promise.reject('Kaputt')
					: new Promise(() => {});
		await fireEvent.click(button('Alle holen'));
		await settle();
		await fireEvent.click(within(bar() as HTMLElement).getByRole('button', { name: 'Abbrechen' }));
		await settle();
		expect(screen.getByText('Kaputt')).toBeInTheDocument();
		expect(
			within(bar() as HTMLElement).getByRole('button', { name: 'Abbrechen' })
		).not.toHaveAttribute('aria-disabled', 'true');
	});

	it("shows no bar for a single run, but the card's mark, then how it ended", async () => {
		await enter();
		fake.answer = (m) => (m === 'listAccounts' ? list : new Promise(() => {}));
		await fireEvent.click(within(card('Giro')).getByRole('button', { name: 'Giro holen' }));
		await fireEvent.click(screen.getByRole('tab', { name: /^Konten/ }));
		expect(bar()).toBeNull();
		expect(within(card('Giro')).getByRole('progressbar')).toBeInTheDocument();
		emit('account-start', { id: 'giro' });
		emit('account-done', {
			id: 'giro',
			outcome: 'error',
			reason: 'Die Bank ist nicht erreichbar.',
			filed: 0
		});
		emit('run-done', { ...NONE, error: 1 });
		await settle();
		expect(within(card('Giro')).queryByRole('progressbar')).toBeNull();
		expect(card('Giro').querySelector('.last')).toHaveTextContent(
			'zuletzt: gerade eben Fehler: Die Bank ist nicht erreichbar.'
		);
		expect(card('Server').querySelector('.last')).toBeNull();
	});

	it('keeps how runs ended across visits, with the time since refreshed', async () => {
		vi.useFakeTimers({ toFake: ['Date', 'setInterval', 'clearInterval'] });
		try {
			let view = await enter();
			emit('account-start', { id: 'srv' });
			emit('account-done', { id: 'srv', outcome: 'ok', filed: 0 });
			await settle();
			expect(card('Server').querySelector('.last')).toHaveTextContent('zuletzt: gerade eben');
			view.unmount();
			view = await enter();
			vi.advanceTimersByTime(5 * 60_000);
			await settle();
			expect(card('Server').querySelector('.last')).toHaveTextContent(/^zuletzt: vor 5 Min\.$/);
			view.unmount();
		} finally {
			vi.useRealTimers();
		}
	});
});

describe('large account lists', () => {
	const many = (n: number) =>
		Array.from({ length: n }, (_, i) => ({
			id: `konto-${i + 1}`,
			label: `Konto ${i + 1}`,
			source: i % 2 ? 'dkb' : 'ovh'
		}));

	it('coalesces reloads on "account-done": one in flight, one after it with the final list', async () => {
		await enter();
		fake.answer = null;
		const before = listCalls();
		for (let i = 0; i < 50; i++) emit('account-done', {});
		await settle();
		expect(listCalls()).toBe(before + 1);
		fake.calls.at(-1)!.resolve(list);
		await settle();
		expect(listCalls()).toBe(before + 2);
		fake.calls.at(-1)!.resolve([server]);
		await settle();
		expect(listCalls()).toBe(before + 2);
		expect(document.querySelectorAll('.card')).toHaveLength(1);
	});

	it('builds a long list a slice per frame, and again after a visit to the log', async () => {
		const frames: FrameRequestCallback[] = [];
		vi.stubGlobal('requestAnimationFrame', (cb: FrameRequestCallback) => frames.push(cb));
		vi.stubGlobal('cancelAnimationFrame', () => {});
		try {
			list = many(250);
			await enter();
			const cards = () => document.querySelectorAll('.card').length;
			const counts = [cards()];
			while (frames.length > 0) {
				frames.shift()!(0);
				await settle();
				counts.push(cards());
			}
			expect(counts).toEqual([100, 200, 250]);
			await fireEvent.click(screen.getByRole('tab', { name: /^Log/ }));
			await fireEvent.click(screen.getByRole('tab', { name: 'Konten' }));
			expect(cards()).toBe(100);
		} finally {
			vi.unstubAllGlobals();
		}
	});

	it('offers the filter from 13 accounts on, by label, id or source', async () => {
		list = many(12);
		await enter();
		expect(screen.queryByRole('searchbox')).toBeNull();
		list = many(13);
		emit('account-done');
		await settle();
		const filter = screen.getByRole('searchbox', { name: 'Konten filtern' });
		expect(filter).toHaveAttribute('placeholder', 'Konten filtern …');
		// In section order (hosting first), then list order.
		const labels = () =>
			Array.from(document.querySelectorAll('.card .label'), (l) => l.textContent);
		await fireEvent.input(filter, { target: { value: 'konto 1' } });
		expect(labels()).toEqual(['Konto 1', 'Konto 11', 'Konto 13', 'Konto 10', 'Konto 12']);
		await fireEvent.input(filter, { target: { value: 'konto-3' } });
		expect(labels()).toEqual(['Konto 3']);
		await fireEvent.input(filter, { target: { value: 'OVH' } });
		expect(labels()).toHaveLength(7);
		await fireEvent.input(filter, { target: { value: 'xyz' } });
		expect(labels()).toEqual([]);
		expect(screen.getByText('Kein Konto passt zu „xyz“.')).toBeInTheDocument();
		// Back to 12 accounts: the field goes, and with it the filter.
		list = many(12);
		emit('account-done');
		await settle();
		expect(screen.queryByRole('searchbox')).toBeNull();
		expect(labels()).toHaveLength(12);
	});
});
