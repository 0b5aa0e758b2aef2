// The bank's questions in the walk: what a user does when the approval
// dialog is open (MOVES), and how each question ended, told from the
// engine's events ("challenge", "challenge-done", then the account's
// "account-done") and from the bank's record of the answers it took (each
// question's text names the bank's order). A move that answers a question
// says how the question should end; the walk fails when it ends otherwise.
import { orderRefOf, QUESTION_LIMIT_MS } from './bank.mjs';

const APP = ['decoupled'];
const TYPED = ['tan', 'photo'];
const ALL = [...APP, ...TYPED];
const ESCAPE = '\uE00C';
const CONTROL = '\uE009';

// A TAN the bank did not send: six other digits, or a long one that the
// field cuts to its 64 characters.
const wrongTan = (tan, rand) =>
  rand.chance(0.8) ? String((Number(tan) + 1 + rand.int(999998)) % 1000000).padStart(6, '0') : 'x'.repeat(65);

/**
 * What the walk may do while the approval dialog is open. `kinds`: the
 * questions it fits; `expect`: how the question ends after it (moves with one
 * are made once per question, and after it only moves without one are, but
 * the engine may be killed at any time); `weight`: how often it is picked.
 * `run(walk, page, question)` makes it and returns what it did, if more than
 * its name.
 */
export const MOVES = [
  { name: 'approve in the app', kinds: APP, weight: 4, expect: 'granted', run: (w, p, q) => w.bank.approve(q.ref) },
  { name: 'decline in the app', kinds: APP, weight: 2, expect: 'refused', run: (w, p, q) => w.bank.refuse(q.ref) },
  {
    name: 'type the TAN',
    kinds: TYPED,
    weight: 4,
    expect: 'tanRight',
    run: (w, p, q) => w.sendTan(p, w.bank.tan(q.ref)),
  },
  {
    name: 'type a wrong TAN',
    kinds: TYPED,
    weight: 2,
    expect: 'tanWrong',
    run: (w, p, q) => w.sendTan(p, wrongTan(w.bank.tan(q.ref), w.rand)),
  },
  { name: 'press Escape', kinds: ALL, weight: 1, expect: 'cancelled', run: (w) => w.key(ESCAPE) },
  { name: 'click "Abbrechen"', kinds: ALL, weight: 1, expect: 'cancelled', run: (w, p) => w.clickText(p, 'Abbrechen') },
  { name: 'leave it until its time runs out', kinds: ALL, weight: 0.7, expect: 'timedOut', run: () => {} },
  { name: 'lock the desktop session', kinds: ALL, weight: 0.7, expect: 'locked', run: (w) => w.lockSession() },
  { name: 'kill the engine', kinds: ALL, weight: 0.4, expect: 'killed', anytime: true, run: (w) => w.killEngine() },
  {
    name: 'send no TAN or one the engine refuses',
    kinds: TYPED,
    weight: 1,
    run: (w, p) => w.sendTan(p, w.rand.pick(['', '   ', 'ä1234', '12 34'])),
  },
  { name: 'show or hide the TAN', kinds: TYPED, weight: 0.5, run: (w, p) => w.clickCaption(p, 'TAN anzeigen') },
  { name: 'click the backdrop', kinds: ALL, weight: 0.5, run: (w) => w.clickAt(3, 3) },
  // Shortcuts are the dialog's while it is open: nothing happens.
  { name: 'press Ctrl+L', kinds: ALL, weight: 0.5, run: (w) => w.chord(CONTROL, 'l') },
  { name: 'reload the page', kinds: ALL, weight: 0.3, run: (w) => w.reload() },
  { name: 'wait', kinds: ALL, weight: 1, run: (w) => w.pause(300) },
];

/** The moves that fit `question` now, with their weights. */
export function movesFor(question) {
  return MOVES.filter((m) => m.kinds.includes(question.kind) && (question.expect === null || !m.expect || m.anytime));
}

// How a question ended: by the bank's record of its answer when the user
// gave one (in the app or as a TAN), else by its account's end (the first
// that fits). A cancel, of the question or of the whole run, is the lock's
// when a lock was asked for while it was open.
const ANSWERED = { approved: 'granted', declined: 'refused', right: 'tanRight', wrong: 'tanWrong' };
const CANCELLED = new Set(['Freigabe abgebrochen.', 'Abruf abgebrochen.']);
const UNANSWERED = [
  ['locked', (q, done) => CANCELLED.has(done.reason) && (q.lockAsked || q.expect === 'locked')],
  ['cancelled', (q, done) => CANCELLED.has(done.reason)],
  ['timedOut', (q, done) => done.reason === 'Freigabe nicht erteilt – Zeit abgelaufen.'],
  ['other', () => true],
];

// A move made this close to the time limit may come too late.
const LATE_MS = 2000;

export class Questions {
  // `bank`: { answerTo(ref) (how the bank took the user's answer to its
  // order `ref`, if it got one) }.
  constructor(bank) {
    this.bank = bank;
    this.open = new Map();
    this.tally = {
      asked: 0,
      granted: 0,
      refused: 0,
      timedOut: 0,
      cancelled: 0,
      tanRight: 0,
      tanWrong: 0,
      killed: 0,
      locked: 0,
      other: 0,
    };
    this.byKind = { decoupled: 0, tan: 0, photo: 0 };
    // Between the engine's kill and the next start, what it wrote before it
    // died is no question any more.
    this.gone = false;
  }

  /** The open questions (those not counted yet), oldest first. */
  list() {
    return [...this.open.values()];
  }

  /** The question the window shows: the oldest the engine has not ended. */
  current() {
    return this.list().find((q) => !q.ended);
  }

  /**
   * Takes one event of the engine; returns a text when the question it ends
   * ended otherwise than the walk expected.
   */
  take(event, now) {
    if (this.gone) return null;
    const p = event.payload ?? {};
    switch (event.event) {
      case 'challenge': {
        // The question's text names the bank's order it asks for.
        const ref = orderRefOf(p.text);
        this.open.set(p.id, {
          id: p.id,
          account: p.account,
          kind: p.kind,
          ref,
          since: now,
          expect: null,
          ended: false,
        });
        this.tally.asked += 1;
        this.byKind[p.kind] = (this.byKind[p.kind] ?? 0) + 1;
        return ref
          ? null
          : `the ${p.kind} question of ${p.account} names no order of the bank: ${JSON.stringify(p.text)}`;
      }
      case 'challenge-done': {
        const q = this.open.get(p.id);
        if (!q) return null;
        q.ended = true;
        const answer = this.bank.answerTo(q.ref);
        return answer ? this.end(q, ANSWERED[answer]) : null;
      }
      case 'account-done': {
        let failure = null;
        for (const q of this.list().filter((x) => x.account === p.id)) {
          const [ending] = UNANSWERED.find(([, fits]) => fits(q, p));
          failure ??= this.end(q, ending, p);
        }
        return failure;
      }
    }
    return null;
  }

  end(q, ending, done) {
    this.open.delete(q.id);
    this.tally[ending] += 1;
    if (process.env.QUILLARO_MONKEY_TRACE)
      console.log(`question ${q.kind} of ${q.account}: ${ending}`, JSON.stringify(done ?? {}));
    if (q.expect === null || q.expect === ending || ending === 'killed') return null;
    if (ending === 'timedOut' && q.expectedAt > q.since + QUESTION_LIMIT_MS - LATE_MS) return null;
    const why = done ? ` (${JSON.stringify(done)})` : '';
    return `the walk's "${q.move}" on the ${q.kind} question of ${q.account} should end it as ${q.expect}, it ended as ${ending}${why}`;
  }

  /** The walk made `move` on `question`. */
  moved(question, move, now) {
    if (!move.expect || question.expect !== null) return;
    question.expect = move.expect;
    question.expectedAt = now;
    question.move = move.name;
  }

  /** A "lock" went to the engine: the open questions end by it. */
  lockAsked() {
    for (const q of this.list()) if (!q.ended) q.lockAsked = true;
  }

  /** The engine is gone: a question the bank had an answer to is counted by it, the others ended with it. */
  engineGone() {
    this.gone = true;
    for (const q of this.list()) {
      const answer = this.bank.answerTo(q.ref);
      this.end(q, answer ? ANSWERED[answer] : 'killed');
    }
  }

  /** A new engine: its events count. */
  engineStarted() {
    this.gone = false;
  }
}
