// The wire: one HTTPS POST per FinTS message, base64 both ways, bounded in
// time and size (common.mjs), with the answer checked before the library
// decodes it. It also watches the bank's answer codes: after a refused PIN
// nothing more is sent, since every message carries the PIN.
import { fetchBounded, networkText, ProviderError } from '../common.mjs';
import { PinRefused } from './errors.mjs';

// Answer codes: a refused PIN, and access the bank has locked.
const PIN_REFUSED_CODES = new Set([9910, 9931, 9942, 9340]);
const LOCKED_CODES = new Set([9930, 3938]);

const DEFAULT_TIMEOUT_MS = 30_000;

// How long one message may take: QUILLARO_FINTS_TIMEOUT_MS (at most five
// minutes), else 30 s.
export function timeoutMs(env) {
  const n = Number(env.QUILLARO_FINTS_TIMEOUT_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 300_000) : DEFAULT_TIMEOUT_MS;
}

// What the library's dialogs send through (library.mjs hands it to them).
export class Transport {
  // `Message`: the library's message class, which decodes an answer.
  // `agent`: the run's connections (common.mjs), so one login's messages
  // travel over one kept connection.
  constructor(Message, { url, timeout, signal, maxBytes, agent }) {
    this.Message = Message;
    this.agent = agent;
    this.url = url;
    this.timeout = timeout;
    this.signal = signal;
    this.maxBytes = maxBytes;
    this.halted = false; // set once the PIN was refused: nothing more is sent
    this.pinRefused = false;
    this.locked = false;
    this.lastGlobalCodes = [];
  }

  // `closing`: the dialog's end (HKEND), sent also after the run was cancelled.
  async sendMessage(message, closing = false) {
    if (this.halted) throw new PinRefused();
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
        agent: this.agent,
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
      decoded = this.Message.decode(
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
