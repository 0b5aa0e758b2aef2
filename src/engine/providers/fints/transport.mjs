// The wire: one HTTPS POST per FinTS message, base64 both ways, bounded in
// time and size (common.mjs), the answer read as it arrives (answer.mjs:
// statements' documents go to files on the way) and checked before the
// library decodes it. It also watches the bank's answer codes: after a refused
// PIN or a lock nothing more is sent, since every message carries the PIN.
import crypto from 'node:crypto';
import { networkText, ProviderError, send, TransportError } from '../common.mjs';
import { AnswerError, AnswerReader } from './answer.mjs';
import { AccessLocked, AccessLockedForNow, PinRefused } from './errors.mjs';
import { Spill } from './spill.mjs';

// Answer codes: a refused PIN, the access locked (9930), locked for now
// (3938, which some banks send as a mere warning beside a successful answer).
const PIN_REFUSED_CODES = new Set([9910, 9931, 9942, 9340]);
const LOCKED = 9930;
const LOCKED_FOR_NOW = 3938;

const DEFAULT_TIMEOUT_MS = 30_000;

// How long one message may take: QUILLARO_FINTS_TIMEOUT_MS (at most five
// minutes), else 30 s.
export function timeoutMs(env) {
  const n = Number(env.QUILLARO_FINTS_TIMEOUT_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 300_000) : DEFAULT_TIMEOUT_MS;
}

function answerText(kind, status) {
  if (kind === 'cut') return 'Die Antwort der Bank kam nicht vollständig an.';
  if (kind === 'malformed') return `Die Antwort der Bank ist keine gültige FinTS-Nachricht (HTTP ${status}).`;
  return `Die Antwort der Bank ist keine FinTS-Nachricht (HTTP ${status}).`;
}

// What the library's dialogs send through (library.mjs hands it to them).
export class Transport {
  // `Message`: the library's message class, which decodes an answer.
  // `spillDir`: the folder the statements' documents are written to as they
  // arrive (answer.mjs). `agent`: the run's connections (common.mjs), so one
  // login's messages travel over one kept connection.
  constructor(Message, { url, timeout, signal, maxBytes, spillDir, agent }) {
    this.Message = Message;
    this.spillDir = spillDir;
    this.agent = agent;
    /** @type {Map<string, Spill>} */
    this.spills = new Map();
    this.nonce = crypto.randomBytes(8).toString('hex');
    this.url = url;
    this.timeout = timeout;
    this.signal = signal;
    this.maxBytes = maxBytes;
    this.halted = false; // set once the PIN was refused or the access locked: nothing more is sent
    this.pinRefused = false;
    this.lockCode = undefined; // 9930 or 3938 once the bank said so
    this.unreachable = false; // the last message did not reach the bank
  }

  // The error that ends the fetch once nothing more may be sent.
  haltError() {
    if (this.pinRefused) return new PinRefused();
    return this.lockCode === LOCKED ? new AccessLocked() : new AccessLockedForNow();
  }

  // `closing`: the dialog's end (HKEND), sent also after the run was cancelled.
  async sendMessage(message, closing = false) {
    if (this.halted) throw this.haltError();
    if (this.signal?.aborted && !closing) throw new ProviderError('Abruf abgebrochen.');
    const body = Buffer.from(message.encode(), 'latin1').toString('base64');
    const host = new URL(this.url).host;
    const unreachable = (err) => {
      this.unreachable = true;
      return new ProviderError(`Die Bank ist nicht erreichbar: ${networkText(err, host)}.`);
    };
    let opened;
    try {
      opened = await send(this.url, {
        method: 'POST',
        headers: { 'Content-Type': 'text/plain', 'Content-Length': Buffer.byteLength(body) },
        body,
        idleMs: this.timeout,
        totalMs: this.timeout,
        agent: this.agent,
      });
    } catch (err) {
      throw unreachable(err);
    }
    this.unreachable = false;
    const { res, alive, finish } = opened;
    const status = res.statusCode;
    const reader = new AnswerReader(() => Spill.open(this.spillDir), this.nonce);
    let answer;
    try {
      if (status === 200) answer = await this.read(res, alive, reader);
    } catch (err) {
      await reader.abort();
      if (err instanceof AnswerError) throw new ProviderError(answerText(err.kind, status));
      if (err instanceof TransportError) throw unreachable(err);
      throw err;
    } finally {
      finish();
      res.destroy();
    }
    if ((this.signal?.aborted && !closing) || status !== 200) {
      await reader.abort();
      throw new ProviderError(this.signal?.aborted ? 'Abruf abgebrochen.' : `Die Bank antwortet mit HTTP ${status}.`);
    }
    let decoded;
    try {
      decoded = this.Message.decode(
        answer.text,
        message.supportsPartedResponseSegments ? message.orderResponseSegId : undefined,
      );
    } catch {
      await reader.abort();
      throw new ProviderError(`Die Antwort der Bank ist keine gültige FinTS-Nachricht (HTTP ${status}).`);
    }
    for (const [token, spill] of answer.spills) this.spills.set(token, spill);
    const codes = decoded.getBankAnswers();
    const has = (code) => codes.some((a) => Number(a.code) === code);
    if (codes.some((a) => PIN_REFUSED_CODES.has(Number(a.code)))) {
      this.halted = true;
      this.pinRefused = true;
    } else if (has(LOCKED) || has(LOCKED_FOR_NOW)) {
      this.halted = true;
      this.lockCode = has(LOCKED) ? LOCKED : LOCKED_FOR_NOW;
    }
    return decoded;
  }

  // Reads the answer's body through `reader`, bounded in size (an answer
  // carries a document in base64: a third more than the document).
  async read(res, alive, reader) {
    const declared = Number(res.headers['content-length']);
    if (Number.isFinite(declared) && declared > this.maxBytes)
      throw new TransportError('ETOOBIG', { limit: this.maxBytes });
    let size = 0;
    try {
      for await (const chunk of res) {
        alive();
        size += chunk.length;
        if (size > this.maxBytes) throw new TransportError('ETOOBIG', { limit: this.maxBytes });
        await reader.write(chunk);
      }
    } catch (err) {
      if (err instanceof TransportError || err instanceof AnswerError || err instanceof ProviderError) throw err;
      throw new TransportError(err?.code ?? 'ECONNRESET', { inBody: true });
    }
    return reader.end();
  }

  // The document a statement of the last answers carries (its bytes being
  // the token the answer put in its place), taken out of the transport's
  // keeping; undefined for bytes that are no such token.
  /** @returns {Spill | undefined} */
  claim(bytes) {
    const token = Buffer.from(bytes ?? []).toString('latin1');
    const spill = this.spills.get(token);
    this.spills.delete(token);
    return spill;
  }

  // Gives up the documents no statement claimed.
  async discardSpills() {
    const left = [...this.spills.values()];
    this.spills.clear();
    await Promise.all(left.map((s) => s.discard()));
  }
}
