import { describe, expect, it } from 'vitest';
import { foreignDefault } from './folderNote';

describe('foreignDefault', () => {
	it.each([
		// source, folder, typed, expected
		['ovh', 'DKB', false, { owner: 'dkb', own: 'OVH' }],
		['amazon', 'VW-BANK', false, { owner: 'vw-bank', own: 'Amazon' }],
		['ovh', 'OVH', false, null],
		['ovh', 'DKB', true, null],
		['ovh', 'Belege/DKB', false, null],
		['ovh', 'dkb', false, null],
		['stadtwerke', 'DKB', false, null],
		['constructor', 'DKB', false, null],
		['ovh', '', false, null]
	] as const)('%s with folder %j (typed: %s)', (source, folder, typed, expected) => {
		expect(foreignDefault(source, folder, typed)).toEqual(expected);
	});
});
