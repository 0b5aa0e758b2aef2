// The documents in the accounts' folders as the window lists them: the
// visible regular files of each folder, each with its own date and the
// account that filed it. What the run ledger recorded is used as it is;
// only files it does not date are looked at on disk (their modification
// time), and only the rows shown are looked at for their size.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { targetFolder } from '../accounts.mjs';
import { RpcError } from '../errors.mjs';
import { findFolderInside, OUTSIDE_ROOT } from '../folders.mjs';
import { localDay, nameDate } from './dates.mjs';
import { filedRecords } from './records.mjs';

// How many files are looked at at once.
const STAT_BATCH = 64;

// The accounts by the folder they file into (the folder's full path), in
// the configuration's order. Accounts without a valid folder are left out.
export function accountsByFolder(root, accounts) {
  const byFolder = new Map();
  for (const account of accounts) {
    const dir = targetFolder(root, account);
    if (dir === undefined) continue;
    const list = byFolder.get(dir);
    if (list === undefined) byFolder.set(dir, [account]);
    else list.push(account);
  }
  return byFolder;
}

// The resolved folder `dir` by the runner's rule, or null when it does not
// exist yet. A folder leading out of the root, or no folder at all, is an
// RpcError.
export async function resolveFolder(root, dir) {
  let real;
  try {
    real = await findFolderInside(root, dir);
  } catch (err) {
    throw new RpcError(`Ordner ${dir} kann nicht gelesen werden (${err.code ?? err.message}).`);
  }
  if (real === undefined) throw new RpcError(`${OUTSIDE_ROOT}: ${dir}`);
  return real;
}

// The names of the visible regular files in the resolved folder `real`.
async function fileNames(real, dir) {
  try {
    const entries = await fsp.readdir(real, { withFileTypes: true });
    return entries.filter((e) => e.isFile() && !e.name.startsWith('.')).map((e) => e.name);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw new RpcError(`Ordner ${dir} kann nicht gelesen werden (${err.code ?? err.message}).`);
  }
}

// Looks at `entries` on disk, STAT_BATCH at a time, and calls `each(entry,
// stats)` for those still there as regular files; returns those.
async function lookAt(entries, each) {
  const kept = [];
  for (let i = 0; i < entries.length; i += STAT_BATCH) {
    const batch = entries.slice(i, i + STAT_BATCH);
    const stats = await Promise.all(batch.map((e) => fsp.lstat(path.join(e.real, e.name)).catch(() => null)));
    batch.forEach((entry, k) => {
      // A file removed or replaced since the folder was read is left out.
      const st = stats[k];
      if (st !== null && st.isFile()) {
        each(entry, st);
        kept.push(entry);
      }
    });
  }
  return kept;
}

// The documents of the folder `dir` that `sharers` (the accounts filing
// there) file into, from `snapshot` (the whole run ledger). Each entry:
// { name, dir, real, account, claimed, date, time, filed? }: `account` is
// the id of the account that filed it; in a folder of several accounts a
// file none of them recorded goes to the first, with `claimed` false.
// `date` is the document's own date ("YYYY-MM-DD"); `time` orders
// documents of one day (when it was filed, else modified, else 0).
export async function folderDocuments(root, dir, sharers, snapshot) {
  const real = await resolveFolder(root, dir);
  if (real === null) return { real, entries: [] };
  const names = await fileNames(real, dir);
  const records = sharers.map((a) => [a.id, filedRecords(snapshot[a.id])]);
  const entries = [];
  const undated = [];
  for (const name of names) {
    const owner = records.find(([, recs]) => recs.has(name));
    const rec = owner?.[1].get(name);
    const entry = {
      name,
      dir,
      real,
      account: owner?.[0] ?? sharers[0].id,
      claimed: owner !== undefined || sharers.length === 1,
      date: rec?.date ?? nameDate(name),
      time: rec?.filed ?? 0,
      filed: rec?.filed,
    };
    if (entry.date === undefined) undated.push(entry);
    entries.push(entry);
  }
  // Files of no date the engine knows: the day they were last changed.
  const gone = new Set(undated);
  await lookAt(undated, (entry, st) => {
    gone.delete(entry);
    entry.date = localDay(st.mtimeMs);
    entry.time = st.mtimeMs;
  });
  return { real, entries: gone.size === 0 ? entries : entries.filter((e) => !gone.has(e)) };
}

// Newest first: by date, then time, then name.
export function byDate(a, b) {
  if (a.date !== b.date) return a.date < b.date ? 1 : -1;
  if (a.time !== b.time) return b.time - a.time;
  return a.name < b.name ? -1 : a.name > b.name ? 1 : 0;
}

// The first `limit` of `entries` (already in order) as the window shows
// them, each looked at for its size and modification time; files gone
// meanwhile are left out. `isNew(fullPath)` marks what was filed since
// unlocking; `extra(entry)` adds members to a row.
/**
 * @param {object[]} entries @param {number} limit @param {(full: string) => boolean} isNew
 * @param {(entry: object) => object} [extra]
 */
export async function shownDocuments(entries, limit, isNew, extra = () => ({})) {
  const rows = new Map();
  await lookAt(entries.slice(0, limit), (e, st) => {
    /** @type {Record<string, unknown>} */
    const doc = {
      name: e.name,
      path: path.join(e.dir, e.name),
      size: st.size,
      modified: new Date(st.mtimeMs).toISOString(),
      date: e.date,
      new: isNew(path.join(e.real, e.name)),
      ...extra(e),
    };
    if (e.filed !== undefined) doc.filed = new Date(e.filed).toISOString();
    rows.set(e, doc);
  });
  return entries
    .slice(0, limit)
    .filter((e) => rows.has(e))
    .map((e) => rows.get(e));
}
