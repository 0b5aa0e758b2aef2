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

// The state as one account's fetch sees it: read from the ledger once,
// changed in memory (the bank's parameters after every order, a mark per
// statement filed), and put in the ledger as a whole by commit() (at the
// fetch's end, and by save() before the bank is told of a statement). The
// `fints` key is the bank provider's own, so writing it whole loses nobody's
// change.
export class State {
  constructor(id, ledger, log) {
    this.id = id;
    this.ledger = ledger;
    this.log = log;
    this.warned = false;
    /** @type {object | undefined} */
    this.current = undefined;
    // Whether `current` is this state's own copy (the ledger's is never changed).
    this.owned = false;
    this.dirty = false;
  }

  warn(err) {
    if (this.warned) return;
    this.warned = true;
    this.log('WARN', `Abrufprotokoll nicht verfügbar (${err?.message ?? err}) – Stand gilt nur bis zum Programmende.`);
  }

  async load() {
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
    return kept ?? {};
  }

  async read() {
    this.current ??= await this.load();
    return structuredClone(this.current);
  }

  // What read() would give, not copied: for reading only.
  async peek() {
    this.current ??= await this.load();
    return this.current;
  }

  async change(fn) {
    await this.peek();
    this.changeLoaded(fn);
  }

  // change() once the state was read: at once, for a step that cannot wait.
  changeLoaded(fn) {
    const next = fn(structuredClone(this.current ?? {}));
    this.current = next;
    this.owned = true;
    this.dirty = true;
    memory.set(this.id, next);
  }

  // changeLoaded() without a copy per change: `fn` changes the state itself
  // (a mark per statement would otherwise copy the bank's parameters each
  // time). The state is copied once, before its first change.
  changeInPlace(fn) {
    if (!this.owned) {
      this.current = structuredClone(this.current ?? {});
      this.owned = true;
    }
    fn(this.current);
    this.dirty = true;
    memory.set(this.id, this.current);
  }

  // Puts what was changed in the ledger's entry (the run writes it at the
  // account's end); resolves false when the ledger refused it.
  async commit() {
    if (!this.dirty || !this.ledger) return true;
    const fints = structuredClone(this.current);
    try {
      await this.ledger.update((entry) => ({ ...(entry && typeof entry === 'object' ? entry : {}), fints }));
      this.dirty = false;
      return true;
    } catch (err) {
      this.warn(err);
      return false;
    }
  }

  // Writes what was changed so far to disk now; resolves whether it is there.
  async save() {
    if (!this.ledger || !(await this.commit())) return false;
    try {
      await this.ledger.save?.();
      return true;
    } catch (err) {
      this.warn(err);
      return false;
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
