// What saving the account editor sends to the engine. Kept apart from the
// dialog so the order of calls and the checks can be followed step by step.
import type { AccountRecord } from '$lib/accounts';
import { credentialFields, defaultFolder } from '$lib/sources.svelte';

export type { AccountRecord };

/** What the user has entered in the dialog. */
export interface EditorValues {
	source: string;
	idText: string;
	labelText: string;
	folderText: string;
	/** Typed text per credential key; a key is present once its field was typed into. */
	credentials: Record<string, string | undefined>;
	/** Always true when creating; the "Credentials neu setzen" box when editing. */
	newCredentials: boolean;
	/** The options of the source the editor shows (see sourceOptions.ts), by key. */
	options?: Record<string, string>;
}

export type RpcCall = (method: string, params?: unknown) => Promise<unknown>;

/** A field of the editor: the ID, label, folder, a credential or a source's option by its key. */
export type EditorField = 'id' | 'label' | 'folder' | `cred-${string}` | `option-${string}`;

/** One engine call of a save. */
export type Change =
	| { method: 'addAccount'; params: { account: Record<string, unknown> } }
	| { method: 'renameAccount'; params: { oldId: string; newId: string } }
	| {
			method: 'setAccountOption';
			params: { id: string; field: string; value: string; moveDocuments?: boolean };
	  }
	| { method: 'setCredentials'; params: { id: string; credentials: Record<string, string> } };

/** Sends one change; resolves once the engine took it, else rejects with a SaveFailure. */
export type SendChange = (change: Change) => Promise<void>;

/** A save that ended: the text the dialog shows and the field it is about (null for none). */
export class SaveFailure extends Error {
	constructor(
		readonly text: string,
		readonly field: EditorField | null
	) {
		super(text);
	}
}

/** A failure of the dialog's own checks; its text reads as a thrown Error's does. */
function ownCheck(message: string, field: EditorField): SaveFailure {
	return new SaveFailure(`Error: ${message}`, field);
}

/** The editor's field for an account member the engine names in a refusal. */
const FIELD_OF_MEMBER: Record<string, EditorField> = { id: 'id', label: 'label', folder: 'folder' };

/**
 * Which editor field the engine's refusal `text` of `change` is about. The
 * engine answers the failed change again through "checkAccountChange" with
 * {field, message}; its field counts only for the same text. Null when the
 * refusal is about no field, or the engine cannot say.
 */
async function refusedField(
	call: RpcCall,
	change: Change,
	text: string
): Promise<EditorField | null> {
	let answer: unknown;
	try {
		answer = await call('checkAccountChange', change);
	} catch {
		return null;
	}
	if (answer === null || typeof answer !== 'object') return null;
	const { field, message } = answer as { field?: unknown; message?: unknown };
	if (message !== text || typeof field !== 'string') return null;
	if (Object.hasOwn(FIELD_OF_MEMBER, field)) return FIELD_OF_MEMBER[field];
	// One of the credentials ("credentials.bankCode").
	if (field.startsWith('credentials.')) return `cred-${field.slice('credentials.'.length)}`;
	// A source's option: the refusal of its own change.
	if (change.method === 'setAccountOption' && field === change.params.field)
		return `option-${field}`;
	return null;
}

/** Sends each change with `call`; a refusal comes back with the field the engine says it is about. */
export function engineSender(call: RpcCall): SendChange {
	return async (change) => {
		try {
			await call(change.method, change.params);
		} catch (e) {
			const text = String(e);
			throw new SaveFailure(text, await refusedField(call, change, text));
		}
	};
}

/**
 * Sends as `send` does, with the folder change taking the account's
 * documents along into the new folder (`moveDocuments`) or leaving them.
 */
export function movingDocuments(send: SendChange, moveDocuments: boolean): SendChange {
	return (change) =>
		send(
			change.method === 'setAccountOption' && change.params.field === 'folder'
				? { ...change, params: { ...change.params, moveDocuments } }
				: change
		);
}

/** Whether saving `v` changes the folder of the account `record`. */
export function changesFolder(record: AccountRecord, v: EditorValues): boolean {
	return v.folderText.trim() !== (record.folder ?? '');
}

/** The account as it is once the engine took `change`. */
export function afterChange(record: AccountRecord, change: Change): AccountRecord {
	switch (change.method) {
		case 'renameAccount':
			return { ...record, id: change.params.newId };
		case 'setAccountOption': {
			const { field, value } = change.params;
			if (field === 'label' || field === 'folder') return { ...record, [field]: value };
			return { ...record, options: { ...record.options, [field]: value } };
		}
		case 'setCredentials':
			return { ...record, hasCredentials: true };
		default:
			return record;
	}
}

/**
 * The credentials object for `source`: one member per field, the value as typed.
 * Fails with `missing(label)` for the first field that is missing or empty.
 */
export function collectCredentials(
	source: string,
	typed: Record<string, string | undefined>,
	missing: (label: string) => string
): Record<string, string> {
	const out: Record<string, string> = {};
	for (const field of credentialFields(source)) {
		// A field the engine gives a start value shows it until typed into.
		const value = typed[field.key] ?? field.value;
		if (value === undefined || value === '')
			throw ownCheck(missing(field.label), `cred-${field.key}`);
		out[field.key] = value;
	}
	return out;
}

/** Creates the account with one "addAccount" change. */
export async function saveNew(v: EditorValues, send: SendChange): Promise<void> {
	const id = v.idText.trim();
	if (id === '') throw ownCheck('Account-ID darf nicht leer sein.', 'id');
	const credentials = collectCredentials(v.source, v.credentials, (l) => `Feld "${l}" fehlt.`);
	// The ID stands in only for a completely empty label text.
	const label = (v.labelText === '' ? v.idText : v.labelText).trim();
	const folder = v.folderText.trim() || defaultFolder(v.source) || v.source;
	await send({
		method: 'addAccount',
		params: { account: { id, label, source: v.source, folder, credentials } }
	});
}

/**
 * Brings the account `record` (as it is in the engine now) to the entered
 * values, one change after another. The first failure ends it; what the
 * engine already took stays done, and `applied` hears the account as each
 * change left it, so a second save goes on from there. Resolves with the
 * account as the save left it.
 */
export async function saveChanges(
	record: AccountRecord,
	v: EditorValues,
	send: SendChange,
	applied: (record: AccountRecord) => void = () => {}
): Promise<AccountRecord> {
	let current = record;
	const apply = async (change: Change) => {
		await send(change);
		current = afterChange(current, change);
		applied(current);
	};
	const newId = v.idText.trim();
	if (newId !== '' && newId !== current.id) {
		await apply({ method: 'renameAccount', params: { oldId: current.id, newId } });
	}
	const label = v.labelText.trim();
	if (label !== (current.label ?? '')) {
		await apply({
			method: 'setAccountOption',
			params: { id: current.id, field: 'label', value: label }
		});
	}
	const folder = v.folderText.trim();
	if (folder !== (current.folder ?? '')) {
		await apply({
			method: 'setAccountOption',
			params: { id: current.id, field: 'folder', value: folder }
		});
	}
	for (const [field, text] of Object.entries(v.options ?? {})) {
		const value = text.trim();
		if (value !== (current.options?.[field] ?? '')) {
			await apply({ method: 'setAccountOption', params: { id: current.id, field, value } });
		}
	}
	if (v.newCredentials) {
		const credentials = collectCredentials(
			v.source,
			v.credentials,
			(l) => `Feld "${l}" fehlt (oder Häkchen "Credentials neu setzen" entfernen).`
		);
		await apply({ method: 'setCredentials', params: { id: current.id, credentials } });
	}
	return current;
}
