// The sources the UI knows: labels, icons, dashboard groups, default folders
// and the credential fields an account of each source asks for. Plain data;
// every lookup answers for any key, known or not, and matches it with case.

export interface CredentialField {
	key: string;
	label: string;
	type: 'text' | 'password';
	autocomplete: string;
	hint?: string;
}

interface SourceMeta {
	label: string;
	icon: string;
	group: string;
}

const bank = '\u{1F3E6}';
const shield = '\u{1F6E1}\u{FE0F}';
const globe = '\u{1F310}';
const parcel = '\u{1F4E6}';
const folder = '\u{1F4C1}';

/** The group of every source key the catalogue does not hold. */
export const otherGroup = 'Sonstige';

/** Default folder per source; its key order is the order of `sourceKeys`. */
export const defaultFolders: Readonly<Record<string, string>> = Object.freeze({
	dkb: 'DKB',
	'vw-bank': 'VW-BANK',
	n26: 'N26',
	fyrst: 'fyrst',
	ing: 'ING',
	gothaer: 'Gothaer',
	ovh: 'OVH',
	amazon: 'Amazon'
});

export const sourceMeta: Readonly<Record<string, SourceMeta>> = Object.freeze({
	dkb: { label: 'DKB', icon: bank, group: 'Banken' },
	'vw-bank': { label: 'VW Bank', icon: bank, group: 'Banken' },
	n26: { label: 'N26', icon: bank, group: 'Banken' },
	fyrst: { label: 'Fyrst', icon: bank, group: 'Banken' },
	ing: { label: 'ING', icon: bank, group: 'Banken' },
	gothaer: { label: 'Gothaer', icon: shield, group: 'Versicherungen' },
	ovh: { label: 'OVH', icon: globe, group: 'Hosting' },
	amazon: { label: 'Amazon', icon: parcel, group: 'Geschäfte' }
});

export const sourceKeys: readonly string[] = Object.freeze(Object.keys(defaultFolders));

export const groupIcons: Readonly<Record<string, string>> = Object.freeze({
	Banken: bank,
	Versicherungen: shield,
	Hosting: globe,
	Geschäfte: parcel,
	[otherGroup]: folder
});

export const defaultCredentialFields: readonly CredentialField[] = Object.freeze([
	{
		key: 'username',
		label: 'Login / Benutzername / E-Mail',
		type: 'text',
		autocomplete: 'username'
	},
	{
		key: 'password',
		label: 'Login-Passwort / PIN',
		type: 'password',
		autocomplete: 'current-password'
	}
]);

/** The provider's European API host, where its tokens and apps are created. */
export const ovhEuApiHost = 'eu.api.ovh.com';

export const sourceCredentialFields: Readonly<Record<string, readonly CredentialField[]>> =
	Object.freeze({
		ovh: Object.freeze([
			{
				key: 'appKey',
				label: 'OVH Application Key',
				type: 'text',
				autocomplete: 'off',
				hint: `Token Manager: https://${ovhEuApiHost}/createToken/  oder App: https://${ovhEuApiHost}/createApp/`
			},
			{ key: 'appSecret', label: 'OVH Application Secret', type: 'password', autocomplete: 'off' },
			{
				key: 'consumerKey',
				label: 'OVH Consumer Key',
				type: 'password',
				autocomplete: 'off',
				hint: 'Aus Token Manager oder per /auth/credential geholt — leer geht (noch) nicht in der GUI.'
			}
		] as CredentialField[])
	});

// Own-property lookups only, so keys such as "constructor" or "__proto__"
// fall back like any other unknown key.
function own<T>(table: Readonly<Record<string, T>>, key: string): T | undefined {
	return Object.prototype.hasOwnProperty.call(table, key) ? table[key] : undefined;
}

export function sourceLabel(source: string): string {
	return own(sourceMeta, source)?.label ?? source;
}

export function sourceIcon(source: string): string {
	return own(sourceMeta, source)?.icon ?? folder;
}

export function sourceGroup(source: string): string {
	return own(sourceMeta, source)?.group ?? otherGroup;
}

export function groupIcon(group: string): string {
	return own(groupIcons, group) ?? folder;
}

export function defaultFolder(source: string): string | undefined {
	return own(defaultFolders, source);
}

export function credentialFields(source: string): readonly CredentialField[] {
	return own(sourceCredentialFields, source) ?? defaultCredentialFields;
}
