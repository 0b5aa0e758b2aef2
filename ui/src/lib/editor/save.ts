// What saving the account editor sends to the engine. Kept apart from the
// dialog so the order of calls and the checks can be followed step by step.
import type { AccountRecord } from '$lib/accounts';
import { credentialFields, defaultFolder } from '$lib/catalogue';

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
}

export type RpcCall = (method: string, params?: unknown) => Promise<unknown>;

/** A field of the editor: the ID, label, folder, or a credential by its key. */
export type EditorField = 'id' | 'label' | 'folder' | `cred-${string}`;

/**
 * Where a save stands: the field whose step is under way (null for a step of
 * no single field). After a failure it names the field the failure is about,
 * so the dialog can mark that field and lead the user there.
 */
export interface SaveStep {
	field: EditorField | null;
}

/**
 * The credentials object for `source`: one member per field, the value as typed.
 * Throws with `missing(label)` for the first field that is missing or empty.
 */
export function collectCredentials(
	source: string,
	typed: Record<string, string | undefined>,
	missing: (label: string) => string,
	step: SaveStep = { field: null }
): Record<string, string> {
	const out: Record<string, string> = {};
	for (const field of credentialFields(source)) {
		const value = typed[field.key];
		step.field = `cred-${field.key}`;
		if (value === undefined || value === '') throw new Error(missing(field.label));
		out[field.key] = value;
	}
	step.field = null;
	return out;
}

/** Creates the account with one "addAccount" call. */
export async function saveNew(
	v: EditorValues,
	call: RpcCall,
	step: SaveStep = { field: null }
): Promise<void> {
	const id = v.idText.trim();
	step.field = 'id';
	if (id === '') throw new Error('Account-ID darf nicht leer sein.');
	const credentials = collectCredentials(
		v.source,
		v.credentials,
		(l) => `Feld "${l}" fehlt.`,
		step
	);
	// The ID stands in only for a completely empty label text.
	const label = (v.labelText === '' ? v.idText : v.labelText).trim();
	const folder = v.folderText.trim() || defaultFolder(v.source) || v.source;
	try {
		await call('addAccount', { account: { id, label, source: v.source, folder, credentials } });
	} catch (e) {
		// Of the engine's refusals only a taken ID is about one field.
		if (/existiert bereits/.test(String(e))) step.field = 'id';
		throw e;
	}
}

/**
 * Applies the changes to `record`, one call after another. The first failure
 * ends it; what the engine already did stays done.
 */
export async function saveChanges(
	record: AccountRecord,
	v: EditorValues,
	call: RpcCall,
	step: SaveStep = { field: null }
): Promise<void> {
	let id = record.id;
	const newId = v.idText.trim();
	if (newId !== '' && newId !== id) {
		step.field = 'id';
		await call('renameAccount', { oldId: id, newId });
		id = newId;
	}
	const label = v.labelText.trim();
	if (label !== (record.label ?? '')) {
		step.field = 'label';
		await call('setAccountOption', { id, field: 'label', value: label });
	}
	const folder = v.folderText.trim();
	if (folder !== (record.folder ?? '')) {
		step.field = 'folder';
		await call('setAccountOption', { id, field: 'folder', value: folder });
	}
	if (v.newCredentials) {
		const credentials = collectCredentials(
			v.source,
			v.credentials,
			(l) => `Feld "${l}" fehlt (oder Häkchen "Credentials neu setzen" entfernen).`,
			step
		);
		step.field = null;
		await call('setCredentials', { id, credentials });
	}
	step.field = null;
}
