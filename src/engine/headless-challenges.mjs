// The questions of a run without the window. An approval in the bank's app
// needs no answer here: the run waits for it as the window's run does, and
// a desktop notification asks the user, withdrawn when the question ends. A
// TAN cannot be typed anywhere: its answer rejects with a ProviderError of
// outcome "needs-approval", which ends the account (headless.mjs tells the
// user of that outcome), and the run goes on with the next account.
import crypto from 'node:crypto';
import { ProviderError } from './providers/common.mjs';

export const NEEDS_APPROVAL = 'Freigabe nötig – bitte Quillaro öffnen und das Konto dort abrufen.';
export const approveInApp = (label) => `Freigabe nötig – ${label}: bitte in der Banking-App freigeben.`;

export class HeadlessChallenges {
  // `notifier` (notify.mjs) shows the notifications; `log(level, text)`
  // prints beside them.
  constructor({ notifier, log }) {
    this.notifier = notifier;
    this.log = log;
    this.open = new Set();
  }

  // As Challenges.ask (challenges.mjs): { id, answer, cancelled, end }.
  ask(account, { kind }, label) {
    const name = typeof label === 'string' && label.trim() !== '' ? label : account;
    if (kind !== 'decoupled') {
      const refused = Promise.reject(
        new ProviderError(NEEDS_APPROVAL, { outcome: 'needs-approval', reason: NEEDS_APPROVAL }),
      );
      refused.catch(() => {});
      return { id: crypto.randomUUID(), answer: refused, cancelled: AbortSignal.abort(), end() {} };
    }
    const controller = new AbortController();
    const text = approveInApp(name);
    this.log('INFO', `[${account}] ${text}`);
    const shown = this.notifier.notify({ summary: text, urgency: 2 });
    const entry = { cancel: () => controller.abort() };
    this.open.add(entry);
    let ended = false;
    // An approval in the app is given there: `answer` never resolves.
    const answer = new Promise(() => {});
    return {
      id: crypto.randomUUID(),
      answer,
      cancelled: controller.signal,
      end: () => {
        if (ended) return;
        ended = true;
        this.open.delete(entry);
        void shown.then((id) => this.notifier.close(id));
      },
    };
  }

  cancelAll() {
    for (const entry of this.open) entry.cancel();
  }
}
