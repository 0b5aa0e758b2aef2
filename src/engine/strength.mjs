// How strong a new master password looks, by the same rule as the window's
// set-up meter (ui/src/lib/setup/strength.ts): its length, the kinds of
// characters it uses and how many of them differ.
import { MIN_PASSWORD_LENGTH } from './init.mjs';

const KINDS = [/\p{Ll}/u, /\p{Lu}/u, /\p{Nd}/u, /[^\p{Ll}\p{Lu}\p{Nd}]/u];

export const WEAK_QUESTION = 'Sehr schwaches Passwort – trotzdem verwenden?';

// "zu kurz", "schwach", "mittel" or "stark".
export function strengthLevel(password) {
  const chars = [...password];
  const classes = KINDS.filter((kind) => kind.test(password)).length;
  if (chars.length < MIN_PASSWORD_LENGTH) return 'zu kurz';
  if (new Set(chars).size < 5) return 'schwach';
  if (chars.length >= 16 || (chars.length >= 12 && classes >= 3)) return 'stark';
  if (chars.length >= 12 || classes >= 3) return 'mittel';
  return 'schwach';
}

export const isWeak = (password) => strengthLevel(password) === 'schwach';
