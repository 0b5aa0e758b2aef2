// A bank by what the user types for it: a bank code of eight digits, or a
// German IBAN (whose check digits are verified) that carries one. The bank
// is taken only when the institute data names it and it, or the project's
// own address table (addresses.mjs), gives an https FinTS address. Loads no
// protocol code, so the editor can ask while it is typed.
import { createRequire } from 'node:module';
import { ADDRESSES, knownAddress } from './addresses.mjs';

const require = createRequire(import.meta.url);

// The bank code could not be taken; `message` is the German text the user sees.
export class BankCodeError extends Error {}

// ISO 13616 check of an IBAN: the first four characters moved to the end,
// letters as 10…35, the number modulo 97 must be 1.
export function ibanCheckDigitsValid(iban) {
  const moved = iban.slice(4) + iban.slice(0, 4);
  let rest = 0;
  for (const ch of moved) {
    const value = ch >= 'A' && ch <= 'Z' ? String(ch.charCodeAt(0) - 55) : ch;
    for (const digit of value) rest = (rest * 10 + Number(digit)) % 97;
  }
  return rest === 1;
}

// The bank code in `text` (spaces allowed, as IBANs are written): eight
// digits, or the code inside a German IBAN. Throws a BankCodeError.
export function bankCodeOf(text) {
  const compact = String(text ?? '')
    .replace(/[\s\u00a0]+/g, '')
    .toUpperCase();
  if (compact === '') throw new BankCodeError('Bitte die Bankleitzahl oder die IBAN eingeben.');
  if (/^\d{8}$/.test(compact)) return compact;
  if (/^[A-Z]{2}\d{2}[A-Z0-9]+$/.test(compact)) {
    if (!compact.startsWith('DE'))
      throw new BankCodeError(
        'Nur deutsche IBANs (DE…) enthalten eine Bankleitzahl – bitte die Bankleitzahl eingeben.',
      );
    if (!/^DE\d{20}$/.test(compact)) throw new BankCodeError('Eine deutsche IBAN hat 22 Stellen: DE und 20 Ziffern.');
    if (!ibanCheckDigitsValid(compact))
      throw new BankCodeError('Die Prüfziffern der IBAN stimmen nicht – bitte die IBAN prüfen.');
    return compact.slice(4, 12);
  }
  throw new BankCodeError('Bitte eine Bankleitzahl (8 Ziffern) oder eine deutsche IBAN eingeben.');
}

let institutes;
function instituteData() {
  if (institutes === undefined) {
    try {
      institutes = require('fints-institute-db');
    } catch {
      institutes = [];
    }
  }
  return institutes;
}

const LEGAL_FORMS = /\s+(eG|e\.G\.|AG|GmbH|KGaA|SE|RVB|e\.V\.)$/;

// The name without doubled blanks; the short name also without a trailing
// legal form ("Raiffeisenbank Uffenheim-Neustadt eG RVB" → "Raiffeisenbank
// Uffenheim-Neustadt"), fit for a label and a folder.
export function bankNames(raw) {
  const name = String(raw ?? '')
    // eslint-disable-next-line no-control-regex -- control characters are dropped
    .replace(/[/\\\u0000-\u001f\u007f]/g, ' ')
    .replace(/\s+/g, ' ')
    .trim();
  let short = name;
  for (let m = LEGAL_FORMS.exec(short); m !== null && m.index > 0; m = LEGAL_FORMS.exec(short)) {
    short = short.slice(0, m.index);
  }
  return { name, shortName: short.slice(0, 60).trim() };
}

// The bank of `text` (see bankCodeOf): { code, name, shortName, url }.
// Throws a BankCodeError for a code the institute data does not name or
// that has no https FinTS address.
export function bankInfo(text) {
  const code = bankCodeOf(text);
  const entries = instituteData().filter((i) => i.blz === code);
  if (entries.length === 0 && ADDRESSES[code] === undefined)
    throw new BankCodeError(`Die Bankleitzahl ${code} ist in den Institutsdaten nicht verzeichnet.`);
  const { name, shortName } = bankNames(entries.find((i) => i.name)?.name ?? `Bank ${code}`);
  const url = knownAddress(code);
  if (url === undefined)
    throw new BankCodeError(
      `${name} (BLZ ${code}) bietet keinen Zugang über FinTS mit PIN/TAN – für diese Bank ist keine https-Adresse bekannt.`,
    );
  return { code, name, shortName, url };
}
