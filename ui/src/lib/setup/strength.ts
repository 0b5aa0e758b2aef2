// How strong a new master password looks, from what can be seen in it alone:
// its length, the kinds of characters it uses and how many of them differ.
// No word list: a long passphrase of common words still counts as long.

/** Fewest characters a new master password may have. */
export const minLength = 8;

export type StrengthLevel = 'zu kurz' | 'schwach' | 'mittel' | 'stark';

export interface Strength {
	level: StrengthLevel;
	/** Characters (code points, so "ä" or an emoji count once). */
	length: number;
	/** Kinds used: lower-case letters, upper-case letters, digits, anything else. */
	classes: number;
}

const kinds = [/\p{Ll}/u, /\p{Lu}/u, /\p{Nd}/u, /[^\p{Ll}\p{Lu}\p{Nd}]/u];

export function passwordStrength(password: string): Strength {
	const chars = [...password];
	const length = chars.length;
	const classes = kinds.filter((kind) => kind.test(password)).length;
	let level: StrengthLevel;
	if (length < minLength) level = 'zu kurz';
	// A few characters repeated ("aaaaaaaa", "abababab") are weak at any length.
	else if (new Set(chars).size < 5) level = 'schwach';
	else if (length >= 16 || (length >= 12 && classes >= 3)) level = 'stark';
	else if (length >= 12 || classes >= 3) level = 'mittel';
	else level = 'schwach';
	return { level, length, classes };
}

/** Why a new password cannot be taken, or '' when it can. */
export function setupRefusal(password: string, repeated: string): string {
	if ([...password].length < minLength) {
		return `Das Master-Passwort muss mindestens ${minLength} Zeichen lang sein.`;
	}
	if (password !== repeated) return 'Die beiden Passwörter stimmen nicht überein.';
	return '';
}
