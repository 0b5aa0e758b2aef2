// What the bank provider keeps between runs, under the `fints` key of the
// account's ledger entry (system id, bank and user parameter data, TAN
// method and device, the address the bank announced, what was filed, the
// mark of a refused PIN or a lock), and the keyed marks by
// which it recognises a login without keeping it. The PIN itself never
// leaves the credentials and a TAN is never kept.
import crypto from 'node:crypto';

// A fresh salt for a mark.
export const newSalt = () => crypto.randomBytes(16).toString('base64');

// A keyed fingerprint of `parts` (a login name, a PIN): HMAC-SHA-256 under
// the base64 `salt`, so a login can be recognised again without being kept.
export function loginMark(salt, ...parts) {
  return crypto.createHmac('sha256', Buffer.from(salt, 'base64')).update(parts.join('\u0000')).digest('base64');
}

// What was kept also stays in memory for the engine's life, keyed by the
// account: without a ledger from the runner, or when it cannot be read or
// written, a run still knows what the last one learned (above all a refused
// PIN).
const memory = new Map();

export class State {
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

// What a login taught the bank provider (system id, parameter data, TAN
// method and device, the announced address, a refusal's mark): forgotten
// when the account's credentials are set anew, so the next run synchronises
// afresh. What was filed stays.
const LOGIN_KEYS = [
  'bankingInformation',
  'bankCode',
  'userSalt',
  'user',
  'tanMethodId',
  'tanMediaName',
  'address',
  'pinRefused',
  'locked',
  'lockedForNow',
];

export function forgetLogin(fints) {
  if (!fints || typeof fints !== 'object') return fints;
  const rest = { ...fints };
  for (const key of LOGIN_KEYS) delete rest[key];
  return rest;
}
