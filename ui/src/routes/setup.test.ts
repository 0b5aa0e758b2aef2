import { render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { passwordStrength } from '$lib/setup/strength';
import Unlock from './+page.svelte';
import { answering, deferred, installFakeHost, type Answers, type FakeHost } from '$fakes/fakeHost';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));

let host: FakeHost;
/** Per-method answers; a method without one never answers. */
let answers: Answers;

beforeEach(() => {
	answers = { configExists: () => false };
	host = installFakeHost(answering(() => answers));
});
afterEach(() => host.uninstall());

const flush = () => new Promise((r) => setTimeout(r, 0)).then(tick);
const createCalls = () =>
	host
		.commands()
		.filter((c) => c.args.method === 'createConfig')
		.map((c) => c.args.params);
const newField = () => screen.getByLabelText('Neues Master-Passwort') as HTMLInputElement;
const repeatField = () => screen.getByLabelText('Master-Passwort wiederholen') as HTMLInputElement;
const demoBox = () => screen.getByLabelText('Demo-Konten hinzufügen') as HTMLInputElement;
const submit = () => screen.getByRole('button', { name: /Anlegen|Lege an/ }) as HTMLButtonElement;

/** Shows the unlock page without a configuration and opens the set-up form. */
async function openSetup() {
	render(Unlock);
	await flush();
	await userEvent.click(screen.getByRole('button', { name: 'Konfiguration anlegen' }));
}

async function fill(password: string, repeated = password) {
	if (password) await userEvent.type(newField(), password);
	if (repeated) await userEvent.type(repeatField(), repeated);
}

describe('set-up form', () => {
	it('opens below the unchanged hint, with hidden new-password fields and the first one focused', async () => {
		await openSetup();
		expect(screen.getByText('node src/cli.mjs init').tagName).toBe('CODE');
		expect(screen.queryByRole('button', { name: 'Konfiguration anlegen' })).toBeNull();
		for (const field of [newField(), repeatField()]) {
			expect(field).toHaveAttribute('type', 'password');
			expect(field).toHaveAttribute('autocomplete', 'new-password');
		}
		expect(document.activeElement).toBe(newField());
		expect(demoBox()).not.toBeChecked();
		expect(screen.getByText(/lässt sich nicht wiederherstellen/)).toHaveClass('note');
		expect(submit()).toHaveTextContent('Anlegen');
		expect(submit()).toBeEnabled();
	});

	it.each([
		['nothing typed', '', '', 'Das Master-Passwort muss mindestens 8 Zeichen lang sein.'],
		[
			'seven characters',
			'abcdefg',
			'abcdefg',
			'Das Master-Passwort muss mindestens 8 Zeichen lang sein.'
		],
		// Four emoji are eight UTF-16 units but only four characters.
		[
			'four emoji',
			'😀😀😀😀',
			'😀😀😀😀',
			'Das Master-Passwort muss mindestens 8 Zeichen lang sein.'
		],
		[
			'two that differ',
			'lang genug 1',
			'lang genug 2',
			'Die beiden Passwörter stimmen nicht überein.'
		],
		['a missing repetition', 'lang genug 1', '', 'Die beiden Passwörter stimmen nicht überein.']
	])('refuses %s without calling the engine', async (_name, password, repeated, message) => {
		await openSetup();
		await fill(password, repeated);
		await userEvent.click(submit());
		expect(screen.getByRole('alert')).toHaveTextContent(message);
		expect(screen.getByRole('alert')).toHaveClass('error');
		expect(newField()).toHaveAttribute('aria-invalid', 'true');
		expect(createCalls()).toEqual([]);
	});

	it('is busy while creating, sends the password unchanged with the demo choice on Enter, then shows the unlock form focused', async () => {
		const reply = deferred();
		answers.createConfig = () => reply.promise;
		await openSetup();
		await fill(' Mein Pferd 7 ');
		await userEvent.click(demoBox());
		await userEvent.type(repeatField(), '{Enter}');
		expect(createCalls()).toEqual([{ password: ' Mein Pferd 7 ', demo: true }]);
		expect(submit()).toHaveTextContent('Lege an …');
		for (const control of [newField(), repeatField(), demoBox(), submit()]) {
			expect(control).toBeDisabled();
		}

		reply.resolve(null);
		await flush();
		expect(screen.queryByText(/Noch keine Konfiguration/)).toBeNull();
		expect(screen.queryByLabelText('Neues Master-Passwort')).toBeNull();
		// The unlock form follows in a task of its own, after the set-up form went.
		expect(screen.queryByLabelText('Master-Passwort')).toBeNull();
		await flush();
		const pw = screen.getByLabelText('Master-Passwort') as HTMLInputElement;
		expect(pw).toHaveValue('');
		expect(document.activeElement).toBe(pw);
		const announced = () =>
			host.calls
				.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'a11y:announce')
				.map((c) => (c.args.payload as { text: string }).text);
		// Said once the field's focus has been reported, so that it follows
		// what the field says.
		expect(announced()).toEqual([]);
		await vi.waitFor(() =>
			expect(announced()).toEqual([
				'Konfiguration angelegt. Entsperre sie mit dem neuen Master-Passwort.'
			])
		);
		// Creating does not unlock: nothing more was asked of the engine.
		expect(host.commands().map((c) => c.args.method)).toEqual([
			'configExists',
			'initCommand',
			'createConfig'
		]);
		expect(goto).not.toHaveBeenCalled();
	});

	it('asks once before a very weak password: "Anderes wählen" sends nothing, "Trotzdem verwenden" creates', async () => {
		answers.createConfig = () => null;
		await openSetup();
		await fill('hausboot');
		await userEvent.click(submit());
		expect(screen.getByRole('alert')).toHaveTextContent(
			'Sehr schwaches Passwort – trotzdem verwenden?'
		);
		const back = screen.getByRole('button', { name: 'Anderes wählen' });
		expect(document.activeElement).toBe(back);
		await userEvent.click(back);
		expect(screen.queryByText(/Sehr schwaches Passwort/)).toBeNull();
		expect(document.activeElement).toBe(newField());
		expect(createCalls()).toEqual([]);

		// Asked again for the same password, since it was not taken.
		await userEvent.type(repeatField(), '{Enter}');
		await userEvent.click(screen.getByRole('button', { name: 'Trotzdem verwenden' }));
		await flush();
		expect(createCalls()).toEqual([{ password: 'hausboot', demo: false }]);
	});

	it('asks nothing before a password the meter calls "mittel"', async () => {
		answers.createConfig = () => null;
		await openSetup();
		await fill('Hausboot7');
		await userEvent.click(submit());
		expect(screen.queryByText(/Sehr schwaches Passwort/)).toBeNull();
		expect(createCalls()).toEqual([{ password: 'Hausboot7', demo: false }]);
	});

	it('sends demo: false unless the box is ticked', async () => {
		answers.createConfig = () => null;
		await openSetup();
		await fill('zwölf Zeichen');
		await userEvent.click(submit());
		expect(createCalls()).toEqual([{ password: 'zwölf Zeichen', demo: false }]);
	});

	it('shows an engine failure as it comes, keeps the fields, and clears it when the next attempt starts', async () => {
		const second = deferred();
		const replies = [
			() => Promise.reject('Es gibt bereits eine Konfiguration.'),
			() => second.promise
		];
		answers.createConfig = () => replies.shift()!();
		await openSetup();
		await fill('richtig lang');
		await userEvent.click(submit());
		await flush();
		expect(screen.getByRole('alert')).toHaveTextContent(/^Es gibt bereits eine Konfiguration\.$/);
		expect(newField()).toHaveValue('richtig lang');
		expect(repeatField()).toHaveValue('richtig lang');
		expect(submit()).toBeEnabled();
		expect(submit()).toHaveTextContent('Anlegen');

		await userEvent.click(submit());
		expect(screen.queryByRole('alert')).toBeNull();
		expect(createCalls()).toHaveLength(2);
	});
});

describe('first screen and refusals', () => {
	it.each([
		['the installed command', () => 'quillaro init', 'quillaro init'],
		[
			"the checkout's when the engine cannot say",
			() => Promise.reject('Unbekannte Methode'),
			'node src/cli.mjs init'
		],
		["the checkout's for an empty answer", () => '', 'node src/cli.mjs init']
	])('the hint names %s, and "Konfiguration anlegen" has focus', async (_name, answer, shown) => {
		answers.initCommand = answer;
		render(Unlock);
		await flush();
		await flush();
		expect(screen.getByText(shown).tagName).toBe('CODE');
		expect(document.activeElement).toBe(
			screen.getByRole('button', { name: 'Konfiguration anlegen' })
		);
	});

	it.each([
		['too short', 'kurz', 'kurz', 'kurz Pferd 42', 'kurz', 'mindestens 8 Zeichen'],
		['repeated wrongly', 'lang genug 1', 'lang genug 2', 'lang genug 1', 'lang genug 1', 'überein']
	])(
		'a password refused as %s is no longer refused once mended',
		async (_name, password, repeated, mended, mendedRepeat, refusal) => {
			await openSetup();
			await fill(password, repeated);
			await userEvent.click(submit());
			expect(screen.getByRole('alert')).toHaveTextContent(refusal);
			await userEvent.clear(newField());
			await userEvent.type(newField(), mended);
			await userEvent.clear(repeatField());
			await userEvent.type(repeatField(), mendedRepeat);
			expect(screen.queryByRole('alert')).toBeNull();
			expect(newField()).not.toHaveAttribute('aria-invalid');
		}
	);

	it('a refusal whose reason stays keeps its text while other fields change', async () => {
		await openSetup();
		await fill('kurz', 'kurz');
		await userEvent.click(submit());
		await userEvent.click(demoBox());
		await userEvent.type(repeatField(), 'x');
		expect(screen.getByRole('alert')).toHaveTextContent('mindestens 8 Zeichen');
	});

	it('a set-up refused because a configuration exists meanwhile shows the unlock form, focused, with the reason', async () => {
		answers.createConfig = () => Promise.reject('Es gibt bereits eine Konfiguration.');
		await openSetup();
		answers.configExists = () => true;
		await fill('richtig lang');
		await userEvent.click(submit());
		await flush();
		await flush();
		expect(screen.queryByText(/Noch keine Konfiguration/)).toBeNull();
		const pw = screen.getByLabelText('Master-Passwort') as HTMLInputElement;
		expect(document.activeElement).toBe(pw);
		expect(screen.getByRole('status')).toHaveTextContent(
			'Es gibt bereits eine Konfiguration. Entsperre sie mit ihrem Master-Passwort.'
		);
		expect(screen.queryByRole('alert')).toBeNull();
	});
});

describe('password strength', () => {
	it.each([
		['', 'zu kurz', 0, 0],
		['Ab1!xyz', 'zu kurz', 7, 4],
		['aaaaaaaaaaaaaaaaaaaa', 'schwach', 20, 1],
		['abababab12', 'schwach', 10, 2],
		['hausboot', 'schwach', 8, 1],
		['Hausboot7', 'mittel', 9, 3],
		['hausbootfahrt', 'mittel', 13, 1],
		['Hausboot fahren', 'stark', 15, 3],
		['korrekt pferd batterie', 'stark', 22, 2],
		['Ünïcödé😀Straße', 'stark', 14, 3]
	])('%j is %s (%i characters, %i kinds)', (password, level, length, classes) => {
		expect(passwordStrength(password)).toEqual({ level, length, classes });
	});

	it('is shown beside the new password as it is typed', async () => {
		await openSetup();
		expect(screen.getByText('Mindestens 8 Zeichen')).toBeInTheDocument();
		await userEvent.type(newField(), 'Hausboot7');
		expect(screen.getByText(/Stärke:/)).toHaveTextContent(
			'Stärke: mittel · 9 Zeichen, 3 Zeichenarten'
		);
		expect(newField().getAttribute('aria-describedby')).toContain('new-pw-strength');
	});
});
