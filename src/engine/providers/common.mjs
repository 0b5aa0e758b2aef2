// What providers share: the error that ends an account's fetch, HTTPS
// requests with hard bounds (time, size, where links may point), German texts
// for network failures, and filing a download under its final name only once
// it is complete.
import https from 'node:https';
import { openAtomic, removeStaleTemporaries, writeFileAtomic } from '../atomicfile.mjs';

// A fault that ends the account's fetch; its message is the German log text.
// `outcome` is how the run reports the account: "error"; "halted" for a
// refusal that must not be tried again until the user acts (a refused PIN, a
// bank's lock); "cancelled" for the user's own cancel of a question;
// "needs-approval" for a question a run without the window cannot ask. `reason` is one short German sentence naming the cause, for
// the account's card; without it the message serves.
export class ProviderError extends Error {
  /** @param {string} message @param {{ outcome?: 'error' | 'halted' | 'cancelled' | 'needs-approval', reason?: string }} [options] */
  constructor(message, { outcome = 'error', reason } = {}) {
    super(message);
    this.outcome = outcome;
    /** @type {string | undefined} */
    this.reason = reason;
  }
}

// A download that arrived (or was refused) but is not a document to file; the
// fetch goes on with the next one. `kind` says why: 'status', 'not-pdf',
// 'truncated', 'too-big' or 'foreign-link'.
export class RejectedDocument extends ProviderError {
  constructor(message, kind, extra = {}) {
    super(message);
    this.kind = kind;
    Object.assign(this, extra);
  }
}

// A transfer that failed below HTTP: `code` is Node's error code or one of
// ETIMEDOUT (a time limit of ours fired; `ms` and `idle` say which) and
// ETOOBIG (the answer passed `limit` bytes). `inBody`: the answer had begun.
export class TransportError extends Error {
  /** @param {string} code @param {{ ms?: number, idle?: boolean, limit?: number, inBody?: boolean, staleConnection?: boolean }} [extra] */
  constructor(code, extra = {}) {
    super(code);
    this.code = code;
    /** @type {boolean | undefined} */
    this.staleConnection = undefined;
    /** @type {number | undefined} */
    this.ms = undefined;
    /** @type {boolean | undefined} */
    this.idle = undefined;
    /** @type {number | undefined} */
    this.limit = undefined;
    /** @type {boolean | undefined} */
    this.inBody = undefined;
    Object.assign(this, extra);
  }
}

// What an API answer (JSON, lists of a few thousand ids) may weigh.
export const API_MAX_BYTES = 8 * 1024 * 1024;
// What one document may weigh unless QUILLARO_MAX_DOCUMENT_BYTES says else.
export const DOCUMENT_MAX_BYTES = 100 * 1024 * 1024;

export function documentMaxBytes(env) {
  const raw = env?.QUILLARO_MAX_DOCUMENT_BYTES;
  const n = Number(raw);
  return raw !== undefined && raw !== '' && Number.isSafeInteger(n) && n > 0 ? n : DOCUMENT_MAX_BYTES;
}

// "100 MiB", "512 KiB" or "1500 Bytes", whichever states the size exactly.
export function sizeText(bytes) {
  if (bytes % (1024 * 1024) === 0) return `${bytes / (1024 * 1024)} MiB`;
  if (bytes % 1024 === 0) return `${bytes / 1024} KiB`;
  return `${bytes} Bytes`;
}

const seconds = (ms) => `${Math.max(1, Math.round(ms / 1000))} s`;

// Node's codes for a server certificate the system does not trust.
const CERT_CODES = new Set([
  'UNABLE_TO_VERIFY_LEAF_SIGNATURE',
  'UNABLE_TO_GET_ISSUER_CERT',
  'UNABLE_TO_GET_ISSUER_CERT_LOCALLY',
  'SELF_SIGNED_CERT_IN_CHAIN',
  'DEPTH_ZERO_SELF_SIGNED_CERT',
  'CERT_HAS_EXPIRED',
  'CERT_NOT_YET_VALID',
  'CERT_REVOKED',
  'CERT_UNTRUSTED',
  'CERT_REJECTED',
  'CERT_SIGNATURE_FAILURE',
  'ERR_TLS_CERT_ALTNAME_INVALID',
  'HOSTNAME_MISMATCH',
]);

// German text for a failed connection or transfer to `host`. Node's texts for
// these never carry the address, so nothing of a link's query can leak.
export function networkText(err, host) {
  const code = err?.code;
  const at = host ? ` ${host}` : '';
  switch (code) {
    case 'ETIMEDOUT':
      if (err.ms === undefined) return 'Zeitüberschreitung';
      return err.idle
        ? `Zeitüberschreitung (${seconds(err.ms)} ohne Antwort)`
        : `Zeitüberschreitung (nach ${seconds(err.ms)})`;
    case 'ETOOBIG':
      return `Antwort größer als ${sizeText(err.limit)} – abgebrochen`;
    case 'ENOTFOUND':
    case 'EAI_AGAIN':
    case 'EAI_NONAME':
    case 'EAI_FAIL':
      return `Adresse${at} nicht gefunden – keine Internetverbindung?`;
    case 'ECONNREFUSED':
      return `Verbindung zu${at || ' dem Server'} abgelehnt (ECONNREFUSED)`;
    case 'ECONNRESET':
    case 'EPIPE':
      return `Verbindung abgebrochen (${code})`;
    case 'ENETUNREACH':
    case 'EHOSTUNREACH':
    case 'ENETDOWN':
      return `Netz${at ? ` zu${at}` : ''} nicht erreichbar – keine Internetverbindung? (${code})`;
    default:
      if (CERT_CODES.has(code) || /^ERR_TLS_|CERT/.test(code ?? '')) {
        return `Zertifikat von${at || ' dem Server'} nicht vertrauenswürdig (${code})`;
      }
      return code ? `${code}` : String(err?.message ?? err);
  }
}

// True when `hostname` is one of `domains` or a subdomain of one.
export function hostAllowed(hostname, domains) {
  const host = String(hostname).toLowerCase().replace(/\.$/, '');
  return domains.some((d) => host === d || host.endsWith(`.${d}`));
}

// The domains a provider's document links may point to: its own, plus the
// comma-separated hosts in `env[extraVar]` (the tests' local servers).
export function linkDomains(own, env, extraVar) {
  const extra = String(env?.[extraVar] ?? '')
    .split(',')
    .map((s) => s.trim().toLowerCase())
    .filter(Boolean);
  return [...own, ...extra];
}

// Without a run's connections (openConnections): one connection per
// request, and a destroyed request takes its socket with it.
const oneShot = new https.Agent({ keepAlive: false });

// How many connections a run keeps to one host (the fetches of a run are
// sequential; room for a provider that overlaps a few), in all, and how long
// an unused one stays open: below the 5 s after which common servers close
// an idle connection, so a request rarely meets one the server just closed.
const PER_HOST = 4;
const IN_ALL = 16;
const IDLE_CLOSE_MS = 4000;

// The connections of one run: an agent that keeps connections open between
// requests, at most PER_HOST to a host (further requests queue for one),
// each closed after IDLE_CLOSE_MS unused. `close()` ends them all, those in
// use included; the runner calls it at the run's end and when it is
// cancelled. Requests after that open new ones.
export function openConnections() {
  const agent = new https.Agent({
    keepAlive: true,
    maxSockets: PER_HOST,
    maxFreeSockets: PER_HOST,
    maxTotalSockets: IN_ALL,
    timeout: IDLE_CLOSE_MS,
    scheduling: 'lifo',
  });
  return { agent, close: () => agent.destroy() };
}

// Sends one HTTPS request and resolves with { res, alive, finish } once the
// answer's head is in. Two limits watch it until `finish()` is called:
// `idleMs` without any byte from the server (the reader calls `alive()` for
// each chunk) and `totalMs` in all; when one fires the request and its socket
// are destroyed and the answer's body (if it is being read) fails with a
// TransportError ETIMEDOUT. When `signal` fires (the run was cancelled) the
// same happens with ABORT_ERR. Failures reject with TransportError. With
// `agent` (a run's connections) the request may go over a connection that
// is open already; a GET whose kept connection turns out closed by the
// server before any answer is sent once more on a new one.
/**
 * @param {string | URL} url
 * @param {{ method?: string, headers?: Record<string, string | number>, body?: string | Buffer, idleMs?: number, totalMs?: number, signal?: AbortSignal, agent?: https.Agent }} [options]
 */
export async function send(url, options = {}) {
  try {
    return await sendOnce(url, options);
  } catch (err) {
    const method = options.method ?? 'GET';
    if (!(err instanceof TransportError && err.staleConnection && method === 'GET')) throw err;
    return sendOnce(url, options);
  }
}

/**
 * @param {string | URL} url
 * @param {{ method?: string, headers?: Record<string, string | number>, body?: string | Buffer, idleMs?: number, totalMs?: number, signal?: AbortSignal, agent?: https.Agent }} options
 * @returns {Promise<{ res: import('node:http').IncomingMessage, alive: () => void, finish: () => void }>}
 */
function sendOnce(
  url,
  { method = 'GET', headers = {}, body, idleMs = 30_000, totalMs = idleMs, signal, agent = oneShot },
) {
  return new Promise((resolve, reject) => {
    if (signal?.aborted) {
      reject(new TransportError('ABORT_ERR'));
      return;
    }
    let req;
    let res;
    let idle;
    const stop = (err) => {
      if (res) res.destroy(err);
      req?.destroy(err);
    };
    const fire = (ms, isIdle) => stop(new TransportError('ETIMEDOUT', { ms, idle: isIdle }));
    const abort = () => stop(new TransportError('ABORT_ERR'));
    const total = setTimeout(() => fire(totalMs, false), totalMs);
    signal?.addEventListener('abort', abort);
    const finish = () => {
      clearTimeout(total);
      clearTimeout(idle);
      signal?.removeEventListener('abort', abort);
    };
    const poke = () => {
      clearTimeout(idle);
      idle = setTimeout(() => fire(idleMs, true), idleMs);
    };
    try {
      req = https.request(url, { method, headers, agent }, (answer) => {
        res = answer;
        poke();
        res.on('close', finish);
        resolve({ res, alive: poke, finish });
      });
    } catch (err) {
      finish();
      reject(new TransportError(err?.code ?? 'EINVAL'));
      return;
    }
    poke();
    req.on('error', (/** @type {NodeJS.ErrnoException} */ err) => {
      finish();
      if (err instanceof TransportError) {
        reject(err);
        return;
      }
      // A kept connection the server had closed: nothing of this request was answered.
      const stale = req.reusedSocket && res === undefined && ['ECONNRESET', 'EPIPE'].includes(err?.code ?? '');
      reject(new TransportError(err?.code ?? 'ECONNRESET', stale ? { staleConnection: true } : {}));
    });
    req.end(body);
  });
}

// Reads an answer's body into one Buffer of at most `limit` bytes; beyond
// that the transfer is destroyed and a TransportError ETOOBIG thrown.
// `alive` is called for every chunk.
export async function readBounded(res, limit, alive = () => {}) {
  const declared = Number(res.headers['content-length']);
  if (Number.isFinite(declared) && declared > limit) {
    res.destroy();
    throw new TransportError('ETOOBIG', { limit });
  }
  const chunks = [];
  let size = 0;
  try {
    for await (const chunk of res) {
      alive();
      size += chunk.length;
      if (size > limit) {
        res.destroy();
        throw new TransportError('ETOOBIG', { limit });
      }
      chunks.push(chunk);
    }
  } catch (err) {
    throw err instanceof TransportError ? err : new TransportError(err?.code ?? 'ECONNRESET', { inBody: true });
  }
  return Buffer.concat(chunks, size);
}

// One request whose whole answer is read, bounded in time and size: resolves
// { status, headers, body } or rejects with a TransportError.
/**
 * @param {string | URL} url
 * @param {{ maxBytes?: number, method?: string, headers?: Record<string, string | number>, body?: string | Buffer, idleMs?: number, totalMs?: number, signal?: AbortSignal, agent?: https.Agent }} [options]
 */
export async function fetchBounded(url, { maxBytes = API_MAX_BYTES, ...options } = {}) {
  const { res, alive, finish } = await send(url, options);
  try {
    const body = await readBounded(res, maxBytes, alive);
    return { status: res.statusCode, headers: res.headers, body };
  } finally {
    finish();
    res.destroy();
  }
}

const REDIRECTS = new Set([301, 302, 303, 307, 308]);

// Opens `url` for a download, following up to three https redirects that stay
// on `domains`. Resolves { res, finish } for a 200 answer; a refused link or
// another status is a RejectedDocument, a failed transfer a TransportError.
async function openDocument(url, { domains, idleMs, totalMs, startedAt, signal, agent }) {
  let link = url;
  for (let redirectsLeft = 3; ; redirectsLeft -= 1) {
    if (link.protocol !== 'https:') {
      throw new RejectedDocument('Link auf eine unverschlüsselte Adresse', 'foreign-link');
    }
    if (domains !== undefined && !hostAllowed(link.hostname, domains)) {
      throw new RejectedDocument(`Link auf einen fremden Server (${link.hostname})`, 'foreign-link', {
        host: link.hostname,
      });
    }
    const left = Math.max(1, totalMs - (Date.now() - startedAt));
    const opened = await send(link, { idleMs, totalMs: left, signal, agent });
    const { res } = opened;
    if (res.statusCode === 200) return opened;
    opened.finish();
    res.destroy();
    if (REDIRECTS.has(res.statusCode) && res.headers.location && redirectsLeft > 0) {
      try {
        link = new URL(res.headers.location, link);
      } catch {
        throw new RejectedDocument('Link mit ungültiger Weiterleitung', 'foreign-link');
      }
      continue;
    }
    throw new RejectedDocument(`HTTP ${res.statusCode}`, 'status', { status: res.statusCode });
  }
}

// Documents are written through atomicfile.mjs under hidden temporary names
// ending in ".part" until they are complete.
const PART = 'part';
// How much of a download is held in memory before it goes to its file.
const SPILL_BYTES = 1024 * 1024;

// Removes what downloads cut off by a killed run left behind: hidden parts
// of files whose final name `isOurs` accepts, unless their writer still runs.
export function removeStaleParts(dir, isOurs) {
  return removeStaleTemporaries(dir, PART, isOurs);
}

const writeFailed = (err) => `konnte nicht geschrieben werden (${err.code ?? err.message})`;

// Files `bytes` whole under `name` in `dir` (atomicfile.mjs); throws a
// ProviderError naming the file when that fails, a folder that cannot be
// synced included, so a document is only reported filed once it is on disk
// for good.
export async function writeDocument(dir, name, bytes) {
  let failure;
  try {
    failure = await writeFileAtomic(dir, name, bytes, { suffix: PART });
  } catch (err) {
    failure = err;
  }
  if (failure !== null) throw new ProviderError(`Datei ${name} ${writeFailed(failure)}.`);
}

// Documents whose disk sync is still under way while the next one downloads
// (downloadInto's `later`): at most `depth` at a time. Each document's
// `done()` (report it filed) runs only once its file is on disk, in the order
// they were added. The first failure is thrown by the next add() or by
// drain(), after every document that did land was reported.
export class Filing {
  /** @type {{ committed: Promise<unknown>, done: () => void }[]} */
  #queue = [];
  #depth;
  /** @type {unknown} */
  #failure = undefined;

  constructor(depth = 8) {
    this.#depth = depth;
  }

  /** @param {Promise<unknown>} committed @param {() => void} done */
  async add(committed, done) {
    committed.catch(() => {});
    this.#queue.push({ committed, done });
    while (this.#queue.length >= this.#depth && this.#failure === undefined) await this.#next();
    if (this.#failure !== undefined) await this.drain();
  }

  async #next() {
    const { committed, done } = /** @type {{ committed: Promise<unknown>, done: () => void }} */ (this.#queue.shift());
    try {
      await committed;
    } catch (err) {
      this.#failure ??= err;
      return;
    }
    done();
  }

  // Waits for every document added; throws the first failure.
  async drain() {
    while (this.#queue.length > 0) await this.#next();
    const failure = this.#failure;
    this.#failure = undefined;
    if (failure !== undefined) throw failure;
  }
}

// Downloads `url` into `dir` under `name`. The bytes go to a hidden temporary
// file beside the target (atomicfile.mjs; a document of up to SPILL_BYTES once
// it is complete, a larger one as it arrives), which is synced and
// renamed to `name` only when the transfer is complete, the content starts
// with `magic` and (when given) `trailer` occurs within its last 1024 bytes;
// on any failure the temporary file is removed, so `name` never exists
// half-written.
//
// Options: `domains` the hosts the link (and each redirect) may point to,
// `idleMs` the longest wait for the next byte, `totalMs` the whole transfer,
// `maxBytes` the largest document taken (with `limitHint` naming the setting),
// `agent` the run's connections (openConnections). Resolves { committed }, a
// promise that the file is in place and synced (a ProviderError otherwise):
// settled already, or with `later` still under way, so that the next
// download can start while the disk syncs this one (see Filing).
// Throws RejectedDocument when the document is refused (link, status, content,
// size) and ProviderError (German text) for a failed transfer or write. When
// `signal` fires (the run was cancelled) the transfer stops and is cleaned up
// the same way.
export async function downloadInto(
  dir,
  name,
  url,
  {
    magic,
    trailer,
    domains,
    idleMs = 30_000,
    totalMs = 300_000,
    maxBytes = DOCUMENT_MAX_BYTES,
    limitHint = 'QUILLARO_MAX_DOCUMENT_BYTES',
    signal,
    agent,
    later = false,
  },
) {
  const fail = (text) => new ProviderError(text);
  const tooBig = () =>
    new RejectedDocument(`größer als die Höchstgrenze von ${sizeText(maxBytes)} (${limitHint})`, 'too-big', {
      limit: maxBytes,
    });
  const magicBytes = Buffer.from(magic);
  /** @type {import("../atomicfile.mjs").AtomicWriter | undefined} */
  let file;
  let opened;
  try {
    if (signal?.aborted) throw fail('Abruf abgebrochen');
    try {
      opened = await openDocument(url, { domains, idleMs, totalMs, startedAt: Date.now(), signal, agent });
    } catch (err) {
      if (err instanceof TransportError) throw fail(networkText(err, url.hostname));
      throw err;
    }
    const { res } = opened;
    const declared = Number(res.headers['content-length']);
    if (Number.isFinite(declared) && declared > maxBytes) throw tooBig();
    const openFile = async () => {
      try {
        file = await openAtomic(dir, name, { suffix: PART });
      } catch (err) {
        throw fail(`Datei konnte nicht angelegt werden (${err.code ?? err.message})`);
      }
    };
    const writeChunk = async (chunk) => {
      try {
        await file.write(chunk);
      } catch (err) {
        throw fail(`Datei ${writeFailed(err)}`);
      }
    };
    // Up to SPILL_BYTES the document stays in memory and is written in one
    // go when complete (with `later`, while the next one downloads); beyond
    // that it goes to its temporary file as it arrives.
    let held = [];
    const writeHeld = async () => {
      if (file === undefined) await openFile();
      if (held.length > 0) await writeChunk(Buffer.concat(held));
      held = [];
    };
    let head = Buffer.alloc(0);
    let tail = Buffer.alloc(0);
    let size = 0;
    try {
      for await (const chunk of res) {
        opened.alive();
        size += chunk.length;
        if (size > maxBytes) throw tooBig();
        if (head.length < magicBytes.length) {
          head = Buffer.concat([head, chunk]).subarray(0, magicBytes.length);
          if (!head.equals(magicBytes.subarray(0, head.length))) throw new RejectedDocument('kein PDF', 'not-pdf');
        }
        tail = Buffer.concat([tail, chunk]);
        if (tail.length > 1024) tail = tail.subarray(tail.length - 1024);
        if (file === undefined && size <= SPILL_BYTES) {
          held.push(chunk);
          continue;
        }
        await writeHeld();
        await writeChunk(chunk);
      }
    } catch (err) {
      if (err instanceof ProviderError) throw err;
      if (err?.code === 'ETIMEDOUT') throw fail(networkText(err, url.hostname));
      throw fail(`Übertragung abgebrochen: ${networkText(err, url.hostname)}`);
    }
    if (head.length < magicBytes.length) throw new RejectedDocument('kein PDF', 'not-pdf');
    if (trailer !== undefined && !tail.includes(trailer)) {
      throw new RejectedDocument(`unvollständig (kein ${trailer} am Ende)`, 'truncated');
    }
    const committed = writeHeld().then(() =>
      file.commit().then(
        (failure) => {
          if (failure !== null) throw fail(`Datei ${writeFailed(failure)}`);
        },
        (err) => {
          throw fail(`Datei ${writeFailed(err)}`);
        },
      ),
    );
    if (later) return { committed };
    await committed;
    return { committed };
  } catch (err) {
    await file?.abort();
    throw err instanceof ProviderError ? err : fail(String(err?.message ?? err));
  } finally {
    opened?.finish();
    opened?.res.destroy();
  }
}
