// The fetch run. Accounts of a source with a provider module are fetched for
// real into their folder below the documents root; the others are simulated
// (a few log lines at the configured pace, a login that fails without
// credentials, the account's folder created) and say so in the log.
// Credentials are never logged. A run can be cancelled through its
// AbortSignal: the account under way stops at its next step (a provider
// finishes or cleans up the document it is on) and no later account starts.
// Each account ends with an outcome and a reason (outcomes.mjs), which its
// "account-done" carries and the run ledger keeps with the account's log
// lines (history.mjs).
import path from 'node:path';
import { targetFolder } from './accounts.mjs';
import { DOCUMENT_KINDS, isDocumentPath } from './documents.mjs';
import { isDay } from './documents/dates.mjs';
import { recordFiled } from './documents/records.mjs';
import { makeFolderInside, OUTSIDE_ROOT } from './folders.mjs';
import { halts, recordRun, RunLines } from './history.mjs';
import { endingOf, levelOf, sentence, Summary } from './outcomes.mjs';
import { openConnections, ProviderError } from './providers/common.mjs';
import { providerFor, simulatedReason, sourceLabel } from './providers/index.mjs';
import { sleep } from './sleep.mjs';

// How an account's fetch ended: its outcome, the reason for the card, and
// the log text that ended it (kept for a halt, which later runs repeat).
const ending = (outcome, reason, message) => ({ outcome, reason, message });
const OK = ending('ok');
const SIMULATED = ending('simulated');
const CANCELLED = ending('cancelled', 'Abruf abgebrochen.');
const PARTLY = ending('error', 'Nicht alle Dokumente konnten abgelegt werden.');

// Logs `text` as the line that ends the account's fetch, at the level its
// outcome has, and returns that ending; `reason` defaults to the text.
/**
 * @param {(level: string, message: string) => void} log
 * @param {string} tag
 * @param {string} text
 * @param {{ outcome?: string, reason?: string }} [options]
 */
function failed(log, tag, text, options = {}) {
  const { outcome = 'error', reason } = options;
  log(levelOf(outcome), `${tag} ${text}`);
  return ending(outcome, reason ?? sentence(text), text);
}

// Replaces every credential value in a text, should one ever end up there;
// `plain` names the keys whose values are no secret (a server's name).
function redactor(credentials, plain = []) {
  const secrets = Object.entries(credentials ?? {})
    .filter(([key]) => !plain.includes(key))
    .flatMap(([, v]) => [v, v.trim()])
    .filter((v) => v.length >= 4)
    .sort((a, b) => b.length - a.length);
  return (text) => secrets.reduce((t, s) => t.split(s).join('***'), text);
}

// Longest text a provider's log line may carry; the rest is cut.
const LOG_TEXT_MAX = 1000;
// eslint-disable-next-line no-control-regex
const UNSAFE_IN_LOG = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

// Provider log lines carry text from servers (amounts, error messages): a
// line break in it could fake a line of its own, direction overrides could
// disguise it, and its length is up to the server. Such characters become
// U+FFFD and the text is cut to LOG_TEXT_MAX characters.
export function logSafe(text) {
  let s = String(text).replace(UNSAFE_IN_LOG, '\ufffd');
  if (s.length > LOG_TEXT_MAX) {
    s = s.slice(0, LOG_TEXT_MAX);
    if (/[\ud800-\udbff]$/.test(s)) s = s.slice(0, -1);
    s += '…';
  }
  return s;
}

// The folder the account files into, created when missing: { dir }, or
// { failure } (the account's ending) after logging why there is none.
async function accountFolder(root, account, tag, log) {
  const dir = targetFolder(root, account);
  if (dir === undefined) return { failure: failed(log, tag, 'Kein gültiger Zielordner gesetzt.') };
  let real;
  try {
    real = await makeFolderInside(root, dir);
  } catch (err) {
    return {
      failure: failed(log, tag, `Zielordner konnte nicht angelegt werden: ${err.message}`, {
        reason: 'Der Zielordner konnte nicht angelegt werden.',
      }),
    };
  }
  if (real === undefined) {
    const text = `${OUTSIDE_ROOT} – nichts abgelegt.`;
    return { failure: failed(log, tag, text, { reason: 'Der Zielordner führt aus dem Dokumentenordner hinaus.' }) };
  }
  log('DEBUG', `${tag} Zielordner: ${dir}`);
  return { dir: real };
}

// What a provider calls once it has filed `name` in the account's folder,
// with the document's own date ("YYYY-MM-DD") when it knows one: the page
// learns it as "document-filed", the engine through `onFiled`. Only a plain
// name of the provider's kinds is accepted, or one in a plain subfolder, so
// a report can never point outside the folder.
function filer(account, provider, dir, { emit, onFiled }) {
  const kinds = provider.kinds ?? DOCUMENT_KINDS;
  return (/** @type {string} */ name, /** @type {{ date?: string }} */ { date } = {}) => {
    if (!isDocumentPath(name, kinds))
      throw new ProviderError(`Ungültiger Dateiname für ein Dokument: ${JSON.stringify(name)}`);
    emit('document-filed', { id: account.id, name });
    onFiled?.(path.join(dir, name), { name, date: isDay(date) ? date : undefined, filed: Date.now() });
  };
}

// The ending of a fetch that threw `err`. A provider's error says its
// outcome and reason (endingOf); its message is the log line. Outside text
// in either is cut and cleaned, and credentials are blanked out.
function thrown(err, tag, log, redact) {
  const { outcome, reason } = endingOf(err);
  const own = err instanceof ProviderError || outcome !== 'error';
  const text = logSafe(redact(own ? String(err.message) : `Unerwarteter Fehler: ${err?.message ?? err}`));
  return failed(log, tag, text, { outcome, reason: reason && logSafe(redact(sentence(reason))) });
}

async function fetchReal(account, provider, { root, env, log, ledger, emit, onFiled, signal, challenges, agent }) {
  const tag = `[${account.id}]`;
  const creds = account.credentials ?? {};
  const missing = provider.credentialFields.filter(
    ({ key }) => typeof creds[key] !== 'string' || creds[key].trim() === '',
  );
  if (missing.length > 0) {
    return failed(log, tag, `Zugangsdaten unvollständig – es fehlt: ${missing.map((f) => f.label).join(', ')}.`);
  }
  const { dir, failure } = await accountFolder(root, account, tag, log);
  if (failure) return failure;
  const redact = redactor(creds, provider.plainFields);
  try {
    const ok = await provider.fetchNew({
      id: account.id,
      source: account.source,
      options: account.options ?? {},
      credentials: creds,
      dir,
      env,
      log: (level, text) => log(level, `${tag} ${logSafe(redact(String(text)))}`),
      ledger: ledger && {
        get: () => ledger.get(account.id),
        update: (fn) => ledger.update(account.id, fn),
        save: () => ledger.flush?.(),
      },
      filed: filer(account, provider, dir, { emit, onFiled }),
      signal,
      agent,
      challenge: challenges ? (question) => challenges.ask(account.id, question, account.label) : undefined,
    });
    if (signal.aborted) {
      log('INFO', `${tag} Abgebrochen.`);
      return CANCELLED;
    }
    log('INFO', `${tag} Fertig.`);
    return ok ? OK : PARTLY;
  } catch (err) {
    // A provider that stops its request on the signal ends with its abort error.
    if (signal.aborted) {
      log('INFO', `${tag} Abgebrochen.`);
      return CANCELLED;
    }
    return thrown(err, tag, log, redact);
  }
}

async function fetchOne(account, { root, stepMs, env, log, ledger, emit, onFiled, signal, challenges, agent }) {
  const tag = `[${account.id}]`;
  log('INFO', `${tag} Starte Abruf (Quelle: ${account.source}) …`);
  let provider;
  try {
    provider = await providerFor(account.source);
  } catch (err) {
    // A provider that cannot load fails its own accounts; the run goes on.
    const label = sourceLabel(account.source);
    return failed(log, tag, `Die Anbindung für ${label} konnte nicht geladen werden: ${err?.message ?? err}`, {
      reason: `Die Anbindung für ${label} konnte nicht geladen werden.`,
    });
  }
  // A provider may not reach every account of its sources (say, no known
  // address), and a source may have none: those are simulated and the log
  // says why. An account's own options may reach it (its own address).
  const because = simulatedReason(account.source, provider, env, account.options);
  if (because === undefined) {
    return fetchReal(account, provider, { root, env, log, ledger, emit, onFiled, signal, challenges, agent });
  }
  // Each simulated step waits first; a cancelled run stops there.
  const step = async () => {
    await sleep(stepMs, signal);
    if (!signal.aborted) return false;
    log('INFO', `${tag} Abgebrochen.`);
    return true;
  };
  if (await step()) return CANCELLED;
  log('WARN', `${tag} ${because.replace(/\.$/, '')} – simuliert.`);
  const creds = account.credentials;
  if (creds === undefined || Object.keys(creds).length === 0) {
    return failed(log, tag, 'Keine Zugangsdaten hinterlegt – Anmeldung nicht möglich.', {
      reason: 'Keine Zugangsdaten hinterlegt.',
    });
  }
  if (await step()) return CANCELLED;
  log('INFO', `${tag} Anmeldung erfolgreich (simuliert).`);
  const { failure } = await accountFolder(root, account, tag, log);
  if (failure) return failure;
  if (await step()) return CANCELLED;
  log('WARN', `${tag} Keine neuen Dokumente gefunden.`);
  if (await step()) return CANCELLED;
  log('INFO', `${tag} Fertig.`);
  return SIMULATED;
}

// The accounts whose runs are halted (see history.mjs); none when the
// ledger cannot be read, which is logged.
async function haltedAccounts(ledger, log) {
  if (!ledger) return new Map();
  try {
    return await halts(ledger);
  } catch (err) {
    log('WARN', `Angehaltene Konten konnten nicht gelesen werden: ${err.message}`);
    return new Map();
  }
}

// Runs the given accounts one after another and ends with "run-done" and
// the run's summary. Disabled accounts are skipped with a log line and get
// no start/done events. An account whose runs are halted is not fetched: it
// repeats the line that halted it and ends "halted" again.
//
// Every other account's end is noted in the run ledger (when one is given)
// before its "account-done" goes out, with its log lines; a failure there is
// logged and the run goes on. A ledger with flush() (runledger.mjs) is
// written once per account, after its end is noted, and once at the run's
// end. `onAccountDone({ id, at, outcome, reason,
// filed })` hears each account's end too (a failure there is logged as
// well); `onFiled(fullPath)` learns every document filed.
//
// Once `signal` is aborted no further account starts; the run logs
// "Abruf abgebrochen." and still ends with its summary and "run-done".
/**
 * @param {object[]} accounts
 * @param {{ root: string, stepMs: number, emit: (event: string, payload: object) => void,
 *   onFiled?: (full: string) => void, onAccountDone?: (run: object) => unknown, env?: object,
 *   ledger?: object, signal?: AbortSignal, challenges?: object }} options
 */
export async function runAccounts(
  accounts,
  {
    root,
    stepMs,
    emit,
    onFiled,
    onAccountDone,
    env = process.env,
    ledger,
    signal = new AbortController().signal,
    challenges,
  },
) {
  const log = (level, message) => emit('log', { level, message });
  const active = accounts.filter((a) => !a.disabled).length;
  log('INFO', `Abruf gestartet: ${active} von ${accounts.length} Konten.`);
  const halted = await haltedAccounts(ledger, log);
  // Connections are kept open between the run's requests and closed at its
  // end, or as soon as it is cancelled.
  const connections = openConnections();
  signal.addEventListener('abort', connections.close, { once: true });
  try {
    await runEach(
      accounts,
      { root, stepMs, emit, onFiled, onAccountDone, env, ledger, signal, challenges },
      {
        log,
        halted,
        connections,
      },
    );
  } finally {
    signal.removeEventListener('abort', connections.close);
    connections.close();
  }
}

// The loop of runAccounts over its accounts, up to "run-done".
async function runEach(accounts, options, { log, halted, connections }) {
  const { root, stepMs, emit, onFiled, onAccountDone, env, ledger, signal, challenges } = options;
  const { agent } = connections;
  const summary = new Summary();
  let skipped = 0;
  let notStarted = 0;
  let cutShort = false;
  for (const account of accounts) {
    if (signal.aborted) {
      if (!account.disabled) notStarted += 1;
      continue;
    }
    const tag = `[${account.id}]`;
    if (account.disabled) {
      skipped += 1;
      log('INFO', `${tag} Übersprungen: Konto ist deaktiviert.`);
      continue;
    }
    emit('account-start', { id: account.id });
    // The account's own lines, without its tag, for its history.
    const lines = new RunLines();
    const accountLog = (level, message) => {
      lines.add(level, message.startsWith(`${tag} `) ? message.slice(tag.length + 1) : message);
      log(level, message);
    };
    const filedAt = [];
    const documents = [];
    const countFiled = (full, doc) => {
      filedAt.push(Date.now());
      if (doc !== undefined) documents.push(doc);
      onFiled?.(full);
    };
    const halt = halted.get(account.id);
    let end;
    if (halt !== undefined) {
      end = failed(accountLog, tag, halt.message, { outcome: 'halted', reason: halt.reason });
      accountLog('INFO', `${tag} Nicht abgerufen: angehalten, bis die Zugangsdaten neu gesetzt sind.`);
    } else {
      try {
        end = await fetchOne(account, {
          root,
          stepMs,
          env,
          log: accountLog,
          ledger,
          emit,
          onFiled: countFiled,
          signal,
          challenges,
          agent,
        });
      } catch (err) {
        end = thrown(err, tag, accountLog, (s) => s);
      }
    }
    // What the account filed is recorded once, at its end.
    if (documents.length > 0 && ledger) {
      await recordFiled(ledger, account.id, documents).catch((err) =>
        log('WARN', `${tag} Abgelegte Dokumente konnten nicht vermerkt werden: ${err.message}`),
      );
    }
    if (end.outcome === 'cancelled' && signal.aborted) cutShort = true;
    summary.add(end.outcome, filedAt.length);
    const run = { id: account.id, at: Date.now(), outcome: end.outcome, reason: end.reason, filed: filedAt.length };
    try {
      if (halt === undefined && ledger) {
        await recordRun(ledger, { ...run, lines: lines.list(), filedAt, message: end.message });
      }
      // The account's one write: what its provider kept and how it ended.
      await ledger?.flush?.();
      await onAccountDone?.(run);
    } catch (err) {
      log('WARN', `${tag} Letzter Abruf konnte nicht vermerkt werden: ${err.message}`);
    }
    const done = { id: account.id, outcome: end.outcome, filed: filedAt.length };
    if (end.reason !== undefined) done.reason = end.reason;
    emit('account-done', done);
  }
  connections.close();
  // What an earlier flush could not write gets its last chance.
  try {
    await ledger?.flush?.();
  } catch (err) {
    log('WARN', `Abrufprotokoll konnte nicht gespeichert werden: ${err.message}`);
  }
  // A cancel that came only after the last account ended cut nothing short.
  if (notStarted > 0) cutShort = true;
  if (cutShort) log('INFO', 'Abruf abgebrochen.');
  log('INFO', summary.text(skipped, cutShort ? notStarted : undefined));
  emit('run-done', summary.toJSON());
}
