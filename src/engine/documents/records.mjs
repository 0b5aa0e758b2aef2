// What an account filed, kept in its run-ledger entry under `documents`:
// { "<file name>": { date?: "YYYY-MM-DD", filed: ms since the epoch } }, the
// document's own date as its provider gave it and when it was filed. Names
// are relative to the account's folder: a plain file name in it, or one
// plain subfolder and a plain file name ("Girokonto-7890/…pdf"; never
// deeper, never "..", never hidden), so the records stay true when the
// folder is renamed or its documents are moved. A run records an account's
// documents once, at the account's end.
import { isDay, nameDate } from './dates.mjs';
import { isDocumentPath, subfolderOf } from '../documents.mjs';

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// One record as the lists use it: `date` the document's own date (as
// recorded, else from its name; undefined when neither gives one), `seen`
// a mark a listing sets on the records whose files it found, `series` its
// place among numbered statements or month files (gaps.mjs), read once.
class FiledRecord {
  constructor(name, date, filed) {
    this.name = name;
    this.date = date;
    this.filed = filed;
    this.seen = 0;
    this.series = undefined;
  }
}

// Records already read, by the ledger object they were read from: the
// ledger's snapshot stays the same object until the file changes.
const read = new WeakMap();
const NONE = new Map();
// The subfolders the records of a Map from filedRecords name, sorted.
const folders = new WeakMap();
const NO_FOLDERS = Object.freeze([]);

// The records of a ledger entry as a Map from name to FiledRecord; damaged
// records are left out. Callers change nothing but `seen` and `series`.
export function filedRecords(entry) {
  const docs = isObject(entry) ? entry.documents : undefined;
  if (!isObject(docs)) return NONE;
  let found = read.get(docs);
  if (found !== undefined) return found;
  found = new Map();
  const subfolders = new Set();
  for (const name of Object.keys(docs)) {
    const rec = docs[name];
    if (!isObject(rec) || !Number.isFinite(rec.filed)) continue;
    found.set(name, new FiledRecord(name, isDay(rec.date) ? rec.date : nameDate(name), rec.filed));
    // A ledger edited by hand may name anything: only a document's path
    // names a subfolder the lists look into.
    if (name.includes('/') && isDocumentPath(name)) subfolders.add(subfolderOf(name));
  }
  read.set(docs, found);
  if (subfolders.size > 0) folders.set(found, [...subfolders].sort());
  return found;
}

// The subfolders of the account's folder that its records (filedRecords)
// name, sorted; the same array for the same records.
export const recordedSubfolders = (records) => folders.get(records) ?? NO_FOLDERS;

const sorted = new WeakMap();

// The dated records of `records` (from filedRecords), newest first: by
// date, then filing time, then name. Sorted once per ledger snapshot.
export function recordsNewestFirst(records) {
  let list = sorted.get(records);
  if (list === undefined) {
    list = [...records.values()].filter((r) => r.date !== undefined);
    list.sort((a, b) =>
      a.date !== b.date
        ? a.date < b.date
          ? 1
          : -1
        : a.filed !== b.filed
          ? b.filed - a.filed
          : a.name < b.name
            ? -1
            : 1,
    );
    sorted.set(records, list);
  }
  return list;
}

// Adds `docs` ([{ name, date?, filed }]) to account `id`'s records in one
// ledger change; the entry's other keys stay as they are.
export function recordFiled(ledger, id, docs) {
  return ledger.update(id, (entry) => {
    const base = isObject(entry) ? entry : {};
    const records = isObject(base.documents) ? { ...base.documents } : {};
    for (const { name, date, filed } of docs) {
      if (!isDocumentPath(name)) continue;
      records[name] = isDay(date) ? { date, filed } : { filed };
    }
    return { ...base, documents: records };
  });
}
