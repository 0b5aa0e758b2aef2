import { fireEvent, render, screen } from '@testing-library/svelte';
import { beforeEach, describe, expect, it, vi } from 'vitest';
import EditorHost from '$lib/editor/EditorHost.svelte';
import { EditorState } from '$lib/editor/editorState.svelte';
import { fake, reset, settle } from '$fakes/fakeBridge';
import { fakeEngine } from '$fakes/fakeEngine';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

const record = { id: 'dkb-giro', label: 'Giro', source: 'dkb', folder: 'DKB' };

beforeEach(() => reset());

describe('closing the editor', () => {
	// The screen's list is reloaded when the engine took anything of the edit,
	// also when the save failed later and the user gave up.
	it.each([
		{ name: 'without a save', entries: {}, reloads: 0, editing: 'dkb-giro' },
		{
			name: 'after a refused save',
			entries: { 'Account-ID': 'dkb-tagesgeld' },
			reloads: 0,
			editing: 'dkb-giro'
		},
		{
			name: 'after a save taken in part',
			entries: { 'Account-ID': 'dkb-neu', 'Ziel-Unterordner': '../aus' },
			reloads: 1,
			editing: 'dkb-neu'
		}
	] as { name: string; entries: Record<string, string>; reloads: number; editing: string }[])(
		'$name',
		async ({ entries, reloads, editing }) => {
			const engine = fakeEngine([record, { ...record, id: 'dkb-tagesgeld' }]);
			fake.answer = engine.answer;
			const editor = new EditorState();
			const reload = vi.fn(async () => {});
			editor.edit(engine.list()[0]);
			render(EditorHost, { props: { editor, reload } });
			for (const [label, value] of Object.entries(entries))
				await fireEvent.input(screen.getByLabelText(label), { target: { value } });
			if (Object.keys(entries).length > 0) {
				await fireEvent.submit(document.querySelector('form')!);
				await settle();
				expect(document.querySelector('.error')).not.toBeNull();
			}
			// The screen's editor state follows the account as the engine has it.
			expect(editor.account?.id).toBe(editing);
			await fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
			await settle();
			expect(screen.queryByRole('dialog')).toBeNull();
			expect(editor.mode).toBeNull();
			expect(reload).toHaveBeenCalledTimes(reloads);
		}
	);

	it('after a save, reloads and starts afresh on the next opening', async () => {
		const engine = fakeEngine([record]);
		fake.answer = engine.answer;
		const editor = new EditorState();
		const reload = vi.fn(async () => {});
		editor.edit(engine.list()[0]);
		render(EditorHost, { props: { editor, reload } });
		await fireEvent.input(screen.getByLabelText('Label'), { target: { value: 'Neu' } });
		await fireEvent.submit(document.querySelector('form')!);
		await settle();
		expect(editor.mode).toBeNull();
		expect(reload).toHaveBeenCalledOnce();
		editor.edit(engine.list()[0]);
		await settle();
		await fireEvent.click(screen.getByRole('button', { name: 'Abbrechen' }));
		await settle();
		expect(reload).toHaveBeenCalledOnce();
	});
});
