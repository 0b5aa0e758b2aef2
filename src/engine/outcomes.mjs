// How an account's fetch ended, and how a run's accounts ended together.
//
// Every account of a run ends with one outcome and, unless it went well, a
// reason: one short German sentence naming the cause, which the account's
// card shows. "account-done" carries them; "run-done" the run's summary.
//   ok              the fetch went through
//   error           it failed; the next run tries again
//   halted          refused in a way that must not be tried again until the
//                   user acts (a refused PIN, a bank's lock)
//   needs-approval  a question a run without the window could not ask
//   cancelled       the user cancelled the run or a question of it
//   simulated       the source has no real fetch; the run was simulated
export const OUTCOMES = Object.freeze(['ok', 'error', 'halted', 'needs-approval', 'cancelled', 'simulated']);
const KNOWN = new Set(OUTCOMES);

export const isOutcome = (value) => typeof value === 'string' && KNOWN.has(value);

// The log level of the line that says how an account ended.
export function levelOf(outcome) {
  if (outcome === 'cancelled') return 'INFO';
  if (outcome === 'needs-approval') return 'WARN';
  return 'ERROR';
}

// A text as one sentence: it ends with a full stop unless it ends already.
export function sentence(text) {
  const s = String(text).trim();
  return s === '' || /[.!?…]$/.test(s) ? s : `${s}.`;
}

// The outcome and reason of an error that ended a fetch: a provider's error
// says both (`outcome`, `reason`; the message serves as reason when it names
// none); anything else is an error of its own message.
export function endingOf(err) {
  const outcome =
    isOutcome(err?.outcome) && err.outcome !== 'ok' && err.outcome !== 'simulated' ? err.outcome : 'error';
  const reason = typeof err?.reason === 'string' && err.reason.trim() !== '' ? err.reason : undefined;
  return { outcome, reason };
}

// The counts of one run: accounts by outcome and the documents filed.
export class Summary {
  ok = 0;
  error = 0;
  halted = 0;
  needsApproval = 0;
  cancelled = 0;
  simulated = 0;
  filed = 0;

  add(outcome, filed) {
    if (outcome === 'needs-approval') this.needsApproval += 1;
    else this[outcome] += 1;
    this.filed += filed;
  }

  // The "run-done" payload.
  toJSON() {
    const { ok, error, halted, needsApproval, cancelled, simulated, filed } = this;
    return { ok, error, halted, needsApproval, cancelled, simulated, filed };
  }

  // The run's last log line. `skipped` disabled accounts; `notStarted` those
  // a cancel kept from starting (undefined when the run was not cut short).
  text(skipped, notStarted) {
    const parts = [
      `${this.ok} erfolgreich`,
      `${this.simulated} simuliert`,
      `${this.error} mit Fehler`,
      `${skipped} übersprungen`,
    ];
    if (this.halted > 0) parts.push(`${this.halted} angehalten`);
    if (this.needsApproval > 0)
      parts.push(`${this.needsApproval} ${this.needsApproval === 1 ? 'wartet' : 'warten'} auf Freigabe`);
    if (this.cancelled > 0 || notStarted !== undefined) parts.push(`${this.cancelled} abgebrochen`);
    if (notStarted !== undefined) parts.push(`${notStarted} nicht begonnen`);
    return `Abruf beendet: ${parts.join(', ')}.`;
  }
}
