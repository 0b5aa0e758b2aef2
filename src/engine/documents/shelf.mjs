// The documents in the accounts' folders as the window lists them: the
// visible regular files of each folder (and of the subfolders the ledger's
// records name, as "sub/name"), each with its own date and the
// account that filed it. What the run ledger recorded is used as it is;
// only files it does not date are looked at on disk (their modification
// time), and only the rows shown are looked at for their size.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { targetFolder } from '../accounts.mjs';
import { RpcError } from '../errors.mjs';
import { findFolderInside, OUTSIDE_ROOT } from '../folders.mjs';
import { localDay, nameDate } from './dates.mjs';
import { filedRecords, recordedSubfolders } from './records.mjs';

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

// File systems (statfs magic numbers) whose folders are read synchronously:
// local ones, where the names of 40,000 files come in tens of milliseconds
// and the thread pool's round trip would add a fifth to that. Any other
// (network, FUSE) is read asynchronously, so a slow server never stops the
// engine answering.
const LOCAL_FILE_SYSTEMS = new Set([
  0xef53, // ext2, ext3, ext4
  0x9123683e, // btrfs
  0x58465342, // xfs
  0x01021994, // tmpfs
  0xf2f52010, // f2fs
]);

function isLocal(real) {
  try {
    return LOCAL_FILE_SYSTEMS.has(fs.statfsSync(real).type);
  } catch {
    return false;
  }
}

// The names of the visible regular files in the resolved folder `real`.
async function fileNames(real, dir) {
  let entries;
  try {
    entries = isLocal(real)
      ? fs.readdirSync(real, { withFileTypes: true })
      : await fsp.readdir(real, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw new RpcError(`Ordner ${dir} kann nicht gelesen werden (${err.code ?? err.message}).`);
  }
  const names = [];
  for (const e of entries) if (e.isFile() && e.name.charCodeAt(0) !== 46) names.push(e.name);
  return names;
}

// How many files are looked at in one go: a few hundred lstat calls take
// about a millisecond, done at once (the thread pool would take longer);
// between such runs other requests get their turn.
const LOOK_CHUNK = 256;
const yieldTurn = () => new Promise((resolve) => setImmediate(resolve));

// Looks at `entries` ({ real, name }) on disk and calls `each(entry, stats)`
// for those still there as regular files; returns those.
async function lookAt(entries, each) {
  const kept = [];
  for (let i = 0; i < entries.length; i += LOOK_CHUNK) {
    if (i > 0) await yieldTurn();
    for (const entry of entries.slice(i, i + LOOK_CHUNK)) {
      let st;
      try {
        st = fs.lstatSync(path.join(entry.real, entry.name));
      } catch {
        // Removed since the folder was read.
        continue;
      }
      if (!st.isFile()) continue;
      each(entry, st);
      kept.push(entry);
    }
  }
  return kept;
}

// One document of a folder (see scanFolder).
export class Entry {
  constructor(name, dir, real, account, claimed, date, time, filed) {
    this.name = name;
    this.dir = dir;
    this.real = real;
    this.account = account;
    this.claimed = claimed;
    this.date = date;
    this.time = time;
    this.filed = filed;
  }
}

// Whether a document of `date`, `time` and `name` comes before `e`, newest
// first: by date, then time, then name.
function comesBefore(date, time, name, e) {
  if (date !== e.date) return date > e.date;
  if (time !== e.time) return time > e.time;
  return name < e.name;
}

// The order of the lists, for sort().
export function byDate(a, b) {
  if (comesBefore(a.date, a.time, a.name, b)) return -1;
  return comesBefore(b.date, b.time, b.name, a) ? 1 : 0;
}

// The names of the visible regular files in the subfolder `sub` of the
// resolved folder `real`, each as "sub/name"; none where `sub` is not a
// directory right inside it (a link in its place is never followed).
async function subfolderNames(real, dir, sub) {
  const at = path.join(real, sub);
  let st;
  try {
    st = await fsp.lstat(at);
  } catch (err) {
    if (err.code === 'ENOENT') return [];
    throw new RpcError(`Ordner ${path.join(dir, sub)} kann nicht gelesen werden (${err.code ?? err.message}).`);
  }
  if (!st.isDirectory()) return [];
  return (await fileNames(at, path.join(dir, sub))).map((name) => `${sub}/${name}`);
}

// The subfolders any of `recordsList` (filedRecords) name, sorted.
function subfoldersOf(recordsList) {
  const all = new Set();
  for (const records of recordsList) for (const sub of recordedSubfolders(records)) all.add(sub);
  return [...all].sort();
}

// The folder `dir` resolved by the runner's rule and the names of its
// visible regular files, and of those in the subfolders that the records
// `recordsList` (of the accounts filing into it) name, as "sub/name":
// { real: null, names: [] } when it does not exist.
export async function readFolder(root, dir, recordsList = []) {
  const real = await resolveFolder(root, dir);
  if (real === null) return { real, names: [] };
  const names = await fileNames(real, dir);
  for (const sub of subfoldersOf(recordsList)) {
    for (const name of await subfolderNames(real, dir, sub)) names.push(name);
  }
  return { real, names };
}

// The run ledger's records of each of `sharers`, in that order.
export const recordsOf = (sharers, snapshot) => sharers.map((a) => filedRecords(snapshot[a.id]));

// Goes through `names` (of the folder `dir`, resolved `real`) that the
// accounts `sharers` file into, with `records` their ledger records
// (recordsOf): `visit(name, account, claimed, date, time, filed, real)` for
// each. `account` is the id of the account that filed it; in a folder of
// several accounts a file none of them recorded goes to the first, with
// `claimed` false. `date` is the document's own date ("YYYY-MM-DD"); `time`
// orders documents of one day (when it was filed, else modified, else 0);
// `filed` is undefined for what the ledger does not know. Resolves how many
// names had no date but their modification time.
export async function visitDocuments(real, names, sharers, records, visit) {
  const single = sharers.length === 1;
  const undated = [];
  for (const name of names) {
    let owner = -1;
    let rec;
    for (let k = 0; k < records.length && owner < 0; k += 1) {
      rec = records[k].get(name);
      if (rec !== undefined) owner = k;
    }
    const account = sharers[owner < 0 ? 0 : owner].id;
    const claimed = single || owner >= 0;
    const date = rec?.date ?? nameDate(name);
    if (date === undefined) undated.push({ real, name, account, claimed, filed: rec?.filed });
    else visit(name, account, claimed, date, rec?.filed ?? 0, rec?.filed, real);
  }
  // Files of no date the engine knows: the day they were last changed.
  await lookAt(undated, (u, st) =>
    visit(u.name, u.account, u.claimed, localDay(st.mtimeMs), st.mtimeMs, u.filed, real),
  );
  return undated.length;
}

// Entries for `loose` ({ real, name, filed }) of folder `dir`, account
// `account`: dated by their name, else by their last change (files gone
// meanwhile are left out).
export async function datedByName(loose, dir, account) {
  const entries = [];
  const undated = [];
  for (const { real, name, filed } of loose) {
    const date = nameDate(name);
    if (date === undefined) undated.push({ real, name, filed });
    else entries.push(new Entry(name, dir, real, account, true, date, filed ?? 0, filed));
  }
  await lookAt(undated, (u, st) =>
    entries.push(new Entry(u.name, dir, u.real, account, true, localDay(st.mtimeMs), st.mtimeMs, u.filed)),
  );
  return entries;
}

// The first `limit` of two lists each newest first, newest first.
export function mergeNewest(a, b, limit) {
  const out = [];
  let i = 0;
  let j = 0;
  while (out.length < limit && (i < a.length || j < b.length)) {
    if (j >= b.length || (i < a.length && byDate(a[i], b[j]) <= 0)) out.push(a[i++]);
    else out.push(b[j++]);
  }
  return out;
}

// readFolder and visitDocuments in one; resolves the folder resolved.
export async function scanFolder(root, dir, sharers, snapshot, visit) {
  const records = recordsOf(sharers, snapshot);
  const { real, names } = await readFolder(root, dir, records);
  if (real !== null) await visitDocuments(real, names, sharers, records, visit);
  return real;
}

// The `limit` newest of what is offered, kept in order without sorting all:
// a list of 40,000 shows 500, and an entry is made only for a candidate.
export class Newest {
  constructor(limit) {
    this.limit = limit;
    this.top = [];
  }

  // Whether a document of this date, time and name would be kept.
  wants(date, time, name) {
    return this.top.length < this.limit || comesBefore(date, time, name, this.top[this.top.length - 1]);
  }

  add(entry) {
    const { top } = this;
    let lo = 0;
    let hi = top.length;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (comesBefore(entry.date, entry.time, entry.name, top[mid])) hi = mid;
      else lo = mid + 1;
    }
    top.splice(lo, 0, entry);
    if (top.length > this.limit) top.pop();
  }
}

// The entries `top` (in order) as the window shows them, each looked at
// for its size and modification time; files gone meanwhile are left out.
// `isNew(fullPath)` marks what was filed since unlocking; `extra(entry)`
// adds members to a row.
/**
 * @param {Entry[]} top @param {(full: string) => boolean} isNew
 * @param {(entry: Entry) => object} [extra]
 */
export async function shownDocuments(top, isNew, extra = () => ({})) {
  const rows = [];
  await lookAt(top, (e, st) => {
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
    rows.push(doc);
  });
  return rows;
}
