// What providers share: the error that ends an account's fetch, and filing a
// download under its final name only once it is complete.
import fsp from 'node:fs/promises';
import https from 'node:https';
import path from 'node:path';

// A fault that ends the account's fetch; its message is the German log text.
export class ProviderError extends Error {}

// A download that arrived but is not the kind of document asked for.
export class RejectedDocument extends ProviderError {}

const REDIRECTS = new Set([301, 302, 303, 307, 308]);

function timeoutError() {
  return Object.assign(new Error('Zeitüberschreitung'), { code: 'ETIMEDOUT' });
}

// German text for a failed connection or transfer. Node's texts for these
// never carry the address, so nothing of a link's query can leak.
export function networkText(err) {
  switch (err?.code) {
    case 'ETIMEDOUT':
      return 'Zeitüberschreitung';
    case 'ECONNREFUSED':
      return 'Verbindung abgelehnt (ECONNREFUSED)';
    case 'ECONNRESET':
      return 'Verbindung abgebrochen (ECONNRESET)';
    case 'ENOTFOUND':
    case 'EAI_AGAIN':
      return `Server nicht gefunden (${err.code})`;
    default:
      return err?.code ? `${err.code}` : String(err?.message ?? err);
  }
}

// Resolves with { req, res } for a 200 answer, following up to three https
// redirects. `idleMs` bounds every wait for the server; `track` learns each
// request as it starts, so the caller can end it.
function open(url, idleMs, track, redirectsLeft = 3) {
  return new Promise((resolve, reject) => {
    const req = https.get(url, { timeout: idleMs }, (res) => {
      if (REDIRECTS.has(res.statusCode) && res.headers.location && redirectsLeft > 0) {
        res.resume();
        let next;
        try {
          next = new URL(res.headers.location, url);
        } catch {
          reject(new ProviderError('ungültige Weiterleitung'));
          return;
        }
        if (next.protocol !== 'https:') {
          reject(new ProviderError('Weiterleitung auf eine unverschlüsselte Adresse'));
          return;
        }
        open(next, idleMs, track, redirectsLeft - 1).then(resolve, reject);
        return;
      }
      if (res.statusCode !== 200) {
        res.resume();
        reject(new ProviderError(`HTTP ${res.statusCode}`));
        return;
      }
      resolve({ req, res });
    });
    track(req);
    req.on('timeout', () => req.destroy(timeoutError()));
    req.on('error', (err) => reject(new ProviderError(networkText(err))));
  });
}

// The hidden name a download has until it is complete.
export function partName(name) {
  return `.${name}.part`;
}

// Removes what downloads cut off by a killed run left behind: hidden parts
// of files whose final name `isOurs` accepts.
export async function removeStaleParts(dir, isOurs) {
  for (const entry of await fsp.readdir(dir)) {
    const m = /^\.(.+)\.part$/.exec(entry);
    if (m && isOurs(m[1])) await fsp.rm(path.join(dir, entry), { force: true });
  }
}

// Downloads `url` into `dir` under `name`. The bytes go to a hidden temporary
// file beside the target, which is synced and renamed to `name` only when the
// transfer is complete and the content starts with `magic`; on any failure
// the temporary file is removed, so `name` never exists half-written.
// Throws RejectedDocument when the content does not start with `magic`, and
// ProviderError (German text) for a failed transfer or write. When `signal`
// fires (the run was cancelled) the transfer stops and is cleaned up the same way.
export async function downloadInto(dir, name, url, { magic, idleMs = 30_000, totalMs = 300_000, signal }) {
  const target = path.join(dir, name);
  const temp = path.join(dir, partName(name));
  const fail = (text) => new ProviderError(text);
  let fh;
  let req;
  const deadline = setTimeout(() => req?.destroy(timeoutError()), totalMs);
  const cancelled = () => Object.assign(new Error('abgebrochen'), { code: 'ABORT_ERR' });
  const onAbort = () => req?.destroy(cancelled());
  signal?.addEventListener('abort', onAbort);
  try {
    if (signal?.aborted) throw fail('Abruf abgebrochen');
    await fsp.rm(temp, { force: true });
    const opened = await open(url, idleMs, (r) => {
      req = r;
      if (signal?.aborted) r.destroy(cancelled());
    });
    try {
      fh = await fsp.open(temp, 'wx', 0o600);
    } catch (err) {
      throw fail(`Datei konnte nicht angelegt werden (${err.code ?? err.message})`);
    }
    let head = Buffer.alloc(0);
    try {
      for await (const chunk of opened.res) {
        if (head.length < magic.length) {
          head = Buffer.concat([head, chunk]);
          if (!head.subarray(0, magic.length).equals(Buffer.from(magic).subarray(0, Math.min(head.length, magic.length)))) {
            req.destroy();
            throw new RejectedDocument('kein PDF');
          }
        }
        try {
          for (let done = 0; done < chunk.length; ) done += (await fh.write(chunk, done)).bytesWritten;
        } catch (err) {
          req.destroy();
          throw fail(`Datei konnte nicht geschrieben werden (${err.code ?? err.message})`);
        }
      }
    } catch (err) {
      if (err instanceof ProviderError) throw err;
      throw fail(`Übertragung abgebrochen: ${networkText(err)}`);
    }
    if (head.length < magic.length) throw new RejectedDocument('kein PDF');
    try {
      await fh.sync();
      await fh.close();
      fh = undefined;
      await fsp.rename(temp, target);
    } catch (err) {
      throw fail(`Datei konnte nicht geschrieben werden (${err.code ?? err.message})`);
    }
  } catch (err) {
    await fh?.close().catch(() => {});
    await fsp.rm(temp, { force: true }).catch(() => {});
    throw err instanceof ProviderError ? err : fail(String(err?.message ?? err));
  } finally {
    clearTimeout(deadline);
    signal?.removeEventListener('abort', onAbort);
  }
}
