// The fetch run. Accounts of a source with a provider module are fetched for
// real into their folder below the documents root; the others are simulated
// (a few log lines at the configured pace, a login that fails without
// credentials, the account's folder created) and say so in the log.
// Credentials are never logged. A run can be cancelled through its
// AbortSignal: the account under way stops at its next step (a provider
// finishes or cleans up the document it is on) and no later account starts.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { targetFolder } from './accounts.mjs';
import { DOCUMENT_KINDS, isDocumentName } from './documents.mjs';
import { ProviderError } from './providers/common.mjs';
import { providerFor, sourceLabel } from './providers/index.mjs';
import { sleep } from './sleep.mjs';

// What fetchOne returns for an account stopped by a cancelled run.
const CANCELLED = 'cancelled';
// What fetchOne returns for a simulated account's run that went through.
const SIMULATED = 'simulated';

// Replaces every credential value in a text, should one ever end up there.
function redactor(credentials) {
  const secrets = Object.values(credentials ?? {})
    .flatMap((v) => [v, v.trim()])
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

const inside = (root, p) => p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);

// Creates the account's folder below the root one level at a time and
// resolves every level: a symbolic link inside the documents root that leads
// out of it is refused instead of followed. Returns the resolved folder.
async function makeFolderInside(root, dir) {
  await fsp.mkdir(root, { recursive: true, mode: 0o700 });
  const realRoot = await fsp.realpath(root);
  let current = realRoot;
  for (const seg of path.relative(root, dir).split(path.sep)) {
    const next = path.join(current, seg);
    try {
      await fsp.mkdir(next, { mode: 0o700 });
    } catch (err) {
      if (err.code !== 'EEXIST') throw err;
    }
    const real = await fsp.realpath(next);
    if (!inside(realRoot, real)) return undefined;
    current = real;
  }
  if (!(await fsp.stat(current)).isDirectory()) throw Object.assign(new Error('kein Ordner'), { code: 'ENOTDIR' });
  return current;
}

// The folder the account files into, created when missing; undefined after
// logging why there is none.
async function accountFolder(root, account, tag, log) {
  const dir = targetFolder(root, account);
  if (dir === undefined) {
    log('ERROR', `${tag} Kein gültiger Zielordner gesetzt.`);
    return undefined;
  }
  let real;
  try {
    real = await makeFolderInside(root, dir);
  } catch (err) {
    log('ERROR', `${tag} Zielordner konnte nicht angelegt werden: ${err.message}`);
    return undefined;
  }
  if (real === undefined) {
    log(
      'ERROR',
      `${tag} Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus – nichts abgelegt.`,
    );
    return undefined;
  }
  log('DEBUG', `${tag} Zielordner: ${dir}`);
  return real;
}

// What a provider calls once it has filed `name` in the account's folder:
// the page learns it as "document-filed", the engine through `onFiled`.
// Only a plain name of the provider's kinds is accepted, so a report can
// never point outside the folder.
function filer(account, provider, dir, { emit, onFiled }) {
  const kinds = provider.kinds ?? DOCUMENT_KINDS;
  return (name) => {
    if (!isDocumentName(name, kinds))
      throw new ProviderError(`Ungültiger Dateiname für ein Dokument: ${JSON.stringify(name)}`);
    emit('document-filed', { id: account.id, name });
    onFiled?.(path.join(dir, name));
  };
}

async function fetchReal(account, provider, { root, env, log, ledger, emit, onFiled, signal, challenges }) {
  const tag = `[${account.id}]`;
  const creds = account.credentials ?? {};
  const missing = provider.credentialFields.filter(
    ({ key }) => typeof creds[key] !== 'string' || creds[key].trim() === '',
  );
  if (missing.length > 0) {
    log('ERROR', `${tag} Zugangsdaten unvollständig – es fehlt: ${missing.map((f) => f.label).join(', ')}.`);
    return false;
  }
  const dir = await accountFolder(root, account, tag, log);
  if (dir === undefined) return false;
  const redact = redactor(creds);
  try {
    const ok = await provider.fetchNew({
      id: account.id,
      source: account.source,
      options: account.options ?? {},
      credentials: creds,
      dir,
      env,
      log: (level, text) => log(level, `${tag} ${logSafe(redact(String(text)))}`),
      ledger: ledger && { get: () => ledger.get(account.id), update: (fn) => ledger.update(account.id, fn) },
      filed: filer(account, provider, dir, { emit, onFiled }),
      signal,
      challenge: challenges ? (question) => challenges.ask(account.id, question, account.label) : undefined,
    });
    if (signal.aborted) {
      log('INFO', `${tag} Abgebrochen.`);
      return CANCELLED;
    }
    log('INFO', `${tag} Fertig.`);
    return ok;
  } catch (err) {
    // A provider that stops its request on the signal ends with its abort error.
    if (signal.aborted) {
      log('INFO', `${tag} Abgebrochen.`);
      return CANCELLED;
    }
    const text = err instanceof ProviderError ? err.message : `Unerwarteter Fehler: ${err?.message ?? err}`;
    log('ERROR', `${tag} ${logSafe(redact(text))}`);
    return false;
  }
}

async function fetchOne(account, { root, stepMs, env, log, ledger, emit, onFiled, signal, challenges }) {
  const tag = `[${account.id}]`;
  log('INFO', `${tag} Starte Abruf (Quelle: ${account.source}) …`);
  let provider;
  try {
    provider = await providerFor(account.source);
  } catch (err) {
    // A provider that cannot load fails its own accounts; the run goes on.
    log(
      'ERROR',
      `${tag} Die Anbindung für ${sourceLabel(account.source)} konnte nicht geladen werden: ${err?.message ?? err}`,
    );
    return false;
  }
  // A provider may not reach every account of its sources (say, no known
  // address): those are simulated and the log says why.
  const because = provider?.simulatedBecause?.(account.source, env, account.options);
  if (provider !== undefined && because === undefined) {
    return fetchReal(account, provider, { root, env, log, ledger, emit, onFiled, signal, challenges });
  }
  // Each simulated step waits first; a cancelled run stops there.
  const step = async () => {
    await sleep(stepMs, signal);
    if (!signal.aborted) return false;
    log('INFO', `${tag} Abgebrochen.`);
    return true;
  };
  if (await step()) return CANCELLED;
  if (because !== undefined) log('WARN', `${tag} ${because} – simuliert.`);
  else log('WARN', `${tag} Für ${sourceLabel(account.source)} gibt es noch keinen echten Abruf – simuliert.`);
  const creds = account.credentials;
  if (creds === undefined || Object.keys(creds).length === 0) {
    log('ERROR', `${tag} Keine Zugangsdaten hinterlegt – Anmeldung nicht möglich.`);
    return false;
  }
  if (await step()) return CANCELLED;
  log('INFO', `${tag} Anmeldung erfolgreich (simuliert).`);
  if ((await accountFolder(root, account, tag, log)) === undefined) return false;
  if (await step()) return CANCELLED;
  log('WARN', `${tag} Keine neuen Dokumente gefunden.`);
  if (await step()) return CANCELLED;
  log('INFO', `${tag} Fertig.`);
  return SIMULATED;
}

// Runs the given accounts one after another and ends with "run-done".
// Disabled accounts are skipped with a log line and get no start/done events.
// `onFiled(fullPath)` learns every document filed. `onAccountDone({ id, at,
// outcome, filed })` learns how each account's fetch ended that was not
// cancelled (its time, "ok", "simulated" or "error", and the number of
// documents filed) before its "account-done" goes out; a failure there is
// logged and the run goes on.

// Once `signal` is aborted no further account starts; the run logs
// "Abruf abgebrochen." and still ends with its summary and "run-done".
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
  let ok = 0;
  let simulated = 0;
  let failed = 0;
  let skipped = 0;
  let cancelled = 0;
  let notStarted = 0;
  for (const account of accounts) {
    if (signal.aborted) {
      if (!account.disabled) notStarted += 1;
      continue;
    }
    if (account.disabled) {
      skipped += 1;
      log('INFO', `[${account.id}] Übersprungen: Konto ist deaktiviert.`);
      continue;
    }
    emit('account-start', { id: account.id });
    /** @type {boolean | string} */
    let success = false;
    let filed = 0;
    const countFiled = (full) => {
      filed += 1;
      onFiled?.(full);
    };
    try {
      success = await fetchOne(account, {
        root,
        stepMs,
        env,
        log,
        ledger,
        emit,
        onFiled: countFiled,
        signal,
        challenges,
      });
    } catch (err) {
      log('ERROR', `[${account.id}] Unerwarteter Fehler: ${err.message}`);
    }
    if (success === CANCELLED) cancelled += 1;
    else if (success === SIMULATED) simulated += 1;
    else if (success) ok += 1;
    else failed += 1;
    if (success !== CANCELLED && onAccountDone) {
      const outcome = success === SIMULATED ? 'simulated' : success ? 'ok' : 'error';
      try {
        await onAccountDone({ id: account.id, at: Date.now(), outcome, filed });
      } catch (err) {
        log('WARN', `[${account.id}] Letzter Abruf konnte nicht vermerkt werden: ${err.message}`);
      }
    }
    emit('account-done', { id: account.id });
  }
  let rest = '';
  // A cancel that came only after the last account ended cut nothing short.
  if (cancelled + notStarted > 0) {
    log('INFO', 'Abruf abgebrochen.');
    rest = `, ${cancelled} abgebrochen, ${notStarted} nicht begonnen`;
  }
  // Simulated accounts count apart: nothing was fetched for them.
  log(
    'INFO',
    `Abruf beendet: ${ok} erfolgreich, ${simulated} simuliert, ${failed} mit Fehler, ${skipped} übersprungen${rest}.`,
  );
  emit('run-done', {});
}
