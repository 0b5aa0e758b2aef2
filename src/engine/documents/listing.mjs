// The two document lists of the window: one account's ("listDocuments") and
// every account's, filtered ("searchDocuments"), both newest first by the
// document's own date. `ctx`: { root, accounts (the configuration's),
// snapshot (the whole run ledger), isNew(fullPath), sourceLabel(key), memo
// (a Map the engine keeps for the lists, emptied when it locks) }.
import { targetFolder } from '../accounts.mjs';
import { RpcError } from '../errors.mjs';
import { missingFrom, seriesOf } from './gaps.mjs';
import { filedRecords, recordsNewestFirst } from './records.mjs';
import {
  accountsByFolder,
  byDate,
  datedByName,
  Entry,
  mergeNewest,
  Newest,
  readFolder,
  scanFolder,
  shownDocuments,
} from './shelf.mjs';

const MAX_QUERY = 200;

// Each pass over a folder's names marks the records whose files it found
// with a number of its own.
let passes = 0;
// How many accounts' last passes are kept (ctx.memo) to be used again.
const MEMO_ACCOUNTS = 8;

// Two lists of the same items in the same order.
function sameList(a, b) {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i += 1) if (a[i] !== b[i]) return false;
  return true;
}

// Whether `name` is one of the account's documents by the rule of passOver:
// 'dated' (a record with a date), 'loose', or null (another account's).
function kindOf(name, rec, others, first) {
  if (rec !== undefined && rec.date !== undefined) return 'dated';
  if (rec !== undefined || (first && !others.some((r) => r.has(name)))) return 'loose';
  return null;
}

// Which of `names` (of the folder resolved `real`) are the account's: the
// records of `records` found there are marked with the pass's number; the
// rest of its files are `loose` ({ real, name, filed }: no dated record).
// In a folder of several accounts, what the others recorded (`others`) is
// theirs and what none recorded is the first one's (`first`).
function passOver(real, names, records, others, first) {
  const found = { mark: ++passes, loose: [], total: 0, missing: undefined };
  for (const name of names) take(found, real, name, records.get(name), others, first);
  // `missing` is worked out once, by the first listing of the pass.
  return found;
}

// Adds `name` to the pass `found` where it is the account's.
function take(found, real, name, rec, others, first) {
  const kind = kindOf(name, rec, others, first);
  if (kind === 'dated') rec.seen = found.mark;
  else if (kind === 'loose') found.loose.push({ real, name, filed: rec?.filed });
  else return;
  found.total += 1;
}

// How large a stretch of changed names is brought up to date in the last
// pass (see updatePass), as a share of the folder's names; a larger change
// takes a new pass.
const STRETCH_SHARE = 4;

// Brings the pass `found` over the folder's names `before` up to its names
// `after` where the two differ in one stretch (files added, removed or
// renamed by hand: a directory keeps the order of the names it kept), so only
// the names of that stretch are looked up. False where the stretch is too long.
function updatePass(found, real, before, after, records, others, first) {
  const shorter = Math.min(before.length, after.length);
  let head = 0;
  while (head < shorter && before[head] === after[head]) head += 1;
  let tail = 0;
  while (tail < shorter - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail += 1;
  const gone = before.slice(head, before.length - tail);
  const come = after.slice(head, after.length - tail);
  if ((gone.length + come.length) * STRETCH_SHARE > after.length + before.length) return false;
  const goneLoose = new Set();
  for (const name of gone) {
    const rec = records.get(name);
    const kind = kindOf(name, rec, others, first);
    if (kind === 'dated' && rec.seen === found.mark) rec.seen = 0;
    else if (kind === 'loose') goneLoose.add(name);
    else continue;
    found.total -= 1;
  }
  if (goneLoose.size > 0) found.loose = found.loose.filter((l) => !goneLoose.has(l.name));
  for (const name of come) take(found, real, name, records.get(name), others, first);
  found.missing = undefined;
  return true;
}

// The pass over the account's folder: the last one again (ctx.memo) while
// the ledger holds the same records, which for the same names in the same
// order tells without looking a name up, and for names changed in one stretch
// looks up only those; else a new one.
function pass(ctx, account, real, names, records, others, first) {
  const key = account.id;
  const last = ctx.memo?.get(key);
  if (
    last !== undefined &&
    last.real === real &&
    last.records === records &&
    last.first === first &&
    sameList(last.others, others)
  ) {
    if (sameList(last.names, names)) return last.result;
    if (updatePass(last.result, real, last.names, names, records, others, first)) {
      last.names = names;
      return last.result;
    }
  }
  const result = passOver(real, names, records, others, first);
  if (ctx.memo !== undefined) {
    ctx.memo.delete(key);
    ctx.memo.set(key, { real, names, records, others, first, result });
    if (ctx.memo.size > MEMO_ACCOUNTS) ctx.memo.delete(ctx.memo.keys().next().value);
  }
  return result;
}

// One account's documents: in a folder that several accounts file into,
// only those the ledger says it filed (and, for the first of them in the
// configuration, those none of them recorded). `missing` names the gaps
// among its numbered statements and month files. The folder is read once;
// the ledger's records, kept sorted newest first, give the order, so only
// the documents the ledger does not date and the rows shown are looked at.
export async function accountDocuments(ctx, account, limit) {
  const dir = targetFolder(ctx.root, account);
  if (dir === undefined) throw new RpcError(`Konto "${account.id}" hat keinen gültigen Zielordner.`);
  const sharers = ctx.accounts.filter((a) => targetFolder(ctx.root, a) === dir);
  const others = sharers.filter((a) => a.id !== account.id).map((a) => filedRecords(ctx.snapshot[a.id]));
  const first = sharers.length === 0 || sharers[0].id === account.id;
  const records = filedRecords(ctx.snapshot[account.id]);
  const { real, names } = await readFolder(ctx.root, dir, [records, ...others]);
  const found = pass(ctx, account, real, names, records, others, first);
  const { mark, loose, total } = found;
  // The newest of the recorded ones, before another pass can mark the
  // records; and, once per pass, what the account's series skip.
  const recorded = [];
  const series = found.missing === undefined ? [] : null;
  for (const rec of recordsNewestFirst(records)) {
    if (rec.seen !== mark) continue;
    if (recorded.length < limit)
      recorded.push(new Entry(rec.name, dir, real, account.id, true, rec.date, rec.filed, rec.filed));
    else if (series === null) break;
    if (series === null) continue;
    if (rec.series === undefined) rec.series = seriesOf(rec.name);
    series.push(rec.series);
  }
  if (series !== null) {
    for (const { name } of loose) series.push(seriesOf(name));
    found.missing = missingFrom(series);
  }
  const unrecorded = await datedByName(loose, dir, account.id);
  return {
    folder: dir,
    documents: await shownDocuments(mergeNewest(recorded, unrecorded.sort(byDate), limit), ctx.isNew),
    total,
    missing: found.missing,
  };
}

// The filter of the search view, checked: { words (lower case), year,
// account } with null for "any".
export function checkFilter(p, accounts) {
  const { query = '', year = null, account = null } = p;
  if (typeof query !== 'string' || query.length > MAX_QUERY) {
    throw new RpcError(`Ungültige Parameter: "query" muss ein Text von höchstens ${MAX_QUERY} Zeichen sein.`);
  }
  if (year !== null && !(Number.isInteger(year) && year >= 1000 && year <= 9999)) {
    throw new RpcError('Ungültige Parameter: "year" muss eine Jahreszahl sein.');
  }
  if (account !== null && (typeof account !== 'string' || !accounts.some((a) => a.id === account))) {
    throw new RpcError(`Konto "${String(account)}" nicht gefunden.`);
  }
  const words = query.toLocaleLowerCase('de-DE').split(/\s+/).filter(Boolean);
  return { words, year, account };
}

// Every account's document that passes `filter`: `keep(entry-like fields)`
// for each. A folder that cannot be read is left out and named in the
// returned `problems`; `years` lists the years of the documents of the
// accounts filtered for, newest first.
async function eachMatching(ctx, filter, keep) {
  const about = new Map(
    ctx.accounts.map((a) => [
      a.id,
      `${a.id} ${a.label} ${a.source} ${ctx.sourceLabel(a.source)}`.toLocaleLowerCase('de-DE'),
    ]),
  );
  const years = new Set();
  const problems = [];
  const visit = (dir) => (name, account, claimed, date, time, filed, real) => {
    if (filter.account !== null && account !== filter.account) return;
    const year = Number(date.slice(0, 4));
    years.add(year);
    if (filter.year !== null && year !== filter.year) return;
    if (filter.words.length > 0) {
      const lower = name.toLocaleLowerCase('de-DE');
      const text = about.get(account);
      if (!filter.words.every((w) => lower.includes(w) || text.includes(w))) return;
    }
    keep(name, dir, real, account, claimed, date, time, filed);
  };
  for (const [dir, sharers] of accountsByFolder(ctx.root, ctx.accounts)) {
    if (filter.account !== null && !sharers.some((a) => a.id === filter.account)) continue;
    try {
      await scanFolder(ctx.root, dir, sharers, ctx.snapshot, visit(dir));
    } catch (err) {
      if (!(err instanceof RpcError)) throw err;
      problems.push(err.message);
    }
  }
  return { years: [...years].sort((a, b) => b - a), problems };
}

// Every document that passes `filter`, newest first (for the export).
export async function matchingDocuments(ctx, filter) {
  const matching = [];
  await eachMatching(ctx, filter, (...fields) => matching.push(new Entry(...fields)));
  return matching.sort(byDate);
}

export async function searchDocuments(ctx, filter, limit) {
  const newest = new Newest(limit);
  let total = 0;
  const { years, problems } = await eachMatching(
    ctx,
    filter,
    (name, dir, real, account, claimed, date, time, filed) => {
      total += 1;
      if (newest.wants(date, time, name)) newest.add(new Entry(name, dir, real, account, claimed, date, time, filed));
    },
  );
  return {
    documents: await shownDocuments(newest.top, ctx.isNew, (e) => ({ account: e.account })),
    total,
    years,
    problems,
  };
}
