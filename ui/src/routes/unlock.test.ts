import { fireEvent, render, screen } from '@testing-library/svelte';
import userEvent from '@testing-library/user-event';
import { tick } from 'svelte';
import { get } from 'svelte/store';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { unlocked } from '$lib/bridge';
import Unlock from './+page.svelte';
import { answering, deferred, installFakeHost, type Answers, type FakeHost } from '$fakes/fakeHost';

const goto = vi.hoisted(() => vi.fn(async (_path: string) => {}));
vi.mock('$app/navigation', () => ({ goto }));

let host: FakeHost;
/** Per-method answers; a method without one never answers. */
let answers: Answers;

beforeEach(() => {
	answers = { configExists: () => true };
	host = installFakeHost(answering(() => answers));
	unlocked.set(false);
	goto.mockClear();
});
afterEach(() => host.uninstall());

const field = () => screen.getByLabelText('Master-Passwort') as HTMLInputElement;
const button = () => screen.getByRole('button') as HTMLButtonElement;
const unlockCalls = () => host.commands().filter((c) => c.args.method === 'unlock');
const flush = () => new Promise((r) => setTimeout(r, 0)).then(tick);

describe('unlock page', () => {
	it('probes once for a configuration, with null params', async () => {
		render(Unlock);
		await flush();
		expect(host.commands()).toEqual([
			{ cmd: 'rpc_call', args: { method: 'configExists', params: null } }
		]);
		expect(field()).toHaveAttribute('id', 'pw');
		expect(field()).toHaveAttribute('type', 'password');
		expect(field()).toHaveAttribute('autocomplete', 'current-password');
	});

	it.each([
		['false', () => false, true],
		['null', () => null, true],
		['true', () => true, false],
		['a failure', () => Promise.reject('gesperrt'), false],
		['nothing (never answers)', undefined, false]
	])('on %s shows the set-up hint: %s', async (_name, answer, hint) => {
		if (answer) answers.configExists = answer;
		else delete answers.configExists;
		render(Unlock);
		await flush();
		expect(screen.queryByText('node src/cli.mjs init')?.tagName ?? null).toBe(hint ? 'CODE' : null);
		expect(screen.queryByLabelText('Master-Passwort') === null).toBe(hint);
	});

	it('replaces a form the user is typing in with the hint', async () => {
		const probe = deferred();
		answers.configExists = () => probe.promise;
		render(Unlock);
		await userEvent.type(field(), 'geheim');
		probe.resolve(false);
		await flush();
		expect(screen.queryByLabelText('Master-Passwort')).toBeNull();
		expect(screen.getByText(/Noch keine Konfiguration vorhanden/)).toHaveClass('hint');
	});

	it('enables the button only for a non-empty password, and ignores Enter on an empty one', async () => {
		render(Unlock);
		expect(button()).toHaveTextContent('Entsperren');
		expect(button()).toBeDisabled();
		await fireEvent.submit(field().form!);
		expect(unlockCalls()).toEqual([]);
		await userEvent.type(field(), 'x');
		expect(button()).toBeEnabled();
	});

	it('is busy while unlocking, then marks unlocked and goes to the dashboard', async () => {
		const reply = deferred();
		answers.unlock = () => reply.promise;
		render(Unlock);
		await userEvent.type(field(), '   ');
		await userEvent.click(button());
		expect(unlockCalls()).toEqual([
			{ cmd: 'rpc_call', args: { method: 'unlock', params: { password: '   ' } } }
		]);
		expect(field()).toBeDisabled();
		expect(button()).toBeDisabled();
		expect(button()).toHaveTextContent('Entsperre …');
		expect(get(unlocked)).toBe(false);

		reply.resolve(null);
		await flush();
		expect(get(unlocked)).toBe(true);
		expect(goto).toHaveBeenCalledWith('/dashboard');
	});

	it('shows a failure as it comes, keeps the password, and clears it on the next attempt', async () => {
		const second = deferred();
		const replies = [() => Promise.reject('Falsches Master-Passwort.'), () => second.promise];
		answers.unlock = () => replies.shift()!();
		render(Unlock);
		await userEvent.type(field(), 'falsch{Enter}');
		await flush();
		expect(screen.getByText('Falsches Master-Passwort.')).toHaveClass('error');
		expect(field()).toHaveValue('falsch');
		expect(field()).toBeEnabled();
		expect(button()).toHaveTextContent('Entsperren');
		expect(get(unlocked)).toBe(false);

		await userEvent.click(button());
		expect(screen.queryByText('Falsches Master-Passwort.')).toBeNull();
		expect(goto).not.toHaveBeenCalled();
	});

	it('has focus in the field when shown, and again with its text selected after a failure', async () => {
		answers.unlock = () => Promise.reject('Falsches Master-Passwort.');
		render(Unlock);
		expect(document.activeElement).toBe(field());
		expect(field()).not.toHaveAttribute('aria-invalid');
		await userEvent.type(field(), 'falsch{Enter}');
		await flush();
		expect(document.activeElement).toBe(field());
		expect([field().selectionStart, field().selectionEnd]).toEqual([0, 6]);
		const error = screen.getByRole('alert');
		expect(error).toHaveTextContent('Falsches Master-Passwort.');
		expect(field()).toHaveAttribute('aria-invalid', 'true');
		expect(field()).toHaveAttribute('aria-describedby', error.id);
	});

	it('shows a failed navigation, with unlocked already set', async () => {
		answers.unlock = () => null;
		goto.mockRejectedValueOnce(new Error('Navigation abgebrochen'));
		render(Unlock);
		await userEvent.type(field(), 'pw{Enter}');
		await flush();
		expect(screen.getByText('Error: Navigation abgebrochen')).toHaveClass('error');
		expect(get(unlocked)).toBe(true);
		expect(button()).toBeEnabled();
	});
});
