// Which banks the bank provider reaches and where: each source's bank code
// and name, and the bank's FinTS address (from the environment or the
// institute data). Loads no protocol code, so the source list can ask it.
import { createRequire } from 'node:module';
import { ProviderError } from '../common.mjs';

const require = createRequire(import.meta.url);

// Bank code and display name per source. Fyrst keeps its accounts under the
// many bank codes of its parent bank's branches, and neither the institute
// data nor the login name says which one an account belongs to.
export const BANKS = {
  dkb: { code: '12030000', label: 'DKB' },
  ing: { code: '50010517', label: 'ING' },
  'vw-bank': { code: '27020000', label: 'VW Bank' },
  fyrst: {
    label: 'Fyrst',
    unresolved:
      'Für Fyrst ist die Bankleitzahl nicht eindeutig: die Konten liegen unter vielen Bankleitzahlen der Deutschen Bank, und weder die Institutsdaten noch der Benutzername sagen, welche gilt',
  },
};

// The bank's FinTS address: QUILLARO_FINTS_URL for every bank when set (https
// only), else the institute data's entry for the bank code.
export function bankAddress(code, env) {
  const raw = env.QUILLARO_FINTS_URL;
  if (raw !== undefined && raw !== '') {
    let url;
    try {
      url = new URL(raw);
    } catch {
      url = null;
    }
    if (url === null || url.protocol !== 'https:' || url.username || url.password) {
      throw new ProviderError('QUILLARO_FINTS_URL ist keine gültige https-Adresse.');
    }
    return url.href;
  }
  let institutes;
  try {
    institutes = require('fints-institute-db');
  } catch {
    return undefined;
  }
  const entry = institutes.find(
    (i) => i.blz === code && typeof i.pinTanURL === 'string' && i.pinTanURL.startsWith('https://'),
  );
  return entry?.pinTanURL;
}

// Why an account of this source is simulated rather than fetched, or
// undefined when it can be fetched.
export function simulatedBecause(source, env) {
  const bank = BANKS[source];
  if (bank === undefined) return undefined;
  if (bank.unresolved) return bank.unresolved;
  try {
    if (bankAddress(bank.code, env) === undefined) {
      return `Für ${bank.label} (BLZ ${bank.code}) ist in den Institutsdaten keine FinTS-Adresse verzeichnet`;
    }
  } catch {
    // An invalid override is reported by the fetch itself.
  }
  return undefined;
}
