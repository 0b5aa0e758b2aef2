// The two document lists of the window: one account's ("listDocuments") and
// every account's, filtered ("searchDocuments"), both newest first by the
// document's own date. `ctx`: { root, accounts (the configuration's),
// snapshot (the whole run ledger), isNew(fullPath), sourceLabel(key) }.
import { targetFolder } from '../accounts.mjs';
import { RpcError } from '../errors.mjs';
import { missingDocuments } from './gaps.mjs';
import { accountsByFolder, byDate, folderDocuments, shownDocuments } from './shelf.mjs';

const MAX_QUERY = 200;

// One account's documents: in a folder that several accounts file into,
// only those it filed (and those none of them recorded). `missing` names
// the gaps among its numbered statements and month files.
export async function accountDocuments(ctx, account, limit) {
  const dir = targetFolder(ctx.root, account);
  if (dir === undefined) throw new RpcError(`Konto "${account.id}" hat keinen gültigen Zielordner.`);
  const sharers = ctx.accounts.filter((a) => targetFolder(ctx.root, a) === dir);
  const { entries } = await folderDocuments(ctx.root, dir, sharers.length > 0 ? sharers : [account], ctx.snapshot);
  const own = entries.filter((e) => e.account === account.id || !e.claimed).sort(byDate);
  return {
    folder: dir,
    documents: await shownDocuments(own, limit, ctx.isNew),
    total: own.length,
    missing: missingDocuments(own.map((e) => e.name)),
  };
}

// The filter of the search view, checked: { query: lower-case words, year,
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

// Every account's documents that pass `filter`, newest first. A folder that
// cannot be read is left out and named in `problems`. `years` lists the
// years of all documents, newest first.
export async function matchingDocuments(ctx, filter) {
  const text = new Map(
    ctx.accounts.map((a) => [
      a.id,
      `${a.id} ${a.label} ${a.source} ${ctx.sourceLabel(a.source)}`.toLocaleLowerCase('de-DE'),
    ]),
  );
  const all = [];
  const problems = [];
  for (const [dir, sharers] of accountsByFolder(ctx.root, ctx.accounts)) {
    if (filter.account !== null && !sharers.some((a) => a.id === filter.account)) continue;
    try {
      all.push(...(await folderDocuments(ctx.root, dir, sharers, ctx.snapshot)).entries);
    } catch (err) {
      if (!(err instanceof RpcError)) throw err;
      problems.push(err.message);
    }
  }
  const years = new Set();
  const matching = [];
  for (const e of all) {
    if (filter.account !== null && e.account !== filter.account) continue;
    const year = Number(e.date.slice(0, 4));
    years.add(year);
    if (filter.year !== null && year !== filter.year) continue;
    if (filter.words.length > 0) {
      const name = e.name.toLocaleLowerCase('de-DE');
      const about = text.get(e.account);
      if (!filter.words.every((w) => name.includes(w) || about.includes(w))) continue;
    }
    matching.push(e);
  }
  matching.sort(byDate);
  return { matching, years: [...years].sort((a, b) => b - a), problems };
}

export async function searchDocuments(ctx, filter, limit) {
  const { matching, years, problems } = await matchingDocuments(ctx, filter);
  return {
    documents: await shownDocuments(matching, limit, ctx.isNew, (e) => ({ account: e.account })),
    total: matching.length,
    years,
    problems,
  };
}
