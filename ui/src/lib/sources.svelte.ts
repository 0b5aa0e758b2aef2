// The sources as the screens show them. The catalogue's eight stay exactly
// as the catalogue has them; the engine says through "sources" which of
// them it fetches for real (and why not), and describes the sources it
// serves beyond them: those follow the eight, shown as the engine describes
// them. Every lookup answers for any key; a key neither knows gets the
// catalogue's fallbacks. Each page asks once when it is shown; until an
// answer came there is nothing beyond the eight and nothing counts as
// simulated. A source marked `options: true` has accounts with options of
// their own, which the editor asks for ("accountOptions").
import { rpcCall } from '$lib/bridge';
import * as catalogue from '$lib/catalogue';
import type { CredentialField } from '$lib/catalogue';

/** A credential field of an engine-offered source: the catalogue's form, a text of several lines, a start value. */
export interface SourceField extends Omit<CredentialField, 'type'> {
	type: CredentialField['type'] | 'multiline';
	/** What a new account's field starts with. */
	value?: string;
}

/** A source the engine serves beyond the catalogue, as it describes it. */
export interface OfferedSource {
	key: string;
	label: string;
	icon: string;
	group: string;
	defaultFolder?: string;
	fields: readonly SourceField[];
}

/** What the page takes from the engine's answer to "sources". */
export interface SourcesAnswer {
	/** The keys fetched for real. */
	real: ReadonlySet<string>;
	/** Why a simulated source is simulated, where the engine says. */
	reasons: ReadonlyMap<string, string>;
	/** The well-described sources beyond the catalogue, in the engine's order. */
	offered: readonly OfferedSource[];
	/** The keys whose accounts carry options of their own. */
	withOptions: ReadonlySet<string>;
}

const FIELD_TYPES = new Set(['text', 'password', 'multiline']);
const isText = (v: unknown): v is string => typeof v === 'string';
const optionalText = (v: unknown) => v === undefined || isText(v);

function fieldOf(raw: unknown): SourceField | null {
	if (raw === null || typeof raw !== 'object') return null;
	const { key, label, type, autocomplete, hint, value } = raw as Record<string, unknown>;
	if (!isText(key) || key === '' || !isText(label) || !isText(type) || !FIELD_TYPES.has(type))
		return null;
	if (!optionalText(autocomplete) || !optionalText(hint) || !optionalText(value)) return null;
	const field: SourceField = {
		key,
		label,
		type: type as SourceField['type'],
		autocomplete: (autocomplete as string | undefined) ?? 'off'
	};
	if (hint !== undefined) field.hint = hint as string;
	if (value !== undefined) field.value = value as string;
	return field;
}

// A source beyond the catalogue that the page can show and create accounts
// of: every part of its description there and well-formed, else none.
function offeredOf(entry: Record<string, unknown>): OfferedSource | null {
	const { key, label, icon, group, defaultFolder, fields } = entry;
	if (
		!isText(key) ||
		!isText(label) ||
		label === '' ||
		!isText(icon) ||
		!isText(group) ||
		group === ''
	)
		return null;
	if (!optionalText(defaultFolder) || !Array.isArray(fields)) return null;
	const parsed = fields.map(fieldOf);
	if (parsed.some((f) => f === null) || new Set(fields.map((f) => f.key)).size !== fields.length)
		return null;
	const source: OfferedSource = { key, label, icon, group, fields: parsed as SourceField[] };
	if (isText(defaultFolder) && defaultFolder !== '') source.defaultFolder = defaultFolder;
	return source;
}

/** The engine's answer to "sources"; null for anything that is not a list of sources. */
export function parseSources(answer: unknown): SourcesAnswer | null {
	if (!Array.isArray(answer)) return null;
	const real = new Set<string>();
	const reasons = new Map<string, string>();
	const offered: OfferedSource[] = [];
	const withOptions = new Set<string>();
	for (const entry of answer) {
		if (entry === null || typeof entry !== 'object') return null;
		const e = entry as Record<string, unknown>;
		if (!isText(e.key)) return null;
		if (e.options === true) withOptions.add(e.key);
		if (e.real === true) real.add(e.key);
		else if (isText(e.reason) && e.reason.trim() !== '') reasons.set(e.key, e.reason.trim());
		// The catalogue's eight stay the catalogue's; a key given twice counts once.
		if (Object.hasOwn(catalogue.defaultFolders, e.key) || offered.some((o) => o.key === e.key))
			continue;
		const source = offeredOf(e);
		if (source !== null) offered.push(source);
	}
	return { real, reasons, offered, withOptions };
}

class EngineSources {
	/** The engine's answer; null while it has not said. */
	answer: SourcesAnswer | null = $state.raw(null);
	#asking: Promise<void> | null = null;

	/**
	 * Asks the engine (a page does once, when it is shown); calls while a
	 * question is out share it. A failed question keeps what was known.
	 */
	load(): Promise<void> {
		this.#asking ??= rpcCall('sources')
			.then(
				(answer) => {
					this.answer = parseSources(answer);
				},
				() => {}
			)
			.finally(() => {
				this.#asking = null;
			});
		return this.#asking;
	}

	/** Whether accounts of `source` have options the editor shows ("accountOptions"). */
	hasOptions(source: string): boolean {
		return this.answer?.withOptions.has(source) ?? false;
	}

	/** Whether the engine only simulates runs of `source`. */
	simulated(source: string): boolean {
		return this.answer !== null && !this.answer.real.has(source);
	}

	/** The engine's description of `source` when it is one it offers beyond the catalogue. */
	offered(source: string): OfferedSource | undefined {
		return this.answer?.offered.find((o) => o.key === source);
	}

	/** The sources offered beyond the catalogue, in the engine's order. */
	get beyond(): readonly OfferedSource[] {
		return this.answer?.offered ?? [];
	}

	/** Why the engine simulates `source`, where it says. */
	reason(source: string): string | undefined {
		return this.answer?.reasons.get(source);
	}
}

export const engineSources = new EngineSources();

/** The catalogue's eight, then the sources the engine offers beyond them. */
export function sourceKeys(): readonly string[] {
	const beyond = engineSources.beyond;
	return beyond.length === 0
		? catalogue.sourceKeys
		: [...catalogue.sourceKeys, ...beyond.map((o) => o.key)];
}

export function sourceLabel(source: string): string {
	return engineSources.offered(source)?.label ?? catalogue.sourceLabel(source);
}

export function sourceIcon(source: string): string {
	return engineSources.offered(source)?.icon ?? catalogue.sourceIcon(source);
}

export function sourceGroup(source: string): string {
	return engineSources.offered(source)?.group ?? catalogue.sourceGroup(source);
}

export function groupIcon(group: string): string {
	return catalogue.groupIcon(group);
}

export function defaultFolder(source: string): string | undefined {
	const offered = engineSources.offered(source);
	return offered !== undefined ? offered.defaultFolder : catalogue.defaultFolder(source);
}

export function credentialFields(source: string): readonly SourceField[] {
	return engineSources.offered(source)?.fields ?? catalogue.credentialFields(source);
}

/** Why a run of a simulated source files nothing, for tooltips and notes: the engine's reason where it gives one. */
export function simulatedReason(source: string): string {
	const why = engineSources.reason(source);
	const runs = 'Läufe werden nur simuliert und legen keine Dokumente ab.';
	return why !== undefined
		? `${/[.!?]$/.test(why) ? why : `${why}.`} ${runs}`
		: `Für ${sourceLabel(source)} gibt es noch keinen echten Abruf: ${runs}`;
}
