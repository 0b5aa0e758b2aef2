// The fetch run. Providers cannot be reached from here, so each account's
// fetch is simulated: a few log lines at the configured pace, a login that
// fails without credentials, and the account's folder created below the
// documents root. Credentials are only checked for presence, never logged.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { checkFolder } from './accounts.mjs';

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

async function fetchOne(account, { root, stepMs, log }) {
  const tag = `[${account.id}]`;
  log('INFO', `${tag} Starte Abruf (Quelle: ${account.source}) …`);
  await sleep(stepMs);
  log('DEBUG', `${tag} Simulierter Abruf: es wird kein Anbieter kontaktiert.`);
  const creds = account.credentials;
  if (creds === undefined || Object.keys(creds).length === 0) {
    log('ERROR', `${tag} Keine Zugangsdaten hinterlegt – Anmeldung nicht möglich.`);
    return false;
  }
  await sleep(stepMs);
  log('INFO', `${tag} Anmeldung erfolgreich.`);
  const dir = targetFolder(root, account);
  if (dir === undefined) {
    log('ERROR', `${tag} Kein gültiger Zielordner gesetzt.`);
    return false;
  }
  try {
    await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  } catch (err) {
    log('ERROR', `${tag} Zielordner konnte nicht angelegt werden: ${err.message}`);
    return false;
  }
  log('DEBUG', `${tag} Zielordner: ${dir}`);
  await sleep(stepMs);
  log('WARN', `${tag} Keine neuen Dokumente gefunden.`);
  await sleep(stepMs);
  log('INFO', `${tag} Fertig.`);
  return true;
}

// Runs the given accounts one after another and ends with "run-done".
// Disabled accounts are skipped with a log line and get no start/done events.
export async function runAccounts(accounts, { root, stepMs, emit }) {
  const log = (level, message) => emit('log', { level, message });
  const active = accounts.filter((a) => !a.disabled).length;
  log('INFO', `Abruf gestartet: ${active} von ${accounts.length} Konten.`);
  let ok = 0;
  let failed = 0;
  let skipped = 0;
  for (const account of accounts) {
    if (account.disabled) {
      skipped += 1;
      log('INFO', `[${account.id}] Übersprungen: Konto ist deaktiviert.`);
      continue;
    }
    emit('account-start', { id: account.id });
    let success = false;
    try {
      success = await fetchOne(account, { root, stepMs, log });
    } catch (err) {
      log('ERROR', `[${account.id}] Unerwarteter Fehler: ${err.message}`);
    }
    if (success) ok += 1;
    else failed += 1;
    emit('account-done', { id: account.id });
  }
  log('INFO', `Abruf beendet: ${ok} erfolgreich, ${failed} mit Fehler, ${skipped} übersprungen.`);
  emit('run-done', {});
}
