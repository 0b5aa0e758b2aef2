// The fetch run. Accounts of a source with a provider module are fetched for
// real into their folder below the documents root; the others are simulated
// (a few log lines at the configured pace, a login that fails without
// credentials, the account's folder created) and say so in the log.
// Credentials are never logged. Each account's fetch ends in one outcome:
// "ok" (fetched for real, nothing left out), "simulated" or "error".
import fsp from 'node:fs/promises';
import path from 'node:path';
import { checkFolder } from './accounts.mjs';
import { ProviderError } from './providers/common.mjs';
import { providerFor, sourceLabel } from './providers/index.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// The account's folder below the root; an account without a folder files
// into a folder named after its id when that is a plain folder name.
export function targetFolder(root, account) {
  let rel;
  try {
    rel = account.folder !== undefined ? checkFolder(account.folder) : checkFolder(account.id);
  } catch {
    rel = undefined;
  }
  if (rel === undefined) return undefined;
  const full = path.resolve(root, rel);
  return full.startsWith(root + path.sep) ? full : undefined;
}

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

const inside = (root, p) => p === root || p.startsWith(root + path.sep);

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
    log('ERROR', `${tag} Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus – nichts abgelegt.`);
    return undefined;
  }
  log('DEBUG', `${tag} Zielordner: ${real}`);
  return real;
}

async function fetchReal(account, provider, { root, env, log, filed, ledger }) {
  const tag = `[${account.id}]`;
  const creds = account.credentials ?? {};
  const missing = provider.credentialFields.filter(({ key }) => typeof creds[key] !== 'string' || creds[key].trim() === '');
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
      credentials: creds,
      dir,
      env,
      log: (level, text) => log(level, `${tag} ${logSafe(redact(String(text)))}`),
      filed,
      ledger: ledger && { get: () => ledger.get(account.id), update: (fn) => ledger.update(account.id, fn) },
    });
    log('INFO', `${tag} Fertig.`);
    return ok;
  } catch (err) {
    const text = err instanceof ProviderError ? err.message : `Unerwarteter Fehler: ${err?.message ?? err}`;
    log('ERROR', `${tag} ${logSafe(redact(text))}`);
    return false;
  }
}

async function fetchOne(account, { root, stepMs, env, log, filed, ledger }) {
  const tag = `[${account.id}]`;
  log('INFO', `${tag} Starte Abruf (Quelle: ${account.source}) …`);
  const provider = providerFor(account.source);
  if (provider !== undefined) return (await fetchReal(account, provider, { root, env, log, filed, ledger })) ? 'ok' : 'error';
  await sleep(stepMs);
  log('WARN', `${tag} Für ${sourceLabel(account.source)} gibt es noch keinen echten Abruf – simuliert.`);
  const creds = account.credentials;
  if (creds === undefined || Object.keys(creds).length === 0) {
    log('ERROR', `${tag} Keine Zugangsdaten hinterlegt – Anmeldung nicht möglich.`);
    return 'error';
  }
  await sleep(stepMs);
  log('INFO', `${tag} Anmeldung erfolgreich (simuliert).`);
  if ((await accountFolder(root, account, tag, log)) === undefined) return 'error';
  await sleep(stepMs);
  log('WARN', `${tag} Keine neuen Dokumente gefunden.`);
  await sleep(stepMs);
  log('INFO', `${tag} Fertig.`);
  return 'simulated';
}

// Runs the given accounts one after another and ends with "run-done".
// Disabled accounts are skipped with a log line and get no start/done events.
// `onAccountDone({ id, at, outcome, filed })` learns how each account's fetch
// ended (its time, outcome and the number of documents filed) before its
// "account-done" goes out; a failure there is logged and the run goes on.
export async function runAccounts(accounts, { root, stepMs, emit, env = process.env, ledger, onAccountDone }) {
  const log = (level, message) => emit('log', { level, message });
  const active = accounts.filter((a) => !a.disabled).length;
  log('INFO', `Abruf gestartet: ${active} von ${accounts.length} Konten.`);
  let ok = 0;
  let simulated = 0;
  let failed = 0;
  let skipped = 0;
  for (const account of accounts) {
    if (account.disabled) {
      skipped += 1;
      log('INFO', `[${account.id}] Übersprungen: Konto ist deaktiviert.`);
      continue;
    }
    emit('account-start', { id: account.id });
    let outcome = 'error';
    let filed = 0;
    try {
      outcome = await fetchOne(account, { root, stepMs, env, log, filed: () => (filed += 1), ledger });
    } catch (err) {
      log('ERROR', `[${account.id}] Unerwarteter Fehler: ${err.message}`);
    }
    if (outcome === 'ok') ok += 1;
    else if (outcome === 'simulated') simulated += 1;
    else failed += 1;
    if (onAccountDone) {
      try {
        await onAccountDone({ id: account.id, at: Date.now(), outcome, filed });
      } catch (err) {
        log('WARN', `[${account.id}] Letzter Abruf konnte nicht vermerkt werden: ${err.message}`);
      }
    }
    emit('account-done', { id: account.id });
  }
  // Simulated accounts count apart: nothing was fetched for them.
  log('INFO', `Abruf beendet: ${ok} erfolgreich, ${simulated} simuliert, ${failed} mit Fehler, ${skipped} übersprungen.`);
  emit('run-done', {});
}
