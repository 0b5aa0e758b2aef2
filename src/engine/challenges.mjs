// Questions a run puts to the user while it waits: a bank's approval in its
// app ("decoupled") or a TAN to type ("tan", "photo"). Each open question is
// announced with the event "challenge" and ends, however it ends, with
// "challenge-done"; "answerChallenge" and "cancelChallenge" reach it by id,
// and "openChallenges" repeats the open ones for a page that came later (a
// reloaded window). No question waits longer than the approval time limit.
// The TAN itself is handed to the waiting run only, never logged or kept.
import crypto from 'node:crypto';
import { RpcError } from './errors.mjs';
import { ProviderError } from './providers/common.mjs';

const KINDS = new Set(['decoupled', 'tan', 'photo']);
const MAX_TAN = 64;

export const APPROVAL_CANCELLED = 'Freigabe abgebrochen.';
export const APPROVAL_TIMED_OUT = 'Freigabe nicht erteilt – Zeit abgelaufen.';
export const APPROVAL_LIMIT_MS = 5 * 60_000;

// The time limit of a question: QUILLARO_FINTS_APPROVAL_MS may shorten it
// (tests), never lengthen it.
export function approvalLimitMs(env = process.env) {
  const n = Number(env.QUILLARO_FINTS_APPROVAL_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, APPROVAL_LIMIT_MS) : APPROVAL_LIMIT_MS;
}

// How a question ends without an answer, as the account's outcome: the user
// (or a lock, or the run's cancel) gave it up, or its time ran out.
const cancelled = () => new ProviderError(APPROVAL_CANCELLED, { outcome: 'cancelled', reason: APPROVAL_CANCELLED });
const timedOut = () => new ProviderError(APPROVAL_TIMED_OUT, { reason: APPROVAL_TIMED_OUT });

export class Challenges {
  // `refused()` says whether questions are turned away at once (the
  // configuration is locked: nobody can answer them); `limitMs` is how long
  // a question waits at most.
  constructor(emit, refused = () => false, { limitMs = APPROVAL_LIMIT_MS } = {}) {
    this.emit = emit;
    this.refused = refused;
    this.limitMs = limitMs;
    this.open = new Map();
  }

  // Opens a question for the account `account` (its id; `label` its display
  // name, for the window's title and the desktop notification). Returns
  // { id, answer, cancelled, end }: `answer` resolves with the TAN and
  // rejects with the ProviderError that ends the account when the question
  // is given up or times out; `cancelled` is an AbortSignal whose reason is
  // that error; `end()` withdraws the question (idempotent).
  ask(account, { kind, text, image }, label) {
    if (!KINDS.has(kind)) throw new Error(`unknown challenge kind ${kind}`);
    const id = crypto.randomUUID();
    const controller = new AbortController();
    if (this.refused()) {
      const reason = cancelled();
      controller.abort(reason);
      const none = Promise.reject(reason);
      none.catch(() => {});
      return { id, answer: none, cancelled: controller.signal, end() {} };
    }
    let settle;
    const answer = new Promise((resolve, reject) => (settle = { resolve, reject }));
    answer.catch(() => {});
    const payload = { id, account, kind, text: String(text ?? '') };
    if (typeof label === 'string' && label.trim() !== '') payload.label = label;
    if (typeof image === 'string' && image.startsWith('data:image/png;base64,')) payload.image = image;

    let ended = false;
    const end = () => {
      if (ended) return;
      ended = true;
      clearTimeout(timer);
      this.open.delete(id);
      entry.fail(cancelled());
      this.emit('challenge-done', { id });
    };
    const entry = {
      kind,
      payload,
      answered: false,
      resolve: (tan) => {
        // Answered in time: what follows is the bank's part.
        clearTimeout(timer);
        settle.resolve(tan);
      },
      // The first reason counts; a settled answer stays as it is.
      fail: (reason) => {
        if (!controller.signal.aborted) controller.abort(reason);
        settle.reject(reason);
      },
    };
    const timer = setTimeout(() => {
      entry.fail(timedOut());
      end();
    }, this.limitMs);
    timer.unref?.();
    this.open.set(id, entry);
    this.emit('challenge', payload);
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
    this.entry(params).fail(cancelled());
    return null;
  }

  // Cancels every open question (locking, a cancelled run).
  cancelAll() {
    for (const entry of this.open.values()) entry.fail(cancelled());
  }

  // The questions still open, oldest first, as their "challenge" events said.
  list() {
    return [...this.open.values()].map((entry) => ({ ...entry.payload }));
  }
}
