// German banks over FinTS 3.0 with PIN/TAN (DKB, ING, VW Bank, Fyrst): per
// account of the login, the bank's PDF statements (HKEKA) where it offers
// them, else one CSV file of transactions per completed calendar month.
//
// The protocol library is loaded only when a bank account actually runs, so
// the engine starts as fast as before. What is kept between runs (system id,
// bank and user parameter data, TAN method, what was filed, a refused PIN's
// mark) lives under the `fints` key of the account's ledger entry; the PIN
// itself never leaves the credentials and a TAN is never kept.
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import { createRequire } from 'node:module';
import path from 'node:path';
import { documentMaxBytes, fetchBounded, networkText, partName, ProviderError, removeStaleParts } from './common.mjs';

export const credentialFields = [
  { key: 'username', label: 'Benutzername' },
  { key: 'password', label: 'Passwort' },
];

// Bank code and display name per source. Fyrst keeps its accounts under the
// many bank codes of its parent bank's branches, and neither the institute
// data nor the login name says which one an account belongs to.
const BANKS = {
  dkb: { code: '12030000', label: 'DKB' },
  ing: { code: '50010517', label: 'ING' },
  'vw-bank': { code: '27020000', label: 'VW Bank' },
  fyrst: {
    label: 'Fyrst',
    unresolved:
      'Für Fyrst ist die Bankleitzahl nicht eindeutig: die Konten liegen unter vielen Bankleitzahlen der Deutschen Bank, und weder die Institutsdaten noch der Benutzername sagen, welche gilt',
  },
};

export const PIN_REFUSED =
  'Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen. Weitere Abrufe dieses Kontos sind angehalten.';
export const APPROVAL_TIMED_OUT = 'Freigabe nicht erteilt – Zeit abgelaufen.';
const CANCELLED = 'Freigabe abgebrochen.';
// The error that ends the account when a question ends unanswered: the
// question's own (given up, or out of time), else the user's cancel.
const unanswered = (reason) =>
  reason instanceof ProviderError ? reason : new ProviderError(CANCELLED, { outcome: 'cancelled', reason: CANCELLED });

// Answer codes: a refused PIN, and access the bank has locked.
const PIN_REFUSED_CODES = new Set([9910, 9931, 9942, 9340]);
const LOCKED_CODES = new Set([9930, 3938]);

const DEFAULT_TIMEOUT_MS = 30_000;
const APPROVAL_LIMIT_MS = 5 * 60_000;
const MONTHS_BACK = 12;
const MAX_PAGES = 10_000;

const require = createRequire(import.meta.url);

// ---------------------------------------------------------------------------
// Configuration from the environment

// The bank's FinTS address: QUILLARO_FINTS_URL for every bank when set (https
// only), else the institute data's entry for the bank code.
function bankAddress(code, env) {
  const raw = env.QUILLARO_FINTS_URL;
  if (raw !== undefined && raw !== '') {
    let url;
    try {
      url = new URL(raw);
    } catch {
      url = null;
    }
    if (url === null || url.protocol !== 'https:' || url.username || url.password) {
      throw new ProviderError('QUILLARO_FINTS_URL ist keine gültige https-Adresse.');
    }
    return url.href;
  }
  let institutes;
  try {
    institutes = require('fints-institute-db');
  } catch {
    return undefined;
  }
  const entry = institutes.find(
    (i) => i.blz === code && typeof i.pinTanURL === 'string' && i.pinTanURL.startsWith('https://'),
  );
  return entry?.pinTanURL;
}

function timeoutMs(env) {
  const n = Number(env.QUILLARO_FINTS_TIMEOUT_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 300_000) : DEFAULT_TIMEOUT_MS;
}

// How long a decoupled approval is waited for: five minutes; tests shorten it.
function approvalLimitMs(env) {
  const n = Number(env.QUILLARO_FINTS_APPROVAL_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, APPROVAL_LIMIT_MS) : APPROVAL_LIMIT_MS;
}

// Why an account of this source is simulated rather than fetched, or
// undefined when it can be fetched.
export function simulatedBecause(source, env) {
  const bank = BANKS[source];
  if (bank === undefined) return undefined;
  if (bank.unresolved) return bank.unresolved;
  try {
    if (bankAddress(bank.code, env) === undefined) {
      return `Für ${bank.label} (BLZ ${bank.code}) ist in den Institutsdaten keine FinTS-Adresse verzeichnet`;
    }
  } catch {
    // An invalid override is reported by the fetch itself.
  }
  return undefined;
}

// ---------------------------------------------------------------------------
// The protocol library, loaded on first use

let libPromise;

function loadLib() {
  libPromise ??= (async () => {
    let lib;
    try {
      lib = await import('lib-fints');
    } catch {
      throw new ProviderError(
        'Die FinTS-Anbindung (lib-fints) ist nicht installiert – bitte scripts/install-deps.sh ausführen.',
      );
    }
    // The package exports only its entry; the modules below are reached by
    // their file address beside it (the same module instances the entry uses).
    const base = import.meta.resolve('lib-fints');
    const inner = (rel) => import(new URL(rel, base).href);
    const [registry, camt] = await Promise.all([
      inner('./segments/registry.js'),
      inner('./interactions/statementInteractionCAMT.js'),
    ]);
    adaptLib(lib, registry, camt);
    return lib;
  })();
  libPromise.catch(() => (libPromise = undefined));
  return libPromise;
}

// Hooks into the library, installed once:
// - each dialog sends through the transport its configuration carries (time
//   limits, bounded answers, answer checks) instead of a bare fetch;
// - a receipt (HKQTG) travels as a segment the library does not know: it is
//   encoded by hand in the place of an HKEND, the only way the library's
//   encoder lets an unknown segment through;
// - a camt answer that cannot be parsed is marked instead of passing as an
//   empty list (the library would only warn on standard error).
function adaptLib(lib, registry, camt) {
  const { Dialog, HttpClient } = lib;
  const originalClient = Dialog.prototype.getHttpClient;
  Dialog.prototype.getHttpClient = function getHttpClient() {
    return this.config.transport ?? originalClient.call(this) ?? new HttpClient(this.config.bankingUrl);
  };

  const hkend = registry.getSegmentDefinition('HKEND');
  const encodeHkend = hkend.encode.bind(hkend);
  hkend.encode = (data) =>
    data.receipt !== undefined
      ? `HKQTG:${data.header.segNr}:1+@${data.receipt.length}@${data.receipt}'`
      : encodeHkend(data);

  const proto = camt.StatementInteractionCAMT.prototype;
  const handle = proto.handleResponse;
  proto.handleResponse = function handleResponse(response, clientResponse) {
    const messages = response.findAllSegments('HICAZ').flatMap((s) => s.bookedTransactions ?? []);
    const warn = console.warn;
    let failed = false;
    console.warn = () => (failed = true);
    try {
      handle.call(this, response, clientResponse);
    } finally {
      console.warn = warn;
    }
    if (failed && messages.length > 0) clientResponse.unreadable = true;
  };
}

// ---------------------------------------------------------------------------
// Transport: one POST per message, base64 both ways

class Transport {
  constructor(lib, { url, timeout, signal, maxBytes }) {
    this.lib = lib;
    this.url = url;
    this.timeout = timeout;
    this.signal = signal;
    this.maxBytes = maxBytes;
    this.halted = false; // set once the PIN was refused: nothing more is sent
    this.lastGlobalCodes = [];
  }

  // `closing`: the dialog's end (HKEND), sent also after the run was cancelled.
  async sendMessage(message, closing = false) {
    if (this.halted) throw new ProviderError(PIN_REFUSED);
    if (this.signal?.aborted && !closing) throw new ProviderError('Abruf abgebrochen.');
    const body = Buffer.from(message.encode(), 'latin1').toString('base64');
    let status;
    let answer;
    try {
      const reply = await fetchBounded(this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) },
        body,
        idleMs: this.timeout,
        totalMs: this.timeout,
        maxBytes: this.maxBytes,
      });
      status = reply.status;
      answer = reply.body.toString('latin1');
    } catch (err) {
      throw new ProviderError(`Die Bank ist nicht erreichbar: ${networkText(err, new URL(this.url).host)}.`);
    }
    if (this.signal?.aborted && !closing) throw new ProviderError('Abruf abgebrochen.');
    if (status !== 200) throw new ProviderError(`Die Bank antwortet mit HTTP ${status}.`);
    const compact = answer.replace(/\s+/g, '');
    const raw = /^[A-Za-z0-9+/]+={0,2}$/.test(compact) ? Buffer.from(compact, 'base64').toString('latin1') : '';
    if (!raw.startsWith('HNHBK:'))
      throw new ProviderError(`Die Antwort der Bank ist keine FinTS-Nachricht (HTTP ${status}).`);
    let decoded;
    try {
      decoded = this.lib.Message.decode(
        raw,
        message.supportsPartedResponseSegments ? message.orderResponseSegId : undefined,
      );
    } catch {
      throw new ProviderError(`Die Antwort der Bank ist keine gültige FinTS-Nachricht (HTTP ${status}).`);
    }
    this.lastGlobalCodes = (decoded.findSegment('HIRMG')?.answers ?? []).map((a) => Number(a.code));
    const codes = decoded.getBankAnswers();
    if (codes.some((a) => PIN_REFUSED_CODES.has(Number(a.code)))) {
      this.halted = true;
      this.pinRefused = true;
    } else if (codes.some((a) => LOCKED_CODES.has(Number(a.code)))) {
      this.locked = true;
    }
    return decoded;
  }
}

// ---------------------------------------------------------------------------
// Helpers

const sleep = (ms, signal) =>
  new Promise((resolve) => {
    const timer = setTimeout(done, ms);
    function done() {
      clearTimeout(timer);
      signal?.removeEventListener('abort', done);
      resolve();
    }
    signal?.addEventListener('abort', done, { once: true });
  });

// A bank's text for a log line or the window: control characters removed,
// length bounded.
function plain(text, max = 2048) {
  return (
    String(text ?? '')
      // eslint-disable-next-line no-control-regex -- the control characters are what is removed
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '')
      .trim()
      .slice(0, max)
  );
}

function bankError(response) {
  const answers = response.bankAnswers ?? [];
  // The highest code; of equal ones the segment's own (it follows the message's).
  const worst = answers
    .filter((a) => Number(a.code) >= 9000)
    .reduce((w, a) => (w === undefined || Number(a.code) >= Number(w.code) ? a : w), undefined);
  if (worst === undefined) return new ProviderError('Die Bank hat den Auftrag nicht ausgeführt.');
  const text = plain(worst.text, 200);
  return new ProviderError(`Die Bank meldet ${worst.code}${text ? `: ${text}` : ''}`);
}

// A keyed fingerprint of the login, so a refused PIN can be recognised again
// without being kept.
function fingerprint(salt, username, pin) {
  return crypto.createHmac('sha256', Buffer.from(salt, 'base64')).update(`${username}\u0000${pin}`).digest('base64');
}

const pad = (n, w = 2) => String(n).padStart(w, '0');
const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
const utcDay = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
const germanDay = (d) => `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`;

function lastFour(account) {
  const digits = String(account.iban ?? account.accountNumber ?? '').replace(/[^0-9A-Za-z]/g, '');
  return digits.slice(-4).padStart(4, '0');
}

// Writes bytes under `name` in `dir` through a hidden temporary file that is
// synced and renamed only when complete.
async function writeFileSafely(dir, name, bytes) {
  const target = path.join(dir, name);
  const temp = path.join(dir, partName(name));
  await fsp.rm(temp, { force: true });
  let fh;
  try {
    fh = await fsp.open(temp, 'wx', 0o600);
    await fh.writeFile(bytes);
    await fh.sync();
    await fh.close();
    fh = undefined;
    await fsp.rename(temp, target);
    const dh = await fsp.open(dir, 'r');
    await dh.sync().finally(() => dh.close());
  } catch (err) {
    await fh?.close().catch(() => {});
    await fsp.rm(temp, { force: true }).catch(() => {});
    throw new ProviderError(`Datei ${name} konnte nicht geschrieben werden (${err.code ?? err.message}).`);
  }
}

// One CSV field: quoted when it holds a separator, quote or line break; a
// text that a spreadsheet would take for a formula gets a leading apostrophe.
function csvField(value, { text = false } = {}) {
  let s = String(value ?? '').replace(/\r\n?/g, '\n');
  if (text && /^[=+\-@\t]/.test(s)) s = `'${s}`;
  return /[;"\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

export function monthCsv(transactions, currency) {
  const lines = ['Buchungstag;Wertstellung;Name;Verwendungszweck;Betrag;Währung'];
  for (const t of transactions) {
    const amount = Number(t.amount);
    lines.push(
      [
        csvField(t.entryDate ? germanDay(t.entryDate) : ''),
        csvField(t.valueDate ? germanDay(t.valueDate) : ''),
        csvField(plain(t.remoteName, 500), { text: true }),
        csvField(plain(t.purpose, 2000), { text: true }),
        csvField(Number.isFinite(amount) ? amount.toFixed(2).replace('.', ',') : ''),
        csvField(t.currency ?? currency ?? 'EUR'),
      ].join(';'),
    );
  }
  return Buffer.from(`${lines.join('\r\n')}\r\n`, 'utf8');
}

// Completed calendar months from `first` (YYYY-MM) to last month, or the last
// MONTHS_BACK of them when there is no first.
export function monthsToFetch(now, filed) {
  const months = [];
  for (let back = MONTHS_BACK; back >= 1; back -= 1) {
    const d = new Date(now.getFullYear(), now.getMonth() - back, 1);
    months.push(`${d.getFullYear()}-${pad(d.getMonth() + 1)}`);
  }
  const latest = [...filed].sort().at(-1);
  return months.filter((m) => !filed.has(m) && (latest === undefined || m > latest));
}

// ---------------------------------------------------------------------------
// State kept between runs

// What was kept also stays in memory for the engine's life, keyed by the
// account: without a ledger from the runner, or when it cannot be read or
// written, a run still knows what the last one learned (above all a refused
// PIN).
const memory = new Map();

class State {
  constructor(id, ledger, log) {
    this.id = id;
    this.ledger = ledger;
    this.log = log;
    this.warned = false;
  }

  warn(err) {
    if (this.warned) return;
    this.warned = true;
    this.log('WARN', `Abrufprotokoll nicht verfügbar (${err?.message ?? err}) – Stand gilt nur bis zum Programmende.`);
  }

  async read() {
    let kept = memory.get(this.id);
    if (this.ledger) {
      try {
        const entry = await this.ledger.get();
        const fints =
          entry && typeof entry === 'object' && entry.fints && typeof entry.fints === 'object' ? entry.fints : {};
        // A refused PIN noted only in memory still counts.
        kept = kept?.pinRefused && !fints.pinRefused ? { ...fints, pinRefused: kept.pinRefused } : fints;
      } catch (err) {
        this.warn(err);
      }
    }
    return structuredClone(kept ?? {});
  }

  async change(fn) {
    const next = fn(await this.read());
    memory.set(this.id, structuredClone(next));
    if (!this.ledger) return;
    try {
      await this.ledger.update((entry) => {
        const base = entry && typeof entry === 'object' ? entry : {};
        const fints = base.fints && typeof base.fints === 'object' ? base.fints : {};
        return { ...base, fints: fn(structuredClone(fints)) };
      });
    } catch (err) {
      this.warn(err);
    }
  }
}

// ---------------------------------------------------------------------------
// One account's session with the bank

class Session {
  constructor(lib, ctx, { bank, url, state, saved }) {
    this.lib = lib;
    this.ctx = ctx;
    this.bank = bank;
    this.state = state;
    this.log = ctx.log;
    this.signal = ctx.signal;
    // An answer carries a document in base64 inside FinTS: a third more than
    // the largest document, and room for the rest of the message.
    const maxBytes = Math.ceil((documentMaxBytes(ctx.env) * 4) / 3) + 1024 * 1024;
    this.transport = new Transport(lib, { url, timeout: timeoutMs(ctx.env), signal: ctx.signal, maxBytes });
    const { username, password } = ctx.credentials;
    const productId = ctx.env.QUILLARO_FINTS_PRODUCT_ID.trim();
    const usable = saved.bankingInformation?.bpd && saved.bankCode === bank.code && saved.user === this.userMark(saved);
    const config = usable
      ? lib.FinTSConfig.fromBankingInformation(productId, '1.0', saved.bankingInformation, username.trim(), password)
      : lib.FinTSConfig.forFirstTimeUse(productId, '1.0', url, bank.code, username.trim(), password);
    if (usable && saved.tanMethodId !== undefined) {
      try {
        config.selectTanMethod(saved.tanMethodId);
      } catch {
        // The bank no longer offers it: chosen anew below.
      }
    }
    config.transport = this.transport;
    this.config = config;
    this.client = new lib.FinTSClient(config);
    this.fresh = !usable;
  }

  userMark(saved) {
    if (typeof saved.userSalt !== 'string') return undefined;
    return crypto
      .createHmac('sha256', Buffer.from(saved.userSalt, 'base64'))
      .update(this.ctx.credentials.username.trim())
      .digest('base64');
  }

  // Ends the open dialog (HKEND) unless the bank has ended it already or the
  // PIN was refused (each message carries the PIN).
  async endDialog() {
    const dialog = this.client.currentDialog;
    if (dialog === undefined || dialog.hasEnded || this.transport.halted) return;
    if (dialog.dialogId === '0' || dialog.dialogId === '') return;
    if (this.transport.lastGlobalCodes.some((c) => c >= 9000 || c === 100)) return;
    dialog.hasEnded = true;
    try {
      dialog.currentInteractionIndex = dialog.interactions.length - 1;
      const message = dialog.createCurrentCustomerMessage();
      await this.transport.sendMessage(message, true);
    } catch {
      // The dialog is given up either way.
    }
  }

  failureFor(response) {
    if (this.transport.pinRefused) return new ProviderError(PIN_REFUSED);
    if (this.transport.locked) {
      return new ProviderError('Der Online-Zugang ist von der Bank gesperrt – bitte bei der Bank entsperren lassen.');
    }
    return bankError(response);
  }

  // Runs one order with its follow-ups: asks the user when the bank wants an
  // approval or a TAN, polls a decoupled approval, and always ends the
  // dialog. Resolves with { response, tanForOrder } where tanForOrder says the
  // order's own answer came back to a TAN message.
  async order(segId, start, resume) {
    try {
      let response = await start();
      let tanForOrder = false;
      while (response.success && response.requiresTan) {
        tanForOrder = this.client.currentDialog?.currentInteraction?.segId === segId;
        response = await this.approve(response, resume);
      }
      if (!response.success) throw this.failureFor(response);
      return { response, tanForOrder };
    } catch (err) {
      if (this.transport.pinRefused) throw new ProviderError(PIN_REFUSED);
      throw err;
    } finally {
      await this.endDialog();
      await this.saveBankingInformation();
    }
  }

  async approve(response, resume) {
    const method = this.config.selectedTanMethod;
    const text = plain(response.tanChallenge) || 'Die Bank verlangt eine Freigabe.';
    if (method?.isDecoupled) return this.approveDecoupled(response, resume, method, text);

    const photo = response.tanPhoto;
    const bytes = photo?.image ? Buffer.from(photo.image) : undefined;
    const png =
      bytes !== undefined &&
      photo.mimeType === 'image/png' &&
      bytes.subarray(0, 8).equals(Buffer.from('89504e470d0a1a0a', 'hex'));
    const challenge = this.ctx.challenge({
      kind: photo ? 'photo' : 'tan',
      text,
      ...(png ? { image: `data:image/png;base64,${bytes.toString('base64')}` } : {}),
    });
    let tan;
    try {
      tan = await challenge.answer;
    } catch (err) {
      challenge.end();
      throw unanswered(err);
    }
    try {
      return await resume(response.tanReference, tan);
    } finally {
      challenge.end();
    }
  }

  async approveDecoupled(response, resume, method, text) {
    const challenge = this.ctx.challenge({ kind: 'decoupled', text });
    const cancelled = challenge.cancelled;
    const limits = method.decoupled ?? {};
    const clamp = (s, lo) => Math.min(Math.max(Number(s) || 0, lo), 60) * 1000;
    const deadline = Date.now() + approvalLimitMs(this.ctx.env);
    let wait = clamp(limits.waitingSecondsBeforeFirstStatusRequest, 1);
    const between = clamp(limits.waitingSecondsBetweenStatusRequests, 1);
    const maxRequests = Number(limits.maxStatusRequests) > 0 ? Number(limits.maxStatusRequests) : Infinity;
    let requests = 0;
    let current = response;
    try {
      while (current.success && current.requiresTan) {
        const left = deadline - Date.now();
        if (left <= 0 || requests >= maxRequests) throw new ProviderError(APPROVAL_TIMED_OUT);
        await sleep(Math.min(wait, left), cancelled);
        if (cancelled.aborted) throw unanswered(cancelled.reason);
        if (Date.now() >= deadline) throw new ProviderError(APPROVAL_TIMED_OUT);
        wait = between;
        requests += 1;
        current = await resume(current.tanReference ?? response.tanReference);
      }
      return current;
    } finally {
      challenge.end();
    }
  }

  async saveBankingInformation() {
    const info = this.config.bankingInformation;
    if (!info?.bpd) return;
    await this.state.change((s) => {
      if (s.user === undefined || s.user !== this.userMark(s)) {
        s.userSalt = crypto.randomBytes(16).toString('base64');
        s.user = this.userMark(s);
      }
      s.bankCode = this.bank.code;
      s.bankingInformation = info;
      if (this.config.tanMethodId !== undefined) s.tanMethodId = this.config.tanMethodId;
      return s;
    });
  }

  // A decoupled method is preferred: it needs no typing.
  chooseTanMethod() {
    const methods = this.config.availableTanMethods;
    if (methods.length === 0) return;
    if (this.config.selectedTanMethod !== undefined) return;
    const chosen = methods.find((m) => m.isDecoupled) ?? methods[0];
    this.config.selectTanMethod(chosen.id);
    this.log('DEBUG', `TAN-Verfahren: ${plain(chosen.name, 60)} (${chosen.id})`);
  }

  // Synchronises when nothing usable was kept: a new system id and the bank
  // parameters first, then with the TAN method the accounts.
  async synchronize() {
    if (!this.fresh && this.config.bankingInformation.upd?.bankAccounts?.length > 0 && this.config.selectedTanMethod)
      return;
    const run = () =>
      this.order(
        'HKIDN',
        () => this.client.synchronize(),
        (ref, tan) => this.client.synchronizeWithTan(ref, tan),
      );
    await run();
    this.chooseTanMethod();
    if (!this.config.bankingInformation.upd?.bankAccounts?.length) await run();
    await this.saveBankingInformation();
  }

  accounts() {
    return this.config.bankingInformation.upd?.bankAccounts ?? [];
  }
}

// ---------------------------------------------------------------------------
// Statements and months

async function fileStatements(s, account, dir) {
  const key = account.iban ?? account.accountNumber;
  const four = lastFour(account);
  const params = s.config.getTransactionParameters('HKEKA');
  const receipts = params?.receiptRequired === true && s.config.isTransactionSupported('HKQTG');
  let offset;
  const seen = new Set();
  let filedNow = 0;
  let allFiled = true;
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const { response } = await s.order(
      'HKEKA',
      () => s.client.getElectronicStatements(account.accountNumber, offset !== undefined ? { offset } : {}),
      (ref, tan) => s.client.getElectronicStatementsWithTan(ref, tan),
    );
    const known = new Set((await s.state.read()).statements?.[key] ?? []);
    for (const st of response.statements ?? []) {
      const day = st.date ?? st.to ?? st.from;
      if (!(day instanceof Date) || Number.isNaN(day.getTime())) {
        s.log('ERROR', `Kontoauszug ohne Datum – nicht abgelegt.`);
        allFiled = false;
        continue;
      }
      const year = st.year ?? day.getUTCFullYear();
      const number = st.number ?? Number(`${pad(day.getUTCMonth() + 1)}${pad(day.getUTCDate())}`);
      const id = `${year}-${number}`;
      const name = `${utcDay(day)}_Kontoauszug_${id}_${four}.pdf`;
      if (known.has(id)) continue;
      const bytes = Buffer.from(st.document ?? []);
      if (bytes.subarray(0, 5).toString('latin1') !== '%PDF-') {
        s.log('ERROR', `Kontoauszug ${id}: die Bank liefert kein PDF – nicht abgelegt.`);
        allFiled = false;
        continue;
      }
      await writeFileSafely(dir, name, bytes);
      await s.state.change((state) => {
        state.statements = { ...state.statements, [key]: [...(state.statements?.[key] ?? []), id] };
        return state;
      });
      known.add(id);
      filedNow += 1;
      s.ctx.filed?.(name);
      s.log('INFO', `Abgelegt: ${name}`);
      if (receipts && typeof st.receipt === 'string' && st.receipt !== '') await sendReceipt(s, st.receipt);
    }
    const next = response.nextOffset;
    if (next === undefined || next === '' || seen.has(next)) break;
    seen.add(next);
    offset = next;
  }
  if (filedNow === 0) s.log('INFO', `Keine neuen Kontoauszüge (…${four}).`);
  return allFiled;
}

async function sendReceipt(s, receipt) {
  const { lib } = s;
  const { CustomerOrderInteraction } = await receiptInteractionBase();
  class ReceiptInteraction extends CustomerOrderInteraction {
    constructor() {
      super('HKQTG', 'HIQTG');
    }
    createSegments() {
      return [{ header: { segId: 'HKEND', segNr: 0, version: 1 }, receipt }];
    }
    handleResponse() {}
  }
  await s.order(
    'HKQTG',
    async () => {
      s.client.currentDialog = new lib.Dialog(s.config, false);
      s.client.currentDialog.addCustomerInteraction(new ReceiptInteraction());
      const responses = await s.client.currentDialog.start();
      return responses.get('HKQTG') ?? [...responses.values()].at(-1);
    },
    async (ref, tan) => {
      const responses = await s.client.currentDialog.continue(ref, tan);
      return responses.get('HKQTG') ?? [...responses.values()].at(-1);
    },
  );
}

let customerInteraction;
async function receiptInteractionBase() {
  customerInteraction ??= import(
    new URL('./interactions/customerInteraction.js', import.meta.resolve('lib-fints')).href
  );
  return customerInteraction;
}

async function fileMonths(s, account, dir) {
  const key = account.iban ?? account.accountNumber;
  const four = lastFour(account);
  const saved = await s.state.read();
  const filed = new Set(saved.months?.[key] ?? []);
  const existing = new Set(
    (await fsp.readdir(dir))
      .map((n) => /^(\d{4}-\d{2})_Umsaetze_(\w{4})\.csv$/.exec(n))
      .filter((m) => m && m[2] === four)
      .map((m) => m[1]),
  );
  for (const m of existing) filed.add(m);
  const months = monthsToFetch(new Date(), filed);
  if (months.length === 0) {
    s.log('INFO', `Keine neuen Monate (…${four}).`);
    return true;
  }
  const [fy, fm] = months[0].split('-').map(Number);
  const [ly, lm] = months.at(-1).split('-').map(Number);
  // Dates travel as UTC days.
  const from = new Date(Date.UTC(fy, fm - 1, 1));
  const to = new Date(Date.UTC(ly, lm, 0));
  const fetch = () =>
    s.order(
      'HKCAZ',
      () => s.client.getAccountStatements(account.accountNumber, from, to),
      (ref, tan) => s.client.getAccountStatementsWithTan(ref, tan),
    );
  let { response, tanForOrder } = await fetch();
  // An answer to a TAN message that announces more (3040) is incomplete: the
  // library does not follow a continuation there. Once approved, a new
  // dialog asks again and the library follows every continuation.
  if (tanForOrder && response.bankAnswers.some((a) => Number(a.code) === 3040)) {
    s.log('DEBUG', 'Umsätze nach der Freigabe nur teilweise geliefert – neue Abfrage.');
    ({ response, tanForOrder } = await fetch());
    if (tanForOrder && response.bankAnswers.some((a) => Number(a.code) === 3040)) {
      throw new ProviderError(
        `Die Bank hat die Umsätze nur teilweise geliefert – keine Monatsdatei abgelegt (…${four}).`,
      );
    }
  }
  if (response.unreadable)
    throw new ProviderError(`Die Umsätze der Bank sind nicht lesbar – keine Monatsdatei abgelegt (…${four}).`);
  const byMonth = new Map(months.map((m) => [m, []]));
  let currency = account.currency;
  for (const st of response.statements ?? []) {
    currency = st.closingBalance?.currency ?? st.openingBalance?.currency ?? currency;
    for (const t of st.transactions ?? []) {
      const day = t.entryDate ?? t.valueDate;
      if (!(day instanceof Date) || Number.isNaN(day.getTime())) continue;
      const m = localDay(day).slice(0, 7);
      byMonth.get(m)?.push({ ...t, currency: st.closingBalance?.currency ?? st.openingBalance?.currency });
    }
  }
  for (const [m, list] of byMonth) {
    list.sort((a, b) => (a.entryDate ?? a.valueDate) - (b.entryDate ?? b.valueDate));
    const name = `${m}_Umsaetze_${four}.csv`;
    await writeFileSafely(dir, name, monthCsv(list, currency ?? 'EUR'));
    await s.state.change((state) => {
      state.months = { ...state.months, [key]: [...new Set([...(state.months?.[key] ?? []), m])].sort() };
      return state;
    });
    s.ctx.filed?.(name);
    s.log('INFO', `Abgelegt: ${name} (${list.length} ${list.length === 1 ? 'Umsatz' : 'Umsätze'})`);
  }
  return true;
}

// ---------------------------------------------------------------------------
// Entry

export async function fetchNew(ctx) {
  const { credentials, dir, env, log } = ctx;
  const bank = BANKS[ctx.source];
  if (bank === undefined || bank.code === undefined)
    throw new ProviderError('Für diese Quelle gibt es keinen Bankabruf.');
  if (typeof env.QUILLARO_FINTS_PRODUCT_ID !== 'string' || env.QUILLARO_FINTS_PRODUCT_ID.trim() === '') {
    throw new ProviderError(
      'QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt – ohne registrierte FinTS-Produkt-ID wird keine Bank kontaktiert (siehe README).',
    );
  }
  const url = bankAddress(bank.code, env);
  if (url === undefined) throw new ProviderError(`Für ${bank.label} ist keine FinTS-Adresse bekannt.`);

  const state = new State(ctx.id, ctx.ledger, log);
  const saved = await state.read();
  const { username, password } = credentials;
  if (saved.pinRefused && fingerprint(saved.pinRefused.salt, username.trim(), password) === saved.pinRefused.mark) {
    throw new ProviderError(PIN_REFUSED);
  }
  if (saved.pinRefused) {
    // The credentials were set anew since: the mark is dropped.
    await state.change((s) => {
      delete s.pinRefused;
      return s;
    });
  }

  const lib = await loadLib();
  log('DEBUG', `FinTS: ${new URL(url).origin} (BLZ ${bank.code})`);
  const session = new Session(lib, { ...ctx, challenge: ctx.challenge ?? noChallenge }, { bank, url, state, saved });
  try {
    await removeStaleParts(dir, (name) => /_(Kontoauszug|Umsaetze)_/.test(name));
    await session.synchronize();
    const accounts = session.accounts();
    if (accounts.length === 0) {
      log('WARN', 'Die Bank nennt für diese Anmeldung keine Konten.');
      return true;
    }
    let allFiled = true;
    for (const account of accounts) {
      const label = `…${lastFour(account)}`;
      if (session.client.canGetElectronicStatements(account.accountNumber)) {
        allFiled = (await fileStatements(session, account, dir)) && allFiled;
      } else if (session.client.canGetAccountStatements(account.accountNumber)) {
        allFiled = (await fileMonths(session, account, dir)) && allFiled;
      } else {
        log('DEBUG', `Konto ${label}: weder Kontoauszüge noch Umsätze abrufbar.`);
      }
    }
    return allFiled;
  } catch (err) {
    if (session.transport.pinRefused || (err instanceof ProviderError && err.message === PIN_REFUSED)) {
      const salt = crypto.randomBytes(16).toString('base64');
      await state.change((s) => {
        s.pinRefused = { salt, mark: fingerprint(salt, username.trim(), password) };
        return s;
      });
      throw new ProviderError(PIN_REFUSED);
    }
    if (err instanceof ProviderError) throw err;
    throw new ProviderError(`FinTS-Fehler: ${plain(err?.message ?? err, 300)}`);
  }
}

// Without a way to ask the user, an approval cannot be given.
function noChallenge() {
  const answer = Promise.reject(new Error('no window'));
  answer.catch(() => {});
  return { id: '', answer, cancelled: AbortSignal.abort(), end() {} };
}
