// What an account filed, kept in its run-ledger entry under `documents`:
// { "<file name>": { date?: "YYYY-MM-DD", filed: ms since the epoch } }, the
// document's own date as its provider gave it and when it was filed. Names
// are plain file names in the account's folder, so the records stay true
// when the folder is renamed or its documents are moved. A run records an
// account's documents once, at the account's end.
import { isDay } from './dates.mjs';
import { isDocumentName } from '../documents.mjs';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The records of a ledger entry as a Map from name to { date?, filed };
// damaged records are left out.
export function filedRecords(entry) {
  const found = new Map();
  const docs = isObject(entry) ? entry.documents : undefined;
  if (!isObject(docs)) return found;
  for (const [name, rec] of Object.entries(docs)) {
    if (!isObject(rec) || !Number.isFinite(rec.filed)) continue;
    found.set(name, isDay(rec.date) ? { date: rec.date, filed: rec.filed } : { filed: rec.filed });
  }
  return found;
}

// Adds `docs` ([{ name, date?, filed }]) to account `id`'s records in one
// ledger change; the entry's other keys stay as they are.
export function recordFiled(ledger, id, docs) {
  return ledger.update(id, (entry) => {
    const base = isObject(entry) ? entry : {};
    const records = isObject(base.documents) ? { ...base.documents } : {};
    for (const { name, date, filed } of docs) {
      if (!isDocumentName(name)) continue;
      records[name] = isDay(date) ? { date, filed } : { filed };
    }
    return { ...base, documents: records };
  });
}
