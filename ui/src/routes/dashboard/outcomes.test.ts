// How runs ended, on the dashboard: each card's mark by the outcome the
// engine gave (with its reason), a halted account's way out, the status
// line from the run's summary, and an account's history ("Verlauf …").
import { fireEvent, render, screen, within } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { goto } from '$app/navigation';
import Dashboard from './+page.svelte';
import { emit, fake, reset, sent, settle, settleAfterFrame, unlocked } from '$fakes/fakeBridge';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));
vi.mock('$app/navigation', () => ({ goto: vi.fn() }));

const giro = { id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB', hasCredentials: true };
const server = { id: 'srv', label: 'Server', source: 'ovh', folder: 'OVH', hasCredentials: true };
const NONE = { ok: 0, error: 0, halted: 0, needsApproval: 0, cancelled: 0, simulated: 0, filed: 0 };

/** The engine's answers by method; a method without one answers null. */
let answers: Record<string, (params: unknown) => unknown>;

beforeEach(() => {
	unlocked.set(false);
	reset();
	vi.mocked(goto).mockClear();
	answers = { listAccounts: () => [giro, server] };
	fake.answer = (method, params) => answers[method]?.(params) ?? null;
});

async function enter() {
	const view = render(Dashboard);
	await settle();
	return view;
}

const card = (label: string) => screen.getByText(label).closest('.card') as HTMLElement;
/** A control's description for a screen reader: the texts its aria-describedby names. */
const description = (el: HTMLElement) =>
	(el.getAttribute('aria-describedby') ?? '')
		.split(' ')
		.filter(Boolean)
		.map((id) => document.getElementById(id)?.textContent?.replace(/\s+/g, ' ').trim())
		.join(' ');

// A run of the account as the engine reports it, to its "run-done".
async function ended(done: Record<string, unknown>) {
	emit('account-start', { id: 'giro' });
	emit('account-done', { id: 'giro', filed: 0, ...done });
	emit('run-done', {});
	await settle();
}

describe("a card's mark", () => {
	it.each([
		// outcome, reason, the card's last-run line, the mark's tone
		['ok', undefined, 'zuletzt: gerade eben', null],
		['simulated', undefined, 'zuletzt: gerade eben', null],
		[
			'error',
			'OVH lehnt den Application Key ab.',
			'zuletzt: gerade eben Fehler: OVH lehnt den Application Key ab.',
			'error'
		],
		['error', undefined, 'zuletzt: gerade eben Fehler: Der Abruf ist fehlgeschlagen.', 'error'],
		[
			'needs-approval',
			'Die Bank verlangt eine Freigabe in der App.',
			'zuletzt: gerade eben Freigabe nötig: Die Bank verlangt eine Freigabe in der App.',
			'neutral'
		],
		[
			'cancelled',
			'Freigabe abgebrochen.',
			'zuletzt: gerade eben Abgebrochen: Freigabe abgebrochen.',
			'neutral'
		]
	])(
		'%s (%s) shows "%s"; the run button is described by it',
		async (outcome, reason, line, tone) => {
			await enter();
			await ended({ outcome, reason });
			const last = card('Giro').querySelector('.last') as HTMLElement;
			expect(last.textContent!.replace(/\s+/g, ' ').trim()).toBe(line);
			const mark = card('Giro').querySelector('.run-mark');
			const run = within(card('Giro')).getByRole('button', { name: 'Giro holen' });
			expect(run).toBeEnabled();
			if (tone === null) {
				expect(mark).toBeNull();
				expect(run).not.toHaveAttribute('aria-describedby');
				return;
			}
			expect(mark).toHaveClass(tone);
			// Cut to one line on the card; whole in its tooltip and for a screen reader.
			expect(mark).toHaveAttribute('title', line.replace('zuletzt: gerade eben ', ''));
			expect(description(run)).toBe(line.replace('zuletzt: gerade eben ', ''));
			expect(card('Giro').textContent).not.toContain('siehe Log');
		}
	);

	it('halted: red, no run button, but one that opens the editor at the credentials; new ones lift the halt', async () => {
		await enter();
		await ended({ outcome: 'halted', reason: 'Die Bank hat die PIN abgelehnt.' });
		const c = card('Giro');
		expect(c.querySelector('.run-mark')).toHaveClass('error');
		expect(within(c).queryByRole('button', { name: 'Giro holen' })).toBeNull();
		const way = within(c).getByRole('button', {
			name: 'Giro: Angehalten – Zugangsdaten neu eingeben'
		});
		expect(way).toHaveTextContent('Angehalten – Zugangsdaten neu eingeben');
		expect(description(way)).toBe('Angehalten: Die Bank hat die PIN abgelehnt.');
		// "Alle holen" stays: the engine skips a halted account by itself.
		expect(screen.getByRole('button', { name: 'Alle holen' })).toBeEnabled();

		await fireEvent.click(way);
		await settle();
		const dialog = screen.getByRole('dialog', { name: 'Konto bearbeiten: giro' });
		expect(within(dialog).getByRole('checkbox', { name: 'Credentials neu setzen' })).toBeChecked();
		await vi.waitFor(() =>
			expect(document.activeElement).toBe(
				within(dialog).getByLabelText('Login / Benutzername / E-Mail')
			)
		);
		await fireEvent.input(within(dialog).getByLabelText('Login / Benutzername / E-Mail'), {
			target: { value: 'anna' }
		});
		await fireEvent.input(within(dialog).getByLabelText('Login-Passwort / PIN'), {
			target: { value: '12345' }
		});
		answers.lastRuns = () => ({
			giro: {
				at: Date.now(),
				outcome: 'halted',
				reason: 'Die Bank hat die PIN abgelehnt.',
				filed: 0,
				unseen: 0,
				halted: false
			}
		});
		await fireEvent.submit(dialog.querySelector('form')!);
		await settle();
		expect(sent('setCredentials')).toEqual([
			{
				method: 'setCredentials',
				params: { id: 'giro', credentials: { username: 'anna', password: '12345' } }
			}
		]);
		// The engine lifted the halt: the run button is back; the mark still says how the last run ended.
		expect(within(card('Giro')).getByRole('button', { name: 'Giro holen' })).toBeEnabled();
		expect(card('Giro').querySelector('.run-mark')).toHaveTextContent(
			'Die Bank hat die PIN abgelehnt.'
		);
	});

	it('comes back from the runs the engine keeps, after locking or a restart', async () => {
		answers.lastRuns = () => ({
			giro: {
				at: Date.now() - 3.5 * 3600_000,
				outcome: 'error',
				reason: 'OVH lehnt den Application Key ab.',
				filed: 0,
				unseen: 0,
				halted: false
			},
			srv: { at: Date.now(), outcome: 'halted', reason: 'Zugang gesperrt.', filed: 0, halted: true }
		});
		await enter();
		expect(card('Giro').querySelector('.last')).toHaveTextContent(
			'zuletzt: vor 3 Std. Fehler: OVH lehnt den Application Key ab.'
		);
		expect(
			within(card('Server')).getByRole('button', { name: /Angehalten – Zugangsdaten neu eingeben/ })
		).toBeInTheDocument();
	});
});

describe('the end of a run, said from its summary', () => {
	it.each([
		[{ ...NONE, ok: 2, error: 1 }, 'Abruf beendet: 2 erfolgreich, 1 mit Fehler.'],
		// The user's own cancel of a question is no error.
		[
			{ ...NONE, ok: 1, cancelled: 1 },
			'Abruf beendet: 1 erfolgreich, 0 mit Fehler, 1 abgebrochen.'
		],
		[
			{ ...NONE, halted: 1, needsApproval: 2, simulated: 3 },
			'Abruf beendet: 0 erfolgreich, 0 mit Fehler, 1 angehalten, 2 warten auf Freigabe, 3 simuliert.'
		]
	])('%j: "%s"', async (summary, text) => {
		await enter();
		answers.runAll = () => new Promise(() => {});
		await fireEvent.click(screen.getByRole('button', { name: 'Alle holen' }));
		await settle();
		emit('run-done', summary);
		await settle();
		expect(screen.getAllByRole('status')[0]).toHaveTextContent(text);
		expect(fake.announced.at(-1)).toBe(text);
	});

	it('a run whose call failed before any summary says only that it ended', async () => {
		await enter();
		answers.runAccount = () => Promise.reject('Es läuft bereits ein Abruf.');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await fireEvent.click(within(card('Giro')).getByRole('button', { name: 'Giro holen' }));
		await settle();
		expect(screen.getAllByRole('status')[0]).toHaveTextContent('Lauf beendet.');
		expect(fake.announced.at(-1)).toBe('Lauf beendet.');
	});
});

describe('"Verlauf …"', () => {
	const HISTORY = [
		{
			at: Date.UTC(2026, 2, 2, 8, 30),
			outcome: 'halted',
			reason: 'Die Bank hat die PIN abgelehnt.',
			filed: 0,
			lines: [
				{ ts: 1, level: 'INFO', message: 'Starte Abruf (Quelle: dkb) …' },
				{
					ts: 2,
					level: 'ERROR',
					message: 'Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen.'
				}
			]
		},
		{
			at: Date.UTC(2026, 2, 1, 8, 30),
			outcome: 'ok',
			filed: 3,
			lines: [{ ts: 3, level: 'INFO', message: 'Fertig.' }]
		},
		{
			at: Date.UTC(2026, 1, 28, 8, 30),
			outcome: 'cancelled',
			reason: 'Abruf abgebrochen.',
			filed: 1,
			lines: []
		}
	];

	async function openHistory() {
		const kebab = within(card('Giro')).getByRole('button', { name: 'Aktionen für Giro' });
		await fireEvent.click(kebab);
		await fireEvent.click(within(card('Giro')).getByRole('menuitem', { name: 'Verlauf …' }));
		await settleAfterFrame();
		return kebab;
	}

	it('lists the runs by keys, says the next step first and opens a run’s log lines', async () => {
		answers.accountHistory = () => HISTORY;
		answers.lastRuns = () => ({
			giro: { at: HISTORY[0].at, outcome: 'halted', filed: 0, halted: true }
		});
		await enter();
		const kebab = await openHistory();
		expect(sent('accountHistory')).toEqual([{ method: 'accountHistory', params: { id: 'giro' } }]);
		const dialog = screen.getByRole('dialog', { name: 'Verlauf – Giro' });
		expect(dialog).toHaveAccessibleDescription(
			'Zugangsdaten neu eingeben – bis dahin ruhen die Abrufe dieses Kontos.'
		);
		const rows = within(dialog)
			.getAllByRole('row')
			.slice(1)
			.map((r) => Array.from(r.querySelectorAll('td'), (td) => td.textContent!.trim()));
		expect(rows.map((r) => r.slice(1))).toEqual([
			['Angehalten', 'Die Bank hat die PIN abgelehnt.', '0 Dokumente'],
			['Erfolgreich', '', '3 Dokumente'],
			['Abgebrochen', 'Abruf abgebrochen.', '1 Dokument']
		]);
		// Focus is on the newest run; ↓/End/Home move, only one row in the Tab order.
		// Each row's button is described by the row's number and its other cells.
		const first = document.activeElement as HTMLElement;
		expect(first).toHaveTextContent(rows[0][0]);
		expect(first).toHaveAccessibleDescription(
			'Zeile 1 von 3: Angehalten Die Bank hat die PIN abgelehnt. 0 Dokumente'
		);
		await fireEvent.keyDown(first, { key: 'ArrowDown' });
		expect(document.activeElement).toHaveTextContent(rows[1][0]);
		expect(document.activeElement).toHaveAccessibleDescription(
			'Zeile 2 von 3: Erfolgreich 3 Dokumente'
		);
		await fireEvent.keyDown(document.activeElement!, { key: 'End' });
		expect(document.activeElement).toHaveTextContent(rows[2][0]);
		await fireEvent.keyDown(document.activeElement!, { key: 'Home' });
		expect(document.activeElement).toBe(first);
		expect(
			within(dialog)
				.getAllByRole('button', { expanded: false })
				.filter((b) => b.tabIndex === 0)
		).toEqual([first]);

		await fireEvent.click(first);
		expect(first).toHaveAttribute('aria-expanded', 'true');
		const log = within(dialog).getByRole('log');
		expect(first).toHaveAttribute('aria-controls', log.id);
		expect(Array.from(log.querySelectorAll('.log-line'), (l) => l.textContent)).toEqual([
			'INFOStarte Abruf (Quelle: dkb) …',
			'ERRORDie Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen.'
		]);
		await fireEvent.click(first);
		expect(within(dialog).queryByRole('log')).toBeNull();

		// The way out is offered here too; Escape closes onto "⋮".
		expect(
			within(dialog).getByRole('button', { name: 'Zugangsdaten neu eingeben' })
		).toBeInTheDocument();
		await fireEvent.keyDown(window, { key: 'Escape' });
		await settle();
		expect(screen.queryByRole('dialog')).toBeNull();
		expect(document.activeElement).toBe(kebab);
	});

	it.each([
		[[], 'Noch kein Abruf – mit „Holen" abrufen.'],
		[
			[{ ...HISTORY[0], outcome: 'needs-approval' }],
			'In der Banking-App freigeben und erneut abrufen.'
		],
		// Halted once, but the credentials are set anew since.
		[[HISTORY[0]], 'Erneut abrufen – die Zugangsdaten sind neu gesetzt.']
	])('says the next step after %j: "%s"', async (history, next) => {
		answers.accountHistory = () => history;
		await enter();
		await openHistory();
		expect(screen.getByRole('dialog', { name: 'Verlauf – Giro' })).toHaveAccessibleDescription(
			next
		);
		expect(screen.queryByRole('button', { name: 'Zugangsdaten neu eingeben' })).toBeNull();
	});

	it("shows the engine's refusal", async () => {
		answers.accountHistory = () =>
			Promise.reject('Das Abrufprotokoll ist geschlossen (Konfiguration gesperrt).');
		await enter();
		await openHistory();
		expect(within(screen.getByRole('dialog')).getByRole('alert')).toHaveTextContent(
			'Abrufprotokoll'
		);
	});
});
