// One connection to the mailbox: TLS from the start or STARTTLS, never plain
// text; the server's certificate checked by Node against the system's
// authorities (and NODE_EXTRA_CA_CERTS); the folder opened read-only
// (EXAMINE), so nothing is marked, moved or deleted. Every step is bounded
// in time and stops at the run's cancel: the connection is then closed,
// which fails whatever waits on it.
//
// The protocol library is loaded when the first IMAP account runs.
import { webcrypto } from 'node:crypto';
import { networkText, ProviderError } from '../common.mjs';

/** @type {Promise<typeof import('imapflow')> | undefined} */
let library;

function loadImapFlow() {
  // The library draws its random numbers from the global WebCrypto, which
  // Node 18 (Debian 12's own) has only as node:crypto's `webcrypto`.
  globalThis.crypto ??= webcrypto;
  library ??= import('imapflow').catch(() => {
    library = undefined;
    throw new ProviderError(
      'Die IMAP-Anbindung (imapflow) ist nicht installiert – bitte scripts/install-deps.sh ausführen.',
    );
  });
  return library;
}

// A step that did not end by itself: 'timeout' (`ms` passed), 'cancelled'
// (the run was) or 'closed' (the server closed the connection).
export class StepStopped extends Error {
  /** @param {'timeout' | 'cancelled' | 'closed'} why @param {number} [ms] */
  constructor(why, ms) {
    super(why);
    this.why = why;
    this.ms = ms;
  }
}

// How long a stopped step's work may take to give up before the step ends
// without it.
const GIVE_UP_MS = 5000;

/**
 * Runs `work(alive, stopping)` against `client`. The run's cancel, `idleMs`
 * without a call of alive(), `totalMs` in all, or the connection closing
 * under it stop the step: the connection is closed, `stopping` (an
 * AbortSignal) fires so the work drops its streams, and the step waits for
 * the work to give up (so nothing it writes outlives the step) before it
 * rejects with StepStopped.
 * @template T
 * @param {import('node:events').EventEmitter & { close(): void }} client
 * @param {(alive: () => void, stopping: AbortSignal) => Promise<T>} work
 * @param {{ idleMs: number, totalMs?: number, signal?: AbortSignal }} limits
 * @returns {Promise<T>}
 */
export function bounded(client, work, { idleMs, totalMs = idleMs, signal }) {
  return new Promise((resolve, reject) => {
    const stopping = new AbortController();
    /** @type {StepStopped | undefined} */
    let stopped;
    let settled = false;
    let idle;
    let givingUp;
    const cleanup = () => {
      clearTimeout(total);
      clearTimeout(idle);
      signal?.removeEventListener('abort', onAbort);
      client.off('close', onClose);
    };
    const settle = (fn) => {
      if (settled) return;
      settled = true;
      clearTimeout(givingUp);
      cleanup();
      fn();
    };
    const stop = (why, ms) => {
      if (stopped !== undefined || settled) return;
      stopped = new StepStopped(why, ms);
      cleanup();
      client.close();
      stopping.abort(stopped);
      givingUp = setTimeout(() => settle(() => reject(stopped)), GIVE_UP_MS);
    };
    const onAbort = () => stop('cancelled');
    const onClose = () => stop('closed');
    const alive = () => {
      clearTimeout(idle);
      if (stopped === undefined) idle = setTimeout(() => stop('timeout', idleMs), idleMs);
    };
    if (signal?.aborted) {
      reject(new StepStopped('cancelled'));
      return;
    }
    const total = setTimeout(() => stop('timeout', totalMs), totalMs);
    signal?.addEventListener('abort', onAbort);
    client.on('close', onClose);
    alive();
    Promise.resolve()
      .then(() => work(alive, stopping.signal))
      .then(
        (value) => settle(() => (stopped ? reject(stopped) : resolve(value))),
        (err) => settle(() => reject(stopped ?? err)),
      );
  });
}

const seconds = (ms) => `${Math.max(1, Math.round(ms / 1000))} s`;
const quoted = (text) => `„${String(text).slice(0, 80)}“`;

// The German fault for what ended a connection's step; `what` names the
// step ("Anmeldung", "Abruf").
export function imapFailure(err, { host, port, mailbox }, done = '') {
  const at = `${host}:${port}`;
  const more = done ? ` ${done}` : '';
  if (err instanceof ProviderError) return err;
  if (err instanceof StepStopped && err.why === 'timeout') {
    return new ProviderError(`Zeitüberschreitung: der Server ${at} antwortet seit ${seconds(err.ms)} nicht.${more}`, {
      reason: 'Server antwortet nicht',
    });
  }
  if (err instanceof StepStopped && err.why === 'closed') {
    return new ProviderError(`Verbindung zum Server ${at} abgebrochen.${more}`, { reason: 'Verbindung abgebrochen' });
  }
  if (err?.authenticationFailed) {
    return new ProviderError(
      'Anmeldung am Postfach abgelehnt – bitte Benutzername und Passwort prüfen (verlangt der Anbieter ein App-Passwort, dieses eintragen).',
      { reason: 'Anmeldung abgelehnt' },
    );
  }
  if (err?.tlsFailed) {
    return new ProviderError(
      `Der Server ${at} bietet keine Verschlüsselung an (kein STARTTLS) – ohne TLS meldet sich das Programm nicht an, damit das Passwort nie lesbar übertragen wird.`,
      { reason: 'Keine Verschlüsselung angeboten' },
    );
  }
  if (err?.mailboxMissing) {
    return new ProviderError(`Den Ordner ${quoted(mailbox)} gibt es in diesem Postfach nicht.`, {
      reason: 'Ordner nicht gefunden',
    });
  }
  const code = err?.code;
  if (code === 'ERR_SSL_WRONG_VERSION_NUMBER' || code === 'ERR_SSL_PACKET_LENGTH_TOO_LONG') {
    return new ProviderError(
      `Der Server ${at} antwortet nicht mit TLS – bitte den Port prüfen (993 für TLS, 143 für STARTTLS).`,
      { reason: 'TLS abgelehnt' },
    );
  }
  if (
    [
      'NoConnection',
      'EConnectionClosed',
      'ECONNRESET',
      'EPIPE',
      'ClosedAfterConnectTLS',
      'ClosedAfterConnectText',
    ].includes(code)
  ) {
    return new ProviderError(`Verbindung zum Server ${at} abgebrochen.${more}`, { reason: 'Verbindung abgebrochen' });
  }
  if (['CONNECT_TIMEOUT', 'GREETING_TIMEOUT', 'UPGRADE_TIMEOUT', 'ETIMEOUT', 'ETIMEDOUT'].includes(code)) {
    return new ProviderError(`Zeitüberschreitung: der Server ${at} antwortet nicht.${more}`, {
      reason: 'Server antwortet nicht',
    });
  }
  const text = networkText(err, host);
  if (text.startsWith('Zertifikat')) return new ProviderError(text, { reason: 'Zertifikat nicht vertrauenswürdig' });
  if (['ECONNREFUSED', 'ENOTFOUND', 'EAI_AGAIN', 'ENETUNREACH', 'EHOSTUNREACH'].includes(code)) {
    return new ProviderError(`IMAP-Server nicht erreichbar: ${text}`, { reason: 'Server nicht erreichbar' });
  }
  // A refusal the server words itself: its text, cut.
  const said = typeof err?.responseText === 'string' ? `: ${quoted(err.responseText)}` : '';
  return new ProviderError(`Fehler im Postfach ${at}${said} (${code ?? err?.message ?? err}).${more}`.slice(0, 400), {
    reason: 'Fehler beim Postfach',
  });
}

/**
 * Connects, logs in and opens the folder read-only. Resolves with the open
 * session: { client, folder: { uidValidity, uidNext, exists }, tls, step,
 * close }. `step(work, limits?)` runs one bounded step on it.
 * @param {ReturnType<typeof import('./settings.mjs').settingsFrom>} settings
 * @param {{ timeoutMs: number, signal?: AbortSignal }} options
 */
export async function openFolder(settings, { timeoutMs, signal }) {
  const { ImapFlow } = await loadImapFlow();
  const attempt = async (secure) => {
    const client = new ImapFlow({
      host: settings.host,
      port: settings.port,
      secure,
      doSTARTTLS: secure ? undefined : true,
      auth: { user: settings.user, pass: settings.password },
      tls: { minVersion: 'TLSv1.2' },
      logger: false,
      disableAutoIdle: true,
      // Our own name only: no library or version for the server's logs.
      clientInfo: { name: 'Quillaro', vendor: false, version: false, 'support-url': false },
      connectionTimeout: timeoutMs,
      greetingTimeout: timeoutMs,
      // Our own limit per step (bounded) fires first and says which step.
      socketTimeout: 2 * timeoutMs,
    });
    // The library reports a failed connection as an event as well.
    client.on('error', () => {});
    const step = (work, limits = {}) => bounded(client, work, { idleMs: timeoutMs, signal, ...limits });
    try {
      await step(() => client.connect());
      const opened = await step(() => client.mailboxOpen(settings.mailbox, { readOnly: true }));
      return {
        client,
        tls: secure ? 'TLS' : 'STARTTLS',
        folder: { uidValidity: String(opened.uidValidity), uidNext: opened.uidNext, exists: opened.exists },
        step,
        close: async () => {
          await bounded(client, () => client.logout(), { idleMs: Math.min(timeoutMs, 5000) }).catch(() => {});
          client.close();
        },
      };
    } catch (err) {
      client.close();
      throw err;
    }
  };
  if (settings.security === 'tls') return attempt(true);
  if (settings.security === 'starttls') return attempt(false);
  // Another port: TLS first; a server that greets in plain text is asked
  // for STARTTLS on a new connection.
  try {
    return await attempt(true);
  } catch (err) {
    if (err?.code !== 'ERR_SSL_WRONG_VERSION_NUMBER') throw err;
    return attempt(false);
  }
}
