// Which banks the bank provider reaches and where: each source's bank code
// and name, and the address a login's dialog goes to (the account's own, the
// environment's, the one the bank announced, the known one of addresses.mjs).
// Loads no protocol code, so the source list can ask it.
import { ProviderError } from '../common.mjs';
import { httpsAddress, knownAddress } from './addresses.mjs';
import { BankCodeError, bankInfo } from './institutes.mjs';

// Bank code and display name per source. Fyrst keeps its accounts under the
// many bank codes of its parent bank's branches, and neither the institute
// data nor the login name says which one an account belongs to. "fints"
// takes its bank from the account's credentials (the field "bankCode").
export const BANKS = {
  fints: { label: 'Andere Bank (FinTS)', byCredentials: true },
  dkb: { code: '12030000', label: 'DKB' },
  ing: { code: '50010517', label: 'ING' },
  'vw-bank': { code: '27020000', label: 'VW Bank' },
  fyrst: {
    label: 'Fyrst',
    unresolved:
      'Für Fyrst ist die Bankleitzahl nicht eindeutig: die Konten liegen unter vielen Bankleitzahlen der Deutschen Bank, und weder die Institutsdaten noch der Benutzername sagen, welche gilt. Ein Fyrst-Konto lässt sich als „Andere Bank (FinTS)“ mit seiner IBAN anlegen',
  },
};

// The bank an account of `source` logs in to: { code, label }, undefined
// for a source that is no bank of this provider or names none. A "fints"
// account's bank code or IBAN is checked (institutes.mjs): a ProviderError
// with the German text when it cannot be taken.
export function bankOf(source, credentials) {
  const bank = Object.hasOwn(BANKS, source) ? BANKS[source] : undefined;
  if (bank === undefined || !bank.byCredentials) return bank?.code === undefined ? undefined : bank;
  try {
    const { code, shortName } = bankInfo(credentials?.bankCode);
    return { code, label: shortName };
  } catch (err) {
    if (err instanceof BankCodeError) throw new ProviderError(err.message);
    throw err;
  }
}

// The bank's FinTS address by its code: QUILLARO_FINTS_URL for every bank
// when set (https only), else the known one (addresses.mjs).
export function bankAddress(code, env) {
  const raw = env.QUILLARO_FINTS_URL;
  if (raw !== undefined && raw !== '') {
    const url = httpsAddress(raw);
    if (url === undefined) throw new ProviderError('QUILLARO_FINTS_URL ist keine gültige https-Adresse.');
    return url;
  }
  return knownAddress(code);
}

// The account's own FinTS address (its option "fintsUrl"), checked:
// undefined when it has none; a ProviderError when it is not https.
export function ownAddress(options) {
  const raw = options?.fintsUrl;
  if (raw === undefined || raw === '') return undefined;
  const url = httpsAddress(raw);
  if (url === undefined)
    throw new ProviderError('Die eigene FinTS-Adresse des Kontos ist keine gültige https-Adresse.');
  return url;
}

// Where a login's dialog goes: the account's own address, else the bank's
// (bankAddress); where the bank announced another one (HIKOM) in a dialog
// with that same address, the announced one. Resolves { url, base }: `base`
// the address before the announcement, undefined when none is known.
// `announced`: { url, base } as kept from an earlier run.
export function dialogAddress(code, env, options, announced) {
  const base = ownAddress(options) ?? bankAddress(code, env);
  if (base === undefined) return { url: undefined, base };
  const url = announced?.base === base ? httpsAddress(announced.url) : undefined;
  return { url: url ?? base, base };
}

// Why an account of this source is simulated rather than fetched, or
// undefined when it can be fetched. `options`: the account's own options
// (an own address makes a bank without a known one reachable).
export function simulatedBecause(source, env, options) {
  const bank = BANKS[source];
  if (bank === undefined || bank.byCredentials) return undefined;
  if (bank.unresolved) return bank.unresolved;
  try {
    if (dialogAddress(bank.code, env, options).base === undefined) {
      return `Für ${bank.label} (BLZ ${bank.code}) ist in den Institutsdaten keine FinTS-Adresse verzeichnet`;
    }
  } catch {
    // An invalid override is reported by the fetch itself.
  }
  return undefined;
}
