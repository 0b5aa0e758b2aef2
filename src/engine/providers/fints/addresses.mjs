// Where a bank's FinTS server is, by bank code: the project's own table
// first, then the institute data (fints-institute-db, whose newest release
// is of 2020 and names addresses some banks have left since). Loads no
// protocol code, so the source list can ask it.
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);

// Bank code → FinTS address, each with the public source that names it and
// the day it took effect or was seen there.
export const ADDRESSES = {
  // DKB moved its FinTS server on 2024-11-25: "Die URL für FinTS lautet
  // https://fints.dkb.de/fints" (DKB's notice "Kann ich eine Finanzsoftware
  // fürs Banking benutzen?", https://www.dkb.de/fragen-antworten/kann-ich-eine-finanzsoftware-fuers-banking-benutzen,
  // as quoted on 2025-01-24 in github.com/devfaz/firefly-iii-dkb pull 6; also
  // help.outbankapp.com "DKB: FinTS-Umstellung 2024"). The institute data
  // still names https://banking-dkb.s-fints-pt-dkb.de/fints30.
  12030000: 'https://fints.dkb.de/fints',
  // ING answers at https://fints.ing.de/fints/ (reports of 2024-03-13 and
  // 2025-10-02 against that address: github.com/raphaelm/python-fints issues
  // 159 and 197). The institute data still names https://fints.ing-diba.de/fints/.
  50010517: 'https://fints.ing.de/fints/',
};

// The bank's FinTS address by its code: the table's, else the institute
// data's (https only); undefined when neither knows one.
export function knownAddress(code) {
  const own = ADDRESSES[code];
  if (own !== undefined) return own;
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

// `raw` as a FinTS address: https, with a host, without user or password;
// a bank's announcement may leave out the scheme. Undefined when it is none.
export function httpsAddress(raw, { schemeOptional = false } = {}) {
  if (typeof raw !== 'string') return undefined;
  let text = raw.trim();
  if (text === '' || text.length > 512) return undefined;
  if (schemeOptional && !/^[a-z][a-z0-9+.-]*:\/\//i.test(text)) text = `https://${text}`;
  let url;
  try {
    url = new URL(text);
  } catch {
    return undefined;
  }
  if (url.protocol !== 'https:' || url.hostname === '' || url.username || url.password) return undefined;
  return url.href;
}
