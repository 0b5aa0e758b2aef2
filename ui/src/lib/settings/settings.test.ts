// The settings dialog against a fake engine: the schedule saved as chosen,
// the keyring option with its consequence or the reason it is off, and a
// new master password with the question before a very weak one.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { answering, installFakeHost, type Answers, type FakeHost } from '$fakes/fakeHost';
import { scheduleLine, type ScheduleStatus } from './schedule';

const accounts = [
	{ id: 'giro', label: 'DKB Giro', source: 'dkb' },
	{ id: 'ovh', label: 'OVH', source: 'ovh' }
];

function status(over: Partial<ScheduleStatus> = {}): ScheduleStatus {
	return {
		settings: { mode: 'off', time: '07:00', weekday: 1, accounts: null },
		keyring: { available: true, enabled: false },
		systemd: true,
		runner: 'off',
		next: null,
		last: null,
		...over
	};
}

const counts = {
	ok: 0,
	error: 0,
	halted: 0,
	needsApproval: 0,
	cancelled: 0,
	simulated: 0,
	filed: 0
};

describe('the dashboard line', () => {
	const now = new Date(2024, 4, 15, 12, 0).getTime();
	it.each([
		['off and never run', status(), ''],
		[
			'due tomorrow',
			status({ next: new Date(2024, 4, 16, 7, 30).getTime() }),
			'Nächster automatischer Abruf: morgen 07:30'
		],
		[
			'with a last run',
			status({
				next: new Date(2024, 4, 20, 7, 30).getTime(),
				last: { ...counts, at: new Date(2024, 4, 15, 7, 30).getTime(), ok: 2, error: 1, filed: 3 }
			}),
			'Nächster automatischer Abruf: Mo., 20.05. 07:30 · Letzter: heute 07:30 – 3 neue Dokumente, 1 Konto mit Fehler'
		],
		[
			'a halted account fails, one waiting for an approval and a cancelled one do not',
			status({
				last: {
					...counts,
					at: new Date(2024, 4, 14, 7, 30).getTime(),
					error: 1,
					halted: 1,
					needsApproval: 2,
					cancelled: 1
				}
			}),
			'Letzter: gestern 07:30 – keine neuen Dokumente, 2 Konten mit Fehler, 2 warten auf Freigabe'
		]
	])('%s', (_name, s, line) => expect(scheduleLine(s, now)).toBe(line));
});

describe('SettingsDialog', () => {
	let host: FakeHost;
	let answers: Answers;
	let cleanup = () => {};
	afterEach(() => {
		cleanup();
		host?.uninstall();
	});

	/** Opens the dialog; the engine answers "schedule" with `initial`, the dashboard knew `known`. */
	async function open(
		initial: ScheduleStatus | Promise<ScheduleStatus>,
		known: ScheduleStatus | null = null
	) {
		vi.resetModules();
		answers = { schedule: () => initial };
		host = installFakeHost(answering(() => answers));
		const lib = await import('@testing-library/svelte');
		cleanup = lib.cleanup;
		const { default: SettingsDialog } = await import('./SettingsDialog.svelte');
		const userEvent = (await import('@testing-library/user-event')).default;
		lib.render(SettingsDialog, { accounts, initial: known, onClose: () => {}, onStatus: () => {} });
		await lib.screen.findByRole('heading', { name: 'Automatisch abrufen' });
		return { screen: lib.screen, user: userEvent.setup() };
	}
	const sent = (method: string) =>
		host
			.commands()
			.filter((c) => c.args.method === method)
			.map((c) => c.args.params);

	it('moves focus from "×" to the chosen mode once the settings have arrived', async () => {
		const { screen } = await open(
			status({ settings: { mode: 'daily', time: '07:00', weekday: 1, accounts: null } })
		);
		await vi.waitFor(() =>
			expect(document.activeElement).toBe(screen.getByRole('radio', { name: 'täglich' }))
		);
	});

	it("opened with what the dashboard knew: focus on the chosen mode at once; the engine's answer changes the keyring, not the choice", async () => {
		const daily = { mode: 'daily' as const, time: '07:00', weekday: 1, accounts: null };
		// The engine answers once the user has made a choice.
		let answer: (s: ScheduleStatus) => void = () => {};
		const fresh = new Promise<ScheduleStatus>((resolve) => (answer = resolve));
		const { screen, user } = await open(fresh, status({ settings: daily }));
		expect(document.activeElement).toBe(screen.getByRole('radio', { name: 'täglich' }));
		await user.click(screen.getByRole('radio', { name: 'wöchentlich' }));
		answer(
			status({
				settings: daily,
				keyring: { available: false, reason: 'Kein Bus.', enabled: false }
			})
		);
		const box = screen.getByRole('checkbox', {
			name: 'Master-Passwort im Schlüsselbund des Desktops speichern'
		});
		await vi.waitFor(() => expect(box).toBeDisabled());
		expect(screen.getByRole('radio', { name: 'wöchentlich' })).toBeChecked();
	});

	it('saves a weekly schedule for a choice of accounts and says when it runs only with the window', async () => {
		const { screen, user } = await open(status());
		answers.setSchedule = (p) =>
			status({ settings: p, runner: 'window', next: Date.now() + 3_600_000 });
		await user.click(screen.getByRole('radio', { name: 'wöchentlich' }));
		await user.selectOptions(screen.getByLabelText('Wochentag'), 'Freitag');
		const time = screen.getByLabelText('Uhrzeit');
		await user.clear(time);
		await user.type(time, '06:45');
		await user.click(screen.getByRole('radio', { name: 'Auswahl' }));
		await user.click(screen.getByRole('checkbox', { name: 'OVH' }));
		expect(screen.getByText(/Ohne gespeichertes Master-Passwort/)).toBeTruthy();
		await user.click(screen.getByRole('button', { name: 'Zeitplan speichern' }));
		await screen.findByText('Zeitplan gespeichert.');
		expect(sent('setSchedule')).toEqual([
			{ mode: 'weekly', time: '06:45', weekday: 5, accounts: ['giro'] }
		]);
	});

	it('offers the keyring with its consequence, asks for the password, and is off with the reason where none answers', async () => {
		const { screen, user } = await open(status());
		answers.setKeyring = () => status({ keyring: { available: true, enabled: true } });
		const box = screen.getByRole('checkbox', {
			name: 'Master-Passwort im Schlüsselbund des Desktops speichern'
		});
		expect(screen.getByText(/kann jeder, der dieses Desktop-Konto benutzt/)).toBeTruthy();
		await user.click(box);
		await user.type(
			screen.getByLabelText('Master-Passwort zur Bestätigung'),
			'korrekt Pferd{Enter}'
		);
		await vi.waitFor(() =>
			expect(sent('setKeyring')).toEqual([{ enabled: true, password: 'korrekt Pferd' }])
		);

		cleanup();
		host.uninstall();
		const reason = 'Kein Schlüsselbund erreichbar: kein Dienst.';
		const again = await open(status({ keyring: { available: false, reason, enabled: false } }));
		const off = again.screen.getByRole('checkbox', {
			name: 'Master-Passwort im Schlüsselbund des Desktops speichern'
		});
		expect(off).toBeDisabled();
		expect(off).toHaveAccessibleDescription(reason);
	});

	it('asks once before a very weak new master password, and sends it only when taken', async () => {
		const { screen, user } = await open(status());
		answers.changePassword = () => null;
		await user.type(screen.getByLabelText('Bisheriges Master-Passwort'), 'altes Passwort 1');
		await user.type(screen.getByLabelText('Neues Master-Passwort'), 'abcdefgh');
		await user.type(screen.getByLabelText('Neues Master-Passwort wiederholen'), 'abcdefgh');
		await user.click(screen.getByRole('button', { name: 'Master-Passwort ändern' }));
		expect(screen.getByRole('alert')).toHaveTextContent(
			'Sehr schwaches Passwort – trotzdem verwenden?'
		);
		expect(sent('changePassword')).toEqual([]);
		await user.click(screen.getByRole('button', { name: 'Trotzdem verwenden' }));
		await screen.findByText('Das Master-Passwort ist geändert.');
		expect(sent('changePassword')).toEqual([
			{ oldPassword: 'altes Passwort 1', newPassword: 'abcdefgh' }
		]);
	});
});
