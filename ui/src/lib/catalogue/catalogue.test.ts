import { describe, expect, it } from 'vitest';
import {
	credentialFields,
	defaultCredentialFields,
	defaultFolder,
	groupIcon,
	groupIcons,
	sourceGroup,
	sourceIcon,
	sourceKeys,
	sourceLabel,
	sourceMeta
} from './index';

const folderIcon = '\u{1F4C1}';

describe('source catalogue', () => {
	it('lists the eight sources in order, both tables with the same keys', () => {
		expect(sourceKeys).toEqual([
			'dkb',
			'vw-bank',
			'n26',
			'fyrst',
			'ing',
			'gothaer',
			'ovh',
			'amazon'
		]);
		expect(Object.keys(sourceMeta)).toEqual(sourceKeys);
	});

	// key, label, icon, group, default folder
	it.each([
		['dkb', 'DKB', '\u{1F3E6}', 'Banken', 'DKB'],
		['vw-bank', 'VW Bank', '\u{1F3E6}', 'Banken', 'VW-BANK'],
		['fyrst', 'Fyrst', '\u{1F3E6}', 'Banken', 'fyrst'],
		['gothaer', 'Gothaer', '\u{1F6E1}\u{FE0F}', 'Versicherungen', 'Gothaer'],
		['ovh', 'OVH', '\u{1F310}', 'Hosting', 'OVH'],
		['amazon', 'Amazon', '\u{1F4E6}', 'Geschäfte', 'Amazon'],
		// not in the catalogue: every lookup falls back
		['xyz', 'xyz', folderIcon, 'Sonstige', undefined],
		['DKB', 'DKB', folderIcon, 'Sonstige', undefined],
		['', '', folderIcon, 'Sonstige', undefined],
		['constructor', 'constructor', folderIcon, 'Sonstige', undefined],
		['__proto__', '__proto__', folderIcon, 'Sonstige', undefined]
	])('%j: label, icon, group and folder', (key, label, icon, group, folder) => {
		expect(sourceLabel(key)).toBe(label);
		expect(sourceIcon(key)).toBe(icon);
		expect(sourceGroup(key)).toBe(group);
		expect(defaultFolder(key)).toBe(folder);
	});

	it.each([
		['Banken', '\u{1F3E6}'],
		['Versicherungen', '\u{1F6E1}\u{FE0F}'],
		['Hosting', '\u{1F310}'],
		['Geschäfte', '\u{1F4E6}'],
		['Sonstige', folderIcon],
		['banken', folderIcon],
		['toString', folderIcon]
	])('groupIcon(%j)', (group, icon) => {
		expect(groupIcon(group)).toBe(icon);
	});

	it('gives every group in use an icon of its own table', () => {
		for (const key of sourceKeys) expect(groupIcons).toHaveProperty(sourceGroup(key));
	});

	it('asks ovh for its three provider fields and every other key for the defaults', () => {
		const ovh = credentialFields('ovh');
		expect(ovh.map((f) => [f.key, f.type, f.autocomplete])).toEqual([
			['appKey', 'text', 'off'],
			['appSecret', 'password', 'off'],
			['consumerKey', 'password', 'off']
		]);
		expect(ovh[0].hint).toBe(
			'Token Manager: https://eu.api.ovh.com/createToken/  oder App: https://eu.api.ovh.com/createApp/'
		);
		expect(ovh[1].hint).toBeUndefined();
		for (const key of ['dkb', 'amazon', 'OVH', 'xyz']) {
			expect(credentialFields(key)).toBe(defaultCredentialFields);
		}
		expect(
			defaultCredentialFields.map((f) => [f.key, f.label, f.type, f.autocomplete, f.hint])
		).toEqual([
			['username', 'Login / Benutzername / E-Mail', 'text', 'username', undefined],
			['password', 'Login-Passwort / PIN', 'password', 'current-password', undefined]
		]);
	});
});
