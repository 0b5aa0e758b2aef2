// The approval dialog as the engine drives it: a challenge event opens it over
// the screen as an alert dialog named after the account, the user's answer or
// cancel reaches the engine, and the engine's "challenge-done" (or its end)
// closes it with focus back where it was. A page that starts following finds
// the challenges already open. The bank's text keeps its few formatting
// tags and nothing else; its image stays an image.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeHost, type FakeHost } from '$fakes/fakeHost';

let host: FakeHost;
let lib: typeof import('@testing-library/svelte');
let challenge: typeof import('./index');
let bridge: typeof import('../bridge');
let stop = () => {};
let answer: (args: any) => unknown;
let alreadyOpen: unknown;

const decoupled = {
	id: 'c1',
	account: 'giro',
	kind: 'decoupled',
	text: 'Bitte bestätigen Sie den Vorgang in Ihrer App.'
};
// A one-pixel PNG.
const png =
	'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

async function settle() {
	for (let i = 0; i < 5; i += 1) await new Promise((r) => setTimeout(r, 0));
}

/** Past the pause before a dialog that follows another. */
async function afterPause() {
	await new Promise((r) => setTimeout(r, challenge.SETTLE_MS + 20));
	await settle();
}

/**
 * The dialog over a page with focus on a button; `reload`: the document is
 * loaded again and finds the engine of the earlier one running, with the
 * challenges `open`; `paced`: the dialog waits as it does in the window.
 */
async function mount({
	unlocked = true,
	reload = false,
	open = null as unknown,
	paced = false
} = {}) {
	vi.resetModules();
	answer = () => null;
	alreadyOpen = open;
	if (reload) window.sessionStorage.setItem('quillaro.engine-started', '1');
	host = installFakeHost(
		(cmd, args) => {
			if (cmd !== 'rpc_call') return null;
			if (args.method === 'listAccounts') return [{ id: 'giro', label: 'DKB Giro' }];
			if (args.method === 'answerChallenge') return answer(args.params);
			if (args.method === 'openChallenges') return alreadyOpen;
			return null;
		},
		{ reload }
	);
	lib = await import('@testing-library/svelte');
	bridge = await import('../bridge');
	await bridge.rpcStart();
	challenge = await import('./index');
	const { default: Dialog } = await import('./ChallengeDialog.svelte');
	// A control on the page that has focus before the dialog opens.
	const opener = document.createElement('button');
	opener.textContent = 'Alle holen';
	document.body.append(opener);
	opener.focus();
	// Without `paced` the dialog opens at once (its pause has tests of its own).
	lib.render(Dialog, { props: paced ? {} : { settleMs: 0 } });
	bridge.unlocked.set(unlocked);
	stop = challenge.followChallenges();
	await settle();
	return opener;
}

const engineCalls = (method: string) =>
	host
		.commands()
		.filter((c) => c.cmd === 'rpc_call' && c.args.method === method)
		.map((c) => c.args.params);

/** What the page had the screen reader say. */
const announced = () =>
	host.calls
		.filter((c) => c.cmd === 'plugin:event|emit' && c.args.event === 'a11y:announce')
		.map((c) => c.args.payload.text);

afterEach(() => {
	stop();
	lib?.cleanup();
	host?.uninstall();
	document.body.innerHTML = '';
});

describe('approval in the banking app', () => {
	beforeEach(async () => {
		await mount();
	});

	it('shows an alert dialog named after the account with the bank text, the hint, a running mark and "Abbrechen", and focuses the dialog', async () => {
		host.emit('rpc:challenge', decoupled);
		await settle();
		const dialog = lib.screen.getByRole('alertdialog', { name: 'Freigabe für DKB Giro' });
		expect(dialog).toHaveAttribute('aria-modal', 'true');
		expect(dialog).toHaveAccessibleDescription(
			'Bitte bestätigen Sie den Vorgang in Ihrer App. Bitte in der Banking-App freigeben. Warte auf die Freigabe'
		);
		const mark = lib.within(dialog).getByRole('progressbar', { name: 'Warte auf die Freigabe' });
		expect(mark).not.toHaveAttribute('value');
		expect(lib.within(dialog).queryByRole('textbox')).toBeNull();
		// The dialog itself has focus: a screen reader says its name and text.
		expect(document.activeElement).toBe(dialog);
		// Asked where one is, the reader says what it and "Abbrechen" wait for.
		expect(
			lib.within(dialog).getByRole('button', { name: 'Abbrechen' })
		).toHaveAccessibleDescription('Warte auf die Freigabe');
	});

	it('Escape and "Abbrechen" ask the engine to cancel, once; "challenge-done" closes it, focus goes back and the cancel is said', async () => {
		const opener = document.querySelector('button')!;
		host.emit('rpc:challenge', decoupled);
		await settle();
		await lib.fireEvent.keyDown(window, { key: 'Escape' });
		await lib.fireEvent.click(lib.screen.getByRole('button', { name: 'Abbrechen' }));
		await settle();
		expect(engineCalls('cancelChallenge')).toEqual([{ id: 'c1' }]);
		// Open until the engine says it ended.
		expect(lib.screen.queryByRole('alertdialog')).not.toBeNull();
		expect(announced()).toEqual([]);
		host.emit('rpc:challenge-done', { id: 'c1' });
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		expect(document.activeElement).toBe(opener);
		expect(announced()).toEqual(['Freigabe abgebrochen.']);
	});
});

describe('the pause before a dialog opens, so that a screen reader keeps up', () => {
	beforeEach(async () => {
		await mount({ paced: true });
	});

	it('a question opens a moment after it came', async () => {
		host.emit('rpc:challenge', decoupled);
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		await afterPause();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für DKB Giro');
	});

	it('opens once focus has stayed put for a moment (a run moved it to the log after the question came)', async () => {
		const log = document.createElement('div');
		log.tabIndex = -1;
		document.body.append(log);
		const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));
		host.emit('rpc:challenge', decoupled);
		await sleep(challenge.SETTLE_MS / 2);
		log.focus();
		await sleep(challenge.SETTLE_MS * 0.75);
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		await afterPause();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für DKB Giro');
		// Closed again, focus goes back to the log.
		host.emit('rpc:challenge-done', { id: 'c1' });
		await settle();
		expect(document.activeElement).toBe(log);
	});

	it('an approval given in the app closes it without a word; the next one opens named and described anew', async () => {
		host.emit('rpc:challenge', decoupled);
		await afterPause();
		host.emit('rpc:challenge-done', { id: 'c1' });
		await settle();
		host.emit('rpc:challenge', { ...decoupled, id: 'c2' });
		await settle();
		// Focus is back on the page for a moment before the next dialog takes it.
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		expect(document.activeElement).toBe(document.querySelector('button'));
		await afterPause();
		const dialog = lib.screen.getByRole('alertdialog', { name: 'Freigabe für DKB Giro' });
		expect(dialog).toHaveAccessibleDescription(
			'Bitte bestätigen Sie den Vorgang in Ihrer App. Bitte in der Banking-App freigeben. Warte auf die Freigabe'
		);
		expect(announced()).toEqual([]);
	});
});

describe('a TAN to type', () => {
	beforeEach(async () => {
		await mount();
	});

	it.each([
		['tan', undefined, 'TAN für Anmeldung'],
		['photo', png, 'TAN für Anmeldung Bitte die Grafik mit der Banking-App scannen.']
	])(
		'%s: named and described, a hidden one-time-code field; Enter sends the TAN to the engine',
		async (kind, image, description) => {
			host.emit('rpc:challenge', {
				id: 'c2',
				account: 'giro',
				kind,
				text: 'TAN für Anmeldung',
				image
			});
			await settle();
			const dialog = lib.screen.getByRole('alertdialog', { name: 'Freigabe für DKB Giro' });
			expect(dialog).toHaveAccessibleDescription(description);
			// No form between the dialog and its field for assistive technology.
			expect(lib.within(dialog).queryByRole('form')).toBeNull();
			const field = lib.within(dialog).getByLabelText('TAN') as HTMLInputElement;
			expect(field).toHaveAttribute('type', 'password');
			expect(field).toHaveAttribute('autocomplete', 'one-time-code');
			expect(field).toHaveAttribute('inputmode', 'numeric');
			// The dialog has focus; a character typed goes into the field.
			expect(document.activeElement).toBe(dialog);
			await lib.fireEvent.keyDown(dialog, { key: '1' });
			expect(document.activeElement).toBe(field);
			const img = lib.within(dialog).queryByRole('img');
			if (image) {
				expect(img).toHaveAttribute('src', image);
				expect(img).toHaveAccessibleName('Grafik zum Scannen');
			} else {
				expect(img).toBeNull();
			}
			await lib.fireEvent.input(field, { target: { value: ' 123456 ' } });
			await lib.fireEvent.submit(field.closest('form')!);
			await settle();
			expect(engineCalls('answerChallenge')).toEqual([{ id: 'c2', tan: '123456' }]);
			expect(engineCalls('cancelChallenge')).toEqual([]);
		}
	);

	it('focus coming back to the field lands on a new copy of it, with the TAN typed so far and the caret at its end', async () => {
		host.emit('rpc:challenge', { id: 'c7', account: 'giro', kind: 'tan', text: '' });
		await settle();
		const first = lib.screen.getByLabelText('TAN') as HTMLInputElement;
		first.focus();
		await lib.fireEvent.input(first, { target: { value: '123' } });
		lib.screen.getByRole('button', { name: 'Senden' }).focus();
		first.focus();
		await settle();
		const back = lib.screen.getByLabelText('TAN') as HTMLInputElement;
		expect(back).not.toBe(first);
		expect(document.activeElement).toBe(back);
		expect(back).toHaveValue('123');
		expect([back.selectionStart, back.selectionEnd]).toEqual([3, 3]);
		// Its own first focus is no return.
		expect(lib.screen.getByLabelText('TAN')).toBe(back);
		await lib.fireEvent.submit(back.closest('form')!);
		await settle();
		expect(engineCalls('answerChallenge')).toEqual([{ id: 'c7', tan: '123' }]);
	});

	it('"TAN anzeigen" shows the TAN in clear and hides it again; each new challenge starts hidden', async () => {
		host.emit('rpc:challenge', { id: 'c5', account: 'giro', kind: 'tan', text: '' });
		await settle();
		const field = lib.screen.getByLabelText('TAN');
		const show = lib.screen.getByRole('checkbox', { name: 'TAN anzeigen' });
		expect(show).not.toBeChecked();
		await lib.fireEvent.input(field, { target: { value: '4711' } });
		await lib.fireEvent.click(show);
		expect(field).toHaveAttribute('type', 'text');
		expect(field).toHaveValue('4711');
		await lib.fireEvent.click(show);
		expect(field).toHaveAttribute('type', 'password');
		await lib.fireEvent.click(show);

		host.emit('rpc:challenge-done', { id: 'c5' });
		host.emit('rpc:challenge', { id: 'c6', account: 'giro', kind: 'photo', text: '', image: png });
		await settle();
		expect(lib.screen.getByLabelText('TAN')).toHaveAttribute('type', 'password');
		expect(lib.screen.getByLabelText('TAN')).toHaveValue('');
		expect(lib.screen.getByRole('checkbox', { name: 'TAN anzeigen' })).not.toBeChecked();
	});

	it('an empty field or a refused answer shows the reason and keeps the dialog for another try', async () => {
		host.emit('rpc:challenge', { id: 'c3', account: 'giro', kind: 'tan', text: '' });
		await settle();
		const field = lib.screen.getByLabelText('TAN');
		await lib.fireEvent.submit(field.closest('form')!);
		await settle();
		expect(lib.screen.getByRole('alert')).toHaveTextContent('Bitte die TAN eingeben.');
		expect(engineCalls('answerChallenge')).toEqual([]);

		answer = () => Promise.reject('Diese Freigabe ist nicht mehr offen.');
		await lib.fireEvent.input(field, { target: { value: '999' } });
		await lib.fireEvent.submit(field.closest('form')!);
		await settle();
		expect(lib.screen.getByRole('alert')).toHaveTextContent('Diese Freigabe ist nicht mehr offen.');
		expect(field).not.toBeDisabled();
		expect(field).toHaveAttribute('aria-invalid', 'true');
	});
});

describe('what the bank sends', () => {
	beforeEach(async () => {
		await mount();
	});

	it("shows the bank's formatting tags as formatting, any other markup as text, and takes no image but a PNG", async () => {
		const text = '<img src=x onerror="window.hit=1"><b>Auftrag</b> <b class="x">fett</b><br>Zeile';
		host.emit('rpc:challenge', {
			id: 'c4',
			account: 'giro',
			kind: 'photo',
			text,
			image: 'data:image/svg+xml;base64,PHN2Zz48L3N2Zz4='
		});
		await settle();
		const dialog = lib.screen.getByRole('alertdialog');
		const bankText = dialog.querySelector('.bank-text')!;
		expect(bankText.innerHTML.replaceAll('<!---->', '')).toBe(
			'&lt;img src=x onerror="window.hit=1"&gt;<b>Auftrag</b> &lt;b class="x"&gt;fett&lt;/b&gt;<br>Zeile'
		);
		expect(dialog.querySelector('img')).toBeNull();
		expect((window as any).hit).toBeUndefined();
		// (jsdom takes a line break for no space.)
		expect(dialog).toHaveAccessibleDescription(
			/^<img src=x onerror="window.hit=1">Auftrag <b class="x">fett<\/b> ?Zeile$/
		);
	});

	it.each([
		['no id', { account: 'giro', kind: 'tan', text: '' }],
		['an unknown kind', { id: 'x', account: 'giro', kind: 'html', text: '' }],
		['no object', 'challenge']
	])('ignores a challenge with %s', async (_name, payload) => {
		host.emit('rpc:challenge', payload);
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
	});

	it('takes the label the engine sends without asking for the list', async () => {
		host.emit('rpc:challenge', { ...decoupled, label: 'Tagesgeld' });
		await settle();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für Tagesgeld');
		expect(engineCalls('listAccounts')).toEqual([]);
	});

	it('takes the account id as the name when the account is unknown, and shows challenges one after another', async () => {
		host.emit('rpc:challenge', { id: 'a', account: 'fremd', kind: 'tan', text: '' });
		host.emit('rpc:challenge', { ...decoupled, id: 'b' });
		await settle();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für fremd');
		host.emit('rpc:challenge-done', { id: 'a' });
		await settle();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für DKB Giro');
	});
});

describe('the engine ends', () => {
	it('every open question is dropped and its dialog closes, focus back on the page', async () => {
		const opener = await mount();
		host.emit('rpc:challenge', { id: 'a', account: 'giro', kind: 'tan', text: '' });
		host.emit('rpc:challenge', { ...decoupled, id: 'b' });
		await settle();
		lib.screen.getByLabelText('TAN').focus();
		host.emit('rpc:disconnected', null);
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		expect(document.activeElement).toBe(opener);
		// Nothing is sent to an engine that is gone, nor said as a cancel.
		expect(engineCalls('cancelChallenge')).toEqual([]);
		expect(announced()).toEqual([]);
	});
});

describe('a page that comes later (a reload)', () => {
	it('shows the questions already open, each once, and not one the engine ended meanwhile', async () => {
		await mount({
			reload: true,
			open: [
				{ id: 'x', account: 'giro', kind: 'tan', text: 'TAN bitte', label: 'DKB Giro' },
				{ ...decoupled, id: 'y' },
				{ id: 'z', account: 'giro', kind: 'html', text: '' }
			]
		});
		expect(engineCalls('openChallenges')).toEqual([null]);
		const dialog = lib.screen.getByRole('alertdialog', { name: 'Freigabe für DKB Giro' });
		expect(dialog).toHaveAccessibleDescription('TAN bitte');
		host.emit('rpc:challenge', { id: 'x', account: 'giro', kind: 'tan', text: 'TAN bitte' });
		host.emit('rpc:challenge-done', { id: 'x' });
		await settle();
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleDescription(
			'Bitte bestätigen Sie den Vorgang in Ihrer App. Bitte in der Banking-App freigeben. Warte auf die Freigabe'
		);
		host.emit('rpc:challenge-done', { id: 'y' });
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
	});

	it('asks only once it follows the events, and only while unlocked; a first document does not ask', async () => {
		await mount({ open: [decoupled] });
		expect(engineCalls('openChallenges')).toEqual([]);
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		stop();
		lib.cleanup();
		host.uninstall();

		await mount({ unlocked: false, reload: true, open: [decoupled] });
		expect(engineCalls('openChallenges')).toEqual([]);
		bridge.unlocked.set(true);
		await settle();
		const asked = host.calls.findIndex((c) => c.args?.method === 'openChallenges');
		const listened = host.calls
			.map((c, i) => [c, i] as const)
			.filter(([c]) => c.cmd === 'plugin:event|listen')
			.map(([, i]) => i);
		expect(listened.length).toBeGreaterThanOrEqual(3);
		expect(Math.max(...listened)).toBeLessThan(asked);
		expect(lib.screen.getByRole('alertdialog')).toHaveAccessibleName('Freigabe für DKB Giro');
	});
});

describe('locking', () => {
	it('closes the dialog and listens no more; a lock waiting for the run gives challenges up', async () => {
		await mount();
		host.emit('rpc:challenge', decoupled);
		await settle();
		challenge.refuseChallenges(true);
		host.emit('rpc:challenge', { ...decoupled, id: 'c9' });
		await settle();
		expect(engineCalls('cancelChallenge')).toEqual([{ id: 'c1' }, { id: 'c9' }]);
		challenge.refuseChallenges(false);

		bridge.unlocked.set(false);
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
		expect(host.listening()).not.toContain('rpc:challenge');
	});

	it('while locked nothing is subscribed', async () => {
		await mount({ unlocked: false });
		expect(host.listening()).toEqual([]);
		host.emit('rpc:challenge', decoupled);
		await settle();
		expect(lib.screen.queryByRole('alertdialog')).toBeNull();
	});
});
