import { afterEach, describe, expect, it, vi } from 'vitest';
import * as catalogue from '$lib/catalogue';
import { sourceList } from '$engine/providers/index.mjs';

const rpcCall = vi.fn();
vi.mock('$lib/bridge', () => ({ rpcCall: (...args: unknown[]) => rpcCall(...args) }));

const sources = await import('./sources.svelte');
const { engineSources, parseSources } = sources;

// The engine's own description of the mailbox source.
const mail = (await sourceList({})).find((s) => s.key === 'imap')!;

afterEach(() => {
	engineSources.answer = null;
	rpcCall.mockReset();
});

describe('parseSources', () => {
	it.each([
		[
			'an older engine: real keys only, nothing beyond the eight',
			[
				{ key: 'ovh', real: true },
				{ key: 'dkb', real: false }
			],
			{ real: ['ovh'], reasons: [], offered: [] }
		],
		[
			'a simulated source with its reason',
			[{ key: 'n26', real: false, reason: ' N26 hat keine Schnittstelle. ' }],
			{ real: [], reasons: [['n26', 'N26 hat keine Schnittstelle.']], offered: [] }
		],
		[
			'a reason of a real source is not one',
			[{ key: 'ovh', real: true, reason: 'x' }],
			{ real: ['ovh'], reasons: [], offered: [] }
		],
		[
			'a source beyond the eight, described',
			[mail],
			{ real: ['imap'], reasons: [], offered: ['imap'] }
		],
		// The eight stay the catalogue's whatever the engine says of them.
		[
			'one of the eight, described otherwise',
			[{ ...mail, key: 'dkb', label: 'Deutsche Kreditbank' }],
			{ real: ['dkb'], reasons: [], offered: [] }
		],
		[
			'a field the page cannot show',
			[{ ...mail, fields: [{ key: 'k', label: 'L', type: 'number' }] }],
			{ real: ['imap'], reasons: [], offered: [] }
		],
		[
			'two fields of one key',
			[{ ...mail, fields: [mail.fields[0], mail.fields[0]] }],
			{ real: ['imap'], reasons: [], offered: [] }
		],
		['no label', [{ ...mail, label: '' }], { real: ['imap'], reasons: [], offered: [] }],
		[
			'a source given twice counts once',
			[mail, { ...mail, label: 'Zweites' }],
			{ real: ['imap'], reasons: [], offered: ['imap'] }
		]
	])('%s', (_name, answer, expected) => {
		const parsed = parseSources(answer)!;
		expect({
			real: [...parsed.real],
			reasons: [...parsed.reasons],
			offered: parsed.offered.map((o) => o.key)
		}).toEqual(expected);
	});

	it.each([[null], [{ ovh: true }], [[{ real: true }]], [['ovh']]])('%j is no answer', (answer) => {
		expect(parseSources(answer)).toBeNull();
	});
});

describe('engineSources', () => {
	it('counts nothing as simulated until the engine answered; loads at once share one question; a failed one keeps what was known', async () => {
		rpcCall.mockRejectedValueOnce(new Error('Engine läuft nicht'));
		await engineSources.load();
		expect(engineSources.simulated('dkb')).toBe(false);

		rpcCall.mockResolvedValueOnce([
			{ key: 'ovh', real: true },
			{ key: 'dkb', real: false }
		]);
		await Promise.all([engineSources.load(), engineSources.load()]);
		expect(rpcCall).toHaveBeenCalledTimes(2);
		expect(rpcCall).toHaveBeenLastCalledWith('sources');
		expect(engineSources.simulated('ovh')).toBe(false);
		expect(engineSources.simulated('dkb')).toBe(true);
		// A source the engine does not list has no provider there either.
		expect(engineSources.simulated('stadtwerke')).toBe(true);

		rpcCall.mockRejectedValueOnce(new Error('weg'));
		await engineSources.load();
		expect(engineSources.simulated('dkb')).toBe(true);
	});
});

// Every lookup of the catalogue, for one key.
const look = (lookup: typeof catalogue | typeof sources, key: string) => ({
	label: lookup.sourceLabel(key),
	icon: lookup.sourceIcon(key),
	group: lookup.sourceGroup(key),
	folder: lookup.defaultFolder(key),
	fields: lookup.credentialFields(key)
});

describe('lookups', () => {
	const keys = [...catalogue.sourceKeys, 'imap', 'xyz', 'DKB', 'constructor'];

	it.each([
		['before the engine answered', null],
		['with an engine that offers nothing beyond the eight', [{ key: 'ovh', real: true }]]
	])('%s: exactly the catalogue, its fallbacks included', (_name, answer) => {
		engineSources.answer = answer && parseSources(answer);
		expect(sources.sourceKeys()).toEqual(catalogue.sourceKeys);
		for (const key of keys) expect(look(sources, key), key).toEqual(look(catalogue, key));
		expect(sources.simulatedReason('gothaer')).toBe(
			'Für Gothaer gibt es noch keinen echten Abruf: Läufe werden nur simuliert und legen keine Dokumente ab.'
		);
	});

	it('with a source offered beyond the eight: it follows them, shown as the engine describes it', () => {
		engineSources.answer = parseSources([
			{ key: 'dkb', real: true, label: 'Deutsche Kreditbank', icon: 'x', group: 'G', fields: [] },
			{ key: 'amazon', real: false, reason: 'Amazon hat keine Schnittstelle' },
			mail
		]);
		expect(sources.sourceKeys()).toEqual([...catalogue.sourceKeys, 'imap']);
		expect(look(sources, 'imap')).toEqual({
			label: mail.label,
			icon: mail.icon,
			group: mail.group,
			folder: mail.defaultFolder,
			fields: mail.fields
		});
		for (const key of keys.filter((k) => k !== 'imap'))
			expect(look(sources, key), key).toEqual(look(catalogue, key));
		expect(sources.simulatedReason('amazon')).toBe(
			'Amazon hat keine Schnittstelle. Läufe werden nur simuliert und legen keine Dokumente ab.'
		);
	});
});

describe("the engine's own table", () => {
	it('describes the eight exactly as the catalogue does, and the page takes what it offers beyond them', async () => {
		const table = await sourceList({});
		for (const key of catalogue.sourceKeys) {
			const entry = table.find((s) => s.key === key)!;
			expect(
				{
					label: entry.label,
					icon: entry.icon,
					group: entry.group,
					folder: entry.defaultFolder,
					fields: entry.fields
				},
				key
			).toEqual(look(catalogue, key));
		}
		const parsed = parseSources(table)!;
		expect(parsed.offered.map((o) => o.key)).toEqual(
			table.map((s) => s.key).filter((k) => !catalogue.sourceKeys.includes(k))
		);
	});
});
