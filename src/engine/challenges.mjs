// Questions a run puts to the user while it waits: a bank's approval in its
// app ("decoupled") or a TAN to type ("tan", "photo"). Each open question is
// announced with the event "challenge" and ends, however it ends, with
// "challenge-done"; "answerChallenge" and "cancelChallenge" reach it by id.
// The TAN itself is handed to the waiting run only, never logged or kept.
import crypto from 'node:crypto';
import { RpcError } from './errors.mjs';

const KINDS = new Set(['decoupled', 'tan', 'photo']);
const MAX_TAN = 64;

class Cancelled extends Error {}

export class Challenges {
  // `refused()` says whether questions are turned away at once (the
  // configuration is locked: nobody can answer them).
  constructor(emit, refused = () => false) {
    this.emit = emit;
    this.refused = refused;
    this.open = new Map();
  }

  // Opens a question for the account `account` (its id; `label` its display
  // name, for the window's title and the desktop notification). Returns { id, answer, cancelled, end }:
  // `answer` resolves with the TAN (rejects when cancelled), `cancelled` is
  // an AbortSignal, `end()` withdraws the question (idempotent).
  ask(account, { kind, text, image }, label) {
    if (!KINDS.has(kind)) throw new Error(`unknown challenge kind ${kind}`);
    const id = crypto.randomUUID();
    const controller = new AbortController();
    if (this.refused()) {
      controller.abort();
      const none = Promise.reject(new Cancelled('locked'));
      none.catch(() => {});
      return { id, answer: none, cancelled: controller.signal, end() {} };
    }
    let settle;
    const answer = new Promise((resolve, reject) => (settle = { resolve, reject }));
    answer.catch(() => {});
    const entry = {
      kind,
      answered: false,
      resolve: (tan) => settle.resolve(tan),
      cancel: () => {
        controller.abort();
        settle.reject(new Cancelled('cancelled'));
      },
    };
    this.open.set(id, entry);
    const payload = { id, account, kind, text: String(text ?? '') };
    if (typeof label === 'string' && label.trim() !== '') payload.label = label;
    if (typeof image === 'string' && image.startsWith('data:image/png;base64,')) payload.image = image;
    this.emit('challenge', payload);
    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      this.open.delete(id);
      entry.cancel();
      this.emit('challenge-done', { id });
    };
    return { id, answer, cancelled: controller.signal, end };
  }

  entry(params) {
    const id = params?.id;
    const entry = typeof id === 'string' ? this.open.get(id) : undefined;
    if (entry === undefined) throw new RpcError('Diese Freigabe ist nicht mehr offen.');
    return entry;
  }

  answer(params) {
    const entry = this.entry(params);
    if (entry.kind === 'decoupled')
      throw new RpcError('Diese Freigabe erfolgt in der Banking-App – hier ist keine TAN nötig.');
    const tan = typeof params.tan === 'string' ? params.tan.trim() : '';
    if (tan === '' || tan.length > MAX_TAN || !/^[\x21-\x7e]+$/.test(tan)) {
      throw new RpcError('Bitte eine gültige TAN eingeben.');
    }
    if (entry.answered) throw new RpcError('Diese Freigabe wurde bereits beantwortet.');
    entry.answered = true;
    entry.resolve(tan);
    return null;
  }

  cancel(params) {
    this.entry(params).cancel();
    return null;
  }

  // Cancels every open question (locking, a cancelled run).
  cancelAll() {
    for (const entry of this.open.values()) entry.cancel();
  }
}
