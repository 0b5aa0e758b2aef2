// What the run ledger keeps of each account's runs, beside what its provider
// keeps there:
//
//   lastRun  { at, outcome, reason?, filed }: how the last fetch ended (ms
//            since the epoch, see outcomes.mjs, documents filed)
//   history  { runs, unseen, seenAt?, halt? }:
//            runs    the last HISTORY_RUNS runs, newest first, each
//                    { at, outcome, reason?, filed, lines: [{ ts, level, message }] }
//                    with at most RUN_LINES of that run's log lines
//            unseen  documents filed since the user last opened the
//                    account's list (at seenAt)
//            halt    { reason, message } while a halted outcome holds: runs
//                    skip the account until its credentials are set anew
//
// Both are written in one ledger update when an account's fetch ends. The
// ledger is separate from the configuration, so this bookkeeping never
// collides with an edit made in another window.
import { isOutcome } from './outcomes.mjs';

export const HISTORY_RUNS = 20;
export const RUN_LINES = 500;
// The log text an account's history keeps in all; beyond it the oldest runs
// lose their lines (not their outcome), so a chatty provider cannot grow the
// ledger past what it may hold.
export const HISTORY_TEXT_MAX = 1_000_000;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);
const isCount = (v) => Number.isInteger(v) && v >= 0;
const isText = (v) => typeof v === 'string';

// The log lines of one account's run: the newest RUN_LINES, the first of
// them saying how many earlier ones were left out. Never holds more than
// twice that many, however many lines come.
export class RunLines {
  #lines = [];
  #dropped = 0;
  #firstDroppedTs = 0;

  constructor(max = RUN_LINES) {
    this.max = max;
  }

  add(level, message, ts = Date.now()) {
    this.#lines.push({ ts, level, message });
    if (this.#lines.length >= 2 * this.max) this.#trim(this.max - 1);
  }

  #trim(keep) {
    const cut = this.#lines.length - keep;
    if (cut <= 0) return;
    if (this.#dropped === 0) this.#firstDroppedTs = this.#lines[0].ts;
    this.#dropped += cut;
    this.#lines.splice(0, cut);
  }

  list() {
    if (this.#dropped === 0 && this.#lines.length <= this.max) return [...this.#lines];
    this.#trim(this.max - 1);
    const note = { ts: this.#firstDroppedTs, level: 'INFO', message: `… ${this.#dropped} frühere Zeilen ausgelassen.` };
    return [note, ...this.#lines];
  }
}

function isLine(line) {
  return isObject(line) && Number.isFinite(line.ts) && isText(line.level) && isText(line.message);
}

function isRun(run) {
  return (
    isObject(run) &&
    Number.isFinite(run.at) &&
    isOutcome(run.outcome) &&
    isCount(run.filed) &&
    (run.reason === undefined || isText(run.reason))
  );
}

// A stored run as it is handed out: its known fields, well-formed lines only.
function cleanRun(run, withLines) {
  const out = { at: run.at, outcome: run.outcome };
  if (run.reason !== undefined) out.reason = run.reason;
  out.filed = run.filed;
  if (withLines) out.lines = Array.isArray(run.lines) ? run.lines.filter(isLine) : [];
  return out;
}

const textOf = (run) => (run.lines ?? []).reduce((n, l) => n + l.message.length, 0);

// Keeps at most HISTORY_RUNS runs and HISTORY_TEXT_MAX of their text; the
// newest run keeps its lines whatever their size (they are bounded already).
function bounded(runs) {
  const kept = runs.slice(0, HISTORY_RUNS);
  let text = 0;
  return kept.map((run, i) => {
    text += textOf(run);
    if (i === 0 || text <= HISTORY_TEXT_MAX) return run;
    return { ...run, lines: [] };
  });
}

function historyOf(entry) {
  const h = isObject(entry?.history) ? entry.history : {};
  return {
    runs: Array.isArray(h.runs) ? h.runs.filter(isRun) : [],
    unseen: isCount(h.unseen) ? h.unseen : 0,
    seenAt: Number.isFinite(h.seenAt) ? h.seenAt : undefined,
    halt: isObject(h.halt) && isText(h.halt.reason) && isText(h.halt.message) ? h.halt : undefined,
  };
}

function withHistory(entry, history) {
  const h = { runs: history.runs, unseen: history.unseen };
  if (history.seenAt !== undefined) h.seenAt = history.seenAt;
  if (history.halt !== undefined) h.halt = history.halt;
  return { ...(entry ?? {}), history: h };
}

// Notes how account `id`'s fetch ended, in one update of its entry: the last
// run, the run at the head of its history (with its log `lines`), the
// documents the user has not seen yet (those filed at the times `filedAt`
// after the user last opened the list) and, for a halted outcome, the halt
// with `message` (the log text that ended the fetch). The rest of the entry
// stays.
export function recordRun(ledger, { id, at, outcome, reason, filed, lines, filedAt = [], message }) {
  return ledger.update(id, (entry) => {
    const history = historyOf(entry);
    const run = { at, outcome, ...(reason !== undefined ? { reason } : {}), filed };
    history.runs = bounded([{ ...run, lines }, ...history.runs]);
    history.unseen += filedAt.filter((t) => history.seenAt === undefined || t > history.seenAt).length;
    history.halt = outcome === 'halted' ? { reason: reason ?? '', message: message ?? reason ?? '' } : undefined;
    return withHistory({ ...(entry ?? {}), lastRun: run }, history);
  });
}

// The accounts whose runs are halted: id → { reason, message }.
export async function halts(ledger) {
  const found = new Map();
  for (const [id, entry] of Object.entries(await ledger.all())) {
    const { halt } = historyOf(entry);
    if (halt !== undefined) found.set(id, halt);
  }
  return found;
}

// Lifts account `id`'s halt (its credentials were set anew); writes nothing
// when there is none.
export async function liftHalt(ledger, id) {
  if (historyOf(await ledger.get(id)).halt === undefined) return;
  await ledger.update(id, (entry) =>
    entry === undefined ? undefined : withHistory(entry, { ...historyOf(entry), halt: undefined }),
  );
}

// The user opened account `id`'s list at `now`: nothing filed so far is new.
export function documentsSeen(ledger, id, now = Date.now()) {
  return ledger.update(id, (entry) => withHistory(entry, { ...historyOf(entry), unseen: 0, seenAt: now }));
}

// The last runs of the accounts in `ids`, as
// { id: { at, outcome, reason?, filed, unseen, halted } }; accounts that never
// ran, or whose note is damaged, are left out.
export async function lastRuns(ledger, ids) {
  const all = await ledger.all();
  const found = [];
  for (const id of ids) {
    const entry = Object.hasOwn(all, id) ? all[id] : undefined;
    if (!isRun(entry?.lastRun)) continue;
    const history = historyOf(entry);
    found.push([id, { ...cleanRun(entry.lastRun, false), unseen: history.unseen, halted: history.halt !== undefined }]);
  }
  return Object.fromEntries(found);
}

// Account `id`'s runs, newest first, each with its log lines.
export async function accountHistory(ledger, id) {
  return historyOf(await ledger.get(id)).runs.map((run) => cleanRun(run, true));
}
