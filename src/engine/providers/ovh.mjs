// OVH invoices through OVH's API: lists the account's bills, reads each one
// not yet filed and downloads its PDF into the account's folder as
// {YYYY-MM-DD}_{billId}.pdf.
//
// Requests are signed by OVH's official Node.js wrapper; they travel through
// the bounded transport of common.mjs (the wrapper's own reads answers without
// a size limit and outlives its timeout).
import fsp from 'node:fs/promises';
import { createRequire } from 'node:module';
import {
  API_MAX_BYTES,
  documentMaxBytes,
  downloadInto,
  fetchBounded,
  Filing,
  linkDomains,
  networkText,
  ProviderError,
  RejectedDocument,
  removeStaleParts,
  TransportError,
} from './common.mjs';
import { sleep } from '../sleep.mjs';

// OVH's API endpoints by name; each serves its API under /1.0.
export const ENDPOINTS = {
  'ovh-eu': 'eu.api.ovh.com',
  'ovh-ca': 'ca.api.ovh.com',
  'ovh-us': 'api.us.ovhcloud.com',
  'kimsufi-eu': 'eu.api.kimsufi.com',
  'kimsufi-ca': 'ca.api.kimsufi.com',
  'soyoustart-eu': 'eu.api.soyoustart.com',
  'soyoustart-ca': 'ca.api.soyoustart.com',
};

// The domains OVH hands out document links on.
export const LINK_DOMAINS = ['ovh.com', 'ovh.net', 'ovhcloud.com', 'kimsufi.com', 'soyoustart.com'];

const DEFAULT_TIMEOUT_MS = 30_000;
// Pacing of API calls: a burst of this many, then one per interval (OVH's
// staff name about 60 requests a minute as fair use).
const DEFAULT_BURST = 60;
const DEFAULT_INTERVAL_MS = 1000;
// A 429 answer is retried this often, each after its Retry-After; a server
// asking for a longer pause than the longest wait ends the run's calls.
const RATE_RETRIES = 3;
const LONGEST_WAIT_MS = 60_000;

export const credentialFields = [
  { key: 'appKey', label: 'OVH Application Key' },
  { key: 'appSecret', label: 'OVH Application Secret' },
  { key: 'consumerKey', label: 'OVH Consumer Key' },
];

// It files invoices as PDF only.
export const kinds = ['pdf'];

// Bill ids become part of a file name, so only plain ones are taken.
const BILL_ID = /^[A-Za-z0-9][A-Za-z0-9._-]{0,99}$/;
const FILED = /^\d{4}-\d{2}-\d{2}_(.+)\.pdf$/;

const require = createRequire(import.meta.url);

function loadWrapper() {
  try {
    return require('@ovhcloud/node-ovh');
  } catch {
    throw new ProviderError(
      'Die OVH-Anbindung (@ovhcloud/node-ovh) ist nicht installiert – bitte scripts/install-deps.sh ausführen.',
    );
  }
}

function parseAddress(raw, what) {
  let url;
  try {
    url = new URL(raw);
  } catch {
    url = null;
  }
  if (url === null || url.protocol !== 'https:' || url.username || url.password || url.search || url.hash) {
    throw new ProviderError(
      `${what} ist weder ein OVH-Endpunkt (${Object.keys(ENDPOINTS).join(', ')}) noch eine gültige https-Adresse.`,
    );
  }
  return url;
}

// The API to talk to. QUILLARO_OVH_ENDPOINT names one of the endpoints or gives
// an https base address (default: ovh-eu). QUILLARO_OVH_ENDPOINT_URL, when
// set, is the address used for the named endpoint (a proxy or a local
// stand-in); the name still decides how the endpoint behaves.
export function endpoint(env) {
  const raw = String(env.QUILLARO_OVH_ENDPOINT || 'ovh-eu').trim();
  const named = Object.hasOwn(ENDPOINTS, raw.toLowerCase()) ? raw.toLowerCase() : undefined;
  let url = parseAddress(named ? `https://${ENDPOINTS[named]}/1.0` : raw, 'QUILLARO_OVH_ENDPOINT');
  const name = named ?? Object.keys(ENDPOINTS).find((n) => ENDPOINTS[n] === url.hostname);
  if (env.QUILLARO_OVH_ENDPOINT_URL) url = parseAddress(env.QUILLARO_OVH_ENDPOINT_URL, 'QUILLARO_OVH_ENDPOINT_URL');
  const basePath = url.pathname.replace(/\/+$/, '');
  return { name, host: url.hostname, origin: url.origin, basePath, text: `${url.origin}${basePath}` };
}

// A number from the environment: `fallback` when unset or not a number >= 0,
// at most `max`.
function numberSetting(raw, fallback, max = Infinity) {
  const n = Number(raw);
  return raw !== undefined && raw !== '' && Number.isFinite(n) && n >= 0 ? Math.min(n, max) : fallback;
}

function timeoutMs(env) {
  const n = numberSetting(env.QUILLARO_OVH_TIMEOUT_MS, DEFAULT_TIMEOUT_MS, 300_000);
  return n > 0 ? n : DEFAULT_TIMEOUT_MS;
}

// Waits until the local clock has passed `until` (timers may fire a little
// early), or until `signal` fires.
async function sleepUntil(until, signal) {
  for (let left = until - Date.now(); left > 0 && !signal?.aborted; left = until - Date.now())
    await sleep(left, signal);
}

// Hands out API calls: up to `burst` at once, then one per `intervalMs`.
function pacer(burst, intervalMs, signal) {
  let tokens = burst;
  let last = Date.now();
  return async () => {
    if (intervalMs <= 0) return;
    while (!signal?.aborted) {
      const now = Date.now();
      tokens = Math.min(burst, tokens + (now - last) / intervalMs);
      last = now;
      if (tokens >= 1) {
        tokens -= 1;
        return;
      }
      await sleep(Math.ceil((1 - tokens) * intervalMs), signal);
    }
  };
}

// Retry-After as milliseconds: delta seconds or an HTTP date; 1 s when absent.
function retryAfterMs(value) {
  if (value === undefined) return 1000;
  const text = String(value).trim();
  if (/^\d+$/.test(text)) return Number(text) * 1000;
  const at = Date.parse(text);
  return Number.isNaN(at) ? 1000 : Math.max(0, at - Date.now());
}

// The limit still holds after every retry.
export class RateLimited extends ProviderError {}

// The German text for an API answer that is not a success. `right` is the
// access rule the call needs.
function refusal(what, status, body, right) {
  if (status >= 500 || status === 408) {
    return new ProviderError(`OVH-API nicht verfügbar (HTTP ${status}) – später erneut versuchen.`);
  }
  let info = {};
  try {
    const parsed = JSON.parse(body.toString('utf8'));
    if (parsed !== null && typeof parsed === 'object') info = parsed;
  } catch {
    // An HTML page or nothing: only the status is known.
  }
  const code = typeof info.errorCode === 'string' ? info.errorCode : '';
  const message = typeof info.message === 'string' ? info.message : '';
  if (code === 'INVALID_SIGNATURE' || message === 'Invalid signature') {
    return new ProviderError(
      'Anmeldung bei OVH abgelehnt: ungültige Signatur – bitte das OVH Application Secret prüfen.',
      { reason: 'OVH lehnt das Application Secret ab.' },
    );
  }
  if (code === 'NOT_GRANTED_CALL' || message === 'This call has not been granted') {
    return new ProviderError(
      `Zugriff verweigert: dem OVH Consumer Key fehlt das Recht „${right}“ – bitte einen neuen Consumer Key mit den Rechten „GET /me/bill“ und „GET /me/bill/*“ anlegen.`,
      { reason: 'Dem OVH Consumer Key fehlt ein Recht für Rechnungen.' },
    );
  }
  if (message === 'This credential does not exist') {
    return new ProviderError(
      'Anmeldung bei OVH abgelehnt: diesen OVH Consumer Key gibt es nicht (widerrufen oder falsch kopiert) – bitte den Consumer Key prüfen oder einen neuen anlegen.',
      { reason: 'OVH kennt den Consumer Key nicht.' },
    );
  }
  if (message === 'This credential is not valid' || code === 'INVALID_CREDENTIAL') {
    return new ProviderError(
      'Anmeldung bei OVH abgelehnt: der OVH Consumer Key ist nicht gültig (noch nicht freigegeben oder abgelaufen) – bitte die Freigabe-Seite des Keys öffnen und bestätigen oder einen neuen Consumer Key anlegen.',
      { reason: 'Der OVH Consumer Key ist nicht freigegeben oder abgelaufen.' },
    );
  }
  if (code === 'INVALID_KEY' || message === 'Invalid application key') {
    return new ProviderError(
      'Anmeldung bei OVH abgelehnt: unbekannter Application Key – bitte den OVH Application Key prüfen.',
      { reason: 'OVH lehnt den Application Key ab.' },
    );
  }
  const detail = message !== '' ? `: ${message}` : '';
  if (status === 401 || status === 403)
    return new ProviderError(`Anmeldung bei OVH abgelehnt (HTTP ${status})${detail}`, {
      reason: `OVH lehnt die Anmeldung ab (HTTP ${status}).`,
    });
  return new ProviderError(`OVH-API antwortet auf ${what} mit HTTP ${status}${detail}`);
}

function malformed(what) {
  return new ProviderError(`Ungültige Antwort der OVH-API auf ${what}`);
}

// One API client for the account: signs each call, paces the calls, waits out
// 429 answers and turns every failure into a German ProviderError.
function makeClient(keys, api, { ms, env, signal, agent }) {
  const signer = loadWrapper()({
    appKey: keys.appKey,
    appSecret: keys.appSecret,
    consumerKey: keys.consumerKey,
    warn: () => {},
    debug: false,
  });
  let timeDiff = 0;
  let quietUntil = 0; // no call before this time: the server asked for a pause
  const pace = pacer(
    Math.max(1, numberSetting(env.QUILLARO_OVH_BURST, DEFAULT_BURST)),
    numberSetting(env.QUILLARO_OVH_INTERVAL_MS, DEFAULT_INTERVAL_MS, 60_000),
    signal,
  );

  async function once(path, signed) {
    // Pauses end early when the run is cancelled; the call is then not sent.
    await sleepUntil(quietUntil, signal);
    await pace();
    await sleepUntil(quietUntil, signal);
    if (signal?.aborted) throw new TransportError('ABORT_ERR');
    const url = `${api.text}${path}`;
    const headers = { 'Content-Type': 'application/json', 'X-Ovh-Application': keys.appKey };
    if (signed) {
      const timestamp = Math.round(Date.now() / 1000) + timeDiff;
      headers['X-Ovh-Timestamp'] = String(timestamp);
      headers['X-Ovh-Consumer'] = keys.consumerKey;
      // The signed URL is the one requested, port included.
      headers['X-Ovh-Signature'] = signer.signRequest('GET', url, '', timestamp);
    }
    return fetchBounded(url, { headers, idleMs: ms, totalMs: ms, maxBytes: API_MAX_BYTES, signal, agent });
  }

  async function get(path, { signed = true, right = `GET ${path}`, what = path } = {}) {
    for (let attempt = 0; ; attempt += 1) {
      let answer;
      try {
        answer = await once(path, signed);
      } catch (err) {
        if (!(err instanceof TransportError)) throw err;
        if (err.code === 'ETIMEDOUT')
          throw new ProviderError(`OVH-API: Zeitüberschreitung bei ${what} (${Math.max(1, Math.round(ms / 1000))} s)`);
        if (err.code === 'ETOOBIG')
          throw new ProviderError(
            `Antwort der OVH-API auf ${what} ist größer als ${API_MAX_BYTES / (1024 * 1024)} MiB – abgebrochen.`,
          );
        if (err.inBody) {
          throw new ProviderError(`OVH-API: Antwort auf ${what} abgebrochen – ${networkText(err, api.host)}`);
        }
        throw new ProviderError(`OVH-API nicht erreichbar: ${networkText(err, api.host)}`);
      }
      const { status, headers, body } = answer;
      if (status === 429) {
        const wait = retryAfterMs(headers['retry-after']);
        if (attempt >= RATE_RETRIES || wait > LONGEST_WAIT_MS) {
          throw new RateLimited('OVH-Anfragelimit erreicht (HTTP 429) – später erneut versuchen.');
        }
        quietUntil = Math.max(quietUntil, Date.now() + wait);
        continue;
      }
      if (status < 200 || status > 299) throw refusal(what, status, body, right);
      try {
        return body.length === 0 ? null : JSON.parse(body.toString('utf8'));
      } catch {
        throw new ProviderError(`Ungültige Antwort der OVH-API auf ${what}: kein JSON`);
      }
    }
  }

  return {
    // The server's clock: requests carry its time, corrected for the local clock.
    async syncTime() {
      const time = await get('/auth/time', { signed: false });
      if (!Number.isInteger(time)) throw malformed('/auth/time');
      timeDiff = time - Math.round(Date.now() / 1000);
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
  return { name: `${day}_${billId}.pdf`, day, link, amount };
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

// The log text for a bill whose download was refused.
function rejectedText(billId, err) {
  switch (err.kind) {
    case 'status':
      return `Rechnung ${billId}: der PDF-Link antwortet mit HTTP ${err.status} – nicht abgelegt, nächster Versuch beim nächsten Abruf.`;
    case 'truncated':
      return `Rechnung ${billId}: das PDF ist ${err.message} – nicht abgelegt.`;
    case 'too-big':
      return `Rechnung ${billId}: das PDF ist ${err.message} – nicht abgelegt.`;
    case 'foreign-link':
      return `Rechnung ${billId}: PDF-${err.message} – nicht abgelegt.`;
    default:
      return `Rechnung ${billId}: die Antwort ist kein PDF – nicht abgelegt.`;
  }
}

const bills = (n) => `${n} ${n === 1 ? 'Rechnung' : 'Rechnungen'}`;

export async function fetchNew({ credentials, dir, env, log, filed: reportFiled, signal, agent }) {
  const api = endpoint(env);
  const ms = timeoutMs(env);
  const client = makeClient(keysFrom(credentials), api, { ms, env, signal, agent });
  const download = {
    magic: '%PDF-',
    trailer: '%%EOF',
    domains: linkDomains(LINK_DOMAINS, env, 'QUILLARO_OVH_LINK_HOSTS'),
    idleMs: ms,
    totalMs: 10 * ms,
    maxBytes: documentMaxBytes(env),
    signal,
    agent,
    later: true,
  };
  log('DEBUG', `OVH-API: ${api.text}${api.name ? ` (${api.name})` : ''}`);

  await client.syncTime();
  const ids = await client.get('/me/bill');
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
  // On the US endpoint the PDF links lead to a login page: said once, not per bill.
  let needLogin = 0;
  // Each bill's file syncs to disk while the next one downloads.
  const filing = new Filing();
  try {
    for (const [index, billId] of fresh.entries()) {
      // A cancelled run starts no further bill (one under way is cut off and removed).
      if (signal?.aborted) break;
      const path = `/me/bill/${encodeURIComponent(billId)}`;
      let bill;
      try {
        bill = await client.get(path, { right: 'GET /me/bill/*' });
      } catch (err) {
        if (!(err instanceof RateLimited)) throw err;
        const left = fresh.length - index;
        await filing.drain();
        log(
          'ERROR',
          `OVH-Anfragelimit erreicht (HTTP 429) – ${bills(left)} ${left === 1 ? 'bleibt' : 'bleiben'} für den nächsten Abruf.`,
        );
        return false;
      }
      const { name, day, link, amount } = billFile(billId, bill);
      let committed;
      try {
        ({ committed } = await downloadInto(dir, name, link, download));
      } catch (err) {
        if (err instanceof RejectedDocument) {
          allFiled = false;
          if (err.kind === 'not-pdf' && api.name === 'ovh-us') needLogin += 1;
          else log('ERROR', rejectedText(billId, err));
          continue;
        }
        throw new ProviderError(`Rechnung ${billId} konnte nicht geladen werden: ${err.message}`);
      }
      await filing.add(
        committed.catch((err) => {
          throw new ProviderError(`Rechnung ${billId} konnte nicht geladen werden: ${err.message}`);
        }),
        () => {
          log('INFO', `Abgelegt: ${name}${amount !== undefined ? ` (${amount})` : ''}`);
          // The invoice's date is the document's own.
          reportFiled(name, { date: day });
        },
      );
    }
    await filing.drain();
  } catch (err) {
    // What landed before the failure is still reported filed.
    await filing.drain().catch(() => {});
    throw err;
  } finally {
    if (needLogin > 0) {
      log(
        'ERROR',
        `${bills(needLogin)} nicht abgelegt: auf dem US-Endpunkt (ovh-us) verlangt der PDF-Link von OVH eine Anmeldung im Kundenbereich – bitte die PDFs dort herunterladen.`,
      );
    }
  }
  return allFiled;
}
