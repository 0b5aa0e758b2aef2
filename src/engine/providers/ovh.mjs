// OVH invoices through OVH's API and its official Node.js wrapper: lists the
// account's bills, reads each one not yet filed and downloads its PDF into the
// account's folder as {YYYY-MM-DD}_{billId}.pdf.
import fsp from 'node:fs/promises';
import https from 'node:https';
import { createRequire } from 'node:module';
import os from 'node:os';
import { downloadInto, ProviderError, RejectedDocument, removeStaleParts } from './common.mjs';

// The API's European host, as the source catalogue names it.
export const EU_ENDPOINT = 'https://eu.api.ovh.com/1.0';
const DEFAULT_TIMEOUT_MS = 30_000;

export const credentialFields = [
  { key: 'appKey', label: 'OVH Application Key' },
  { key: 'appSecret', label: 'OVH Application Secret' },
  { key: 'consumerKey', label: 'OVH Consumer Key' },
];

// Bill ids become part of a file name, so only plain ones are taken.
const BILL_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;
const FILED = /^\d{4}-\d{2}-\d{2}_(.+)\.pdf$/;

const require = createRequire(import.meta.url);

// The wrapper sends through Node's global agent and, for its timeout, adds a
// listener to each request's socket; on kept-alive sockets those pile up and
// Node warns about a leak. One connection per request keeps them apart.
https.globalAgent = new https.Agent({ keepAlive: false });

function loadWrapper() {
  try {
    return require('@ovhcloud/node-ovh');
  } catch {
    throw new ProviderError(
      'Die OVH-Anbindung (@ovhcloud/node-ovh) ist nicht installiert – bitte scripts/install-deps.sh ausführen.',
    );
  }
}

// The API's base URL: QUILLARO_OVH_ENDPOINT when set, else the European API.
export function endpoint(env) {
  const raw = env.QUILLARO_OVH_ENDPOINT || EU_ENDPOINT;
  let url;
  try {
    url = new URL(raw);
  } catch {
    url = null;
  }
  if (url === null || url.protocol !== 'https:' || url.username || url.password || url.search || url.hash) {
    throw new ProviderError('QUILLARO_OVH_ENDPOINT ist keine gültige https-Adresse.');
  }
  const port = url.port === '' ? 443 : Number(url.port);
  const basePath = url.pathname.replace(/\/+$/, '');
  return { host: url.hostname, port, basePath, origin: url.origin, text: `${url.origin}${basePath}` };
}

function timeoutMs(env) {
  const n = Number(env.QUILLARO_OVH_TIMEOUT_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 300_000) : DEFAULT_TIMEOUT_MS;
}

// The wrapper reports failures as { error, message }: error is the HTTP status,
// a negative errno, an Error, or a text of its own.
function apiError(what, rejection) {
  const { error, message } = rejection ?? {};
  if (typeof error === 'number' && error >= 400) {
    const detail = typeof message === 'string' && message !== '' ? `: ${message}` : '';
    if (error === 401 || error === 403) return new ProviderError(`Anmeldung bei OVH abgelehnt (HTTP ${error})${detail}`);
    return new ProviderError(`OVH-API antwortet auf ${what} mit HTTP ${error}${detail}`);
  }
  if (typeof error === 'number' && error < 0) {
    const name = Object.entries(os.constants.errno).find(([, n]) => n === -error)?.[0];
    return new ProviderError(`OVH-API nicht erreichbar (${name ?? error})`);
  }
  if (error instanceof Error) {
    return new ProviderError(`OVH-API nicht erreichbar (${error.code ?? error.message})`);
  }
  if (typeof error === 'string' && error.includes('JSON')) {
    return new ProviderError(`Ungültige Antwort der OVH-API auf ${what}: kein JSON`);
  }
  return new ProviderError(`OVH-API: ${what} fehlgeschlagen (${String(error)})`);
}

function malformed(what) {
  return new ProviderError(`Ungültige Antwort der OVH-API auf ${what}`);
}

// One API client for the account. The wrapper signs "https://" + host + path,
// without the port; the signed URL must be the one requested, so for an
// endpoint on another port than 443 the port is put back before signing.
function makeClient(keys, api, ms) {
  const ovh = loadWrapper()({
    appKey: keys.appKey,
    appSecret: keys.appSecret,
    consumerKey: keys.consumerKey,
    host: api.host,
    port: api.port,
    basePath: api.basePath,
    timeout: ms,
    warn: () => {},
    debug: false,
  });
  const signedPrefix = `https://${api.host}`;
  const sign = ovh.signRequest.bind(ovh);
  ovh.signRequest = (method, url, body, timestamp) =>
    sign(method, url.startsWith(signedPrefix) ? api.origin + url.slice(signedPrefix.length) : url, body, timestamp);

  // Every call is bounded as a whole, beyond the wrapper's idle timeout.
  const get = (what, path) =>
    new Promise((resolve, reject) => {
      const timer = setTimeout(
        () => reject(new ProviderError(`OVH-API: Zeitüberschreitung bei ${what} (${Math.round(ms / 1000)} s)`)),
        ms,
      );
      const settle = (fn, value) => {
        clearTimeout(timer);
        fn(value);
      };
      const pending = ovh.request('GET', path, {}, (error, response) =>
        error ? settle(reject, apiError(what, { error, message: response })) : settle(resolve, response),
      );
      // A throw inside the wrapper (say, a header Node refuses) ends the call too.
      Promise.resolve(pending).catch((error) => settle(reject, apiError(what, { error })));
    });

  return {
    // The server's clock: requests carry its time, corrected for the local clock.
    async syncTime() {
      const time = await get('/auth/time', '/auth/time');
      if (!Number.isInteger(time)) throw malformed('/auth/time');
      ovh.apiTimeDiff = time - Math.round(Date.now() / 1000);
    },
    get,
  };
}

async function filedBillIds(dir) {
  const ids = new Set();
  for (const name of await fsp.readdir(dir)) {
    const m = FILED.exec(name);
    if (m) ids.add(m[1]);
  }
  return ids;
}

function billFile(billId, bill) {
  if (bill === null || typeof bill !== 'object') throw malformed(`/me/bill/${billId}`);
  const day = typeof bill.date === 'string' ? /^(\d{4}-\d{2}-\d{2})/.exec(bill.date)?.[1] : undefined;
  let link;
  try {
    link = new URL(bill.pdfUrl);
  } catch {
    link = undefined;
  }
  if (day === undefined || link === undefined || link.protocol !== 'https:') throw malformed(`/me/bill/${billId}`);
  const amount = typeof bill.priceWithTax?.text === 'string' ? bill.priceWithTax.text : undefined;
  return { name: `${day}_${billId}.pdf`, link, amount };
}

// The three keys as pasted, without surrounding blanks. They travel in HTTP
// headers and in the signature, so only visible ASCII is accepted.
function keysFrom(credentials) {
  const keys = {};
  for (const { key, label } of credentialFields) {
    const value = String(credentials[key] ?? '').trim();
    if (!/^[\x21-\x7e]+$/.test(value)) throw new ProviderError(`${label} enthält ungültige Zeichen.`);
    keys[key] = value;
  }
  return keys;
}

export async function fetchNew({ credentials, dir, env, log, filed: tellFiled }) {
  const api = endpoint(env);
  const ms = timeoutMs(env);
  const client = makeClient(keysFrom(credentials), api, ms);
  log('DEBUG', `OVH-API: ${api.text}`);

  await client.syncTime();
  const ids = await client.get('/me/bill', '/me/bill');
  if (!Array.isArray(ids) || !ids.every((id) => typeof id === 'string' && BILL_ID.test(id))) {
    throw malformed('/me/bill');
  }
  await removeStaleParts(dir, (name) => FILED.test(name));
  const filed = await filedBillIds(dir);
  const fresh = ids.filter((id) => !filed.has(id));
  if (fresh.length === 0) {
    log('INFO', 'Keine neuen Rechnungen.');
    return true;
  }
  log('INFO', `${fresh.length} ${fresh.length === 1 ? 'neue Rechnung' : 'neue Rechnungen'} (von ${ids.length})`);

  let allFiled = true;
  for (const billId of fresh) {
    const path = `/me/bill/${encodeURIComponent(billId)}`;
    const { name, link, amount } = billFile(billId, await client.get(path, path));
    try {
      await downloadInto(dir, name, link, { magic: '%PDF-', idleMs: ms });
    } catch (err) {
      if (err instanceof RejectedDocument) {
        log('ERROR', `Rechnung ${billId}: die Antwort ist kein PDF – nicht abgelegt.`);
        allFiled = false;
        continue;
      }
      throw new ProviderError(`Rechnung ${billId} konnte nicht geladen werden: ${err.message}`);
    }
    log('INFO', `Abgelegt: ${name}${amount !== undefined ? ` (${amount})` : ''}`);
    tellFiled?.(name);
  }
  return allFiled;
}
