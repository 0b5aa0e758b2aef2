// How a bank account's fetch ends when it cannot go on: one ProviderError
// subclass per cause the rest of the provider must tell apart (a refused PIN
// is remembered, a lock halts the account, the user's cancel is no fault),
// and the error for an order the bank refused, named by its most telling
// answer code.
import { ProviderError } from '../common.mjs';
import { bankText } from './text.mjs';

// The PIN was refused: nothing more is sent with it, and the account is not
// fetched again until its credentials change.
export class PinRefused extends ProviderError {
  constructor() {
    super('Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen. Weitere Abrufe dieses Kontos sind angehalten.', {
      outcome: 'halted',
      reason: 'Die Bank hat die PIN abgelehnt.',
    });
  }
}

// The bank has locked the online access (9930): nothing more is sent with
// the PIN until the user has the bank unlock it and saves the credentials
// anew.
export class AccessLocked extends ProviderError {
  constructor() {
    super(
      'Die Bank hat den Online-Zugang gesperrt – bitte bei der Bank entsperren lassen und danach die Zugangsdaten neu speichern. Weitere Abrufe dieses Kontos sind angehalten.',
      { outcome: 'halted', reason: 'Die Bank hat den Online-Zugang gesperrt.' },
    );
  }
}

// The bank has locked the access for the time being (3938, often sent as a
// mere warning): like a lock, nothing more is sent until the user acts.
export class AccessLockedForNow extends ProviderError {
  constructor() {
    super(
      'Der Online-Zugang ist vorübergehend gesperrt – bitte im Online-Banking der Bank entsperren und danach die Zugangsdaten neu speichern. Weitere Abrufe dieses Kontos sind angehalten.',
      { outcome: 'halted', reason: 'Der Online-Zugang ist vorübergehend gesperrt.' },
    );
  }
}

// The user cancelled the approval or TAN question (or there was no window to
// ask in).
export class ApprovalCancelled extends ProviderError {
  constructor() {
    super('Freigabe abgebrochen.', { outcome: 'cancelled', reason: 'Freigabe abgebrochen.' });
  }
}

// The approval in the bank's app did not come within the time limit.
export class ApprovalTimedOut extends ProviderError {
  constructor() {
    super('Freigabe nicht erteilt – Zeit abgelaufen.', {
      outcome: 'error',
      reason: 'Freigabe nicht erteilt – Zeit abgelaufen.',
    });
  }
}

// Answer codes that say only that something failed; the code of the
// segment that failed says what.
const GENERIC_CODES = new Set([9050, 9800]);

// The most telling of the bank's error answers (codes from 9000): the
// segment's own before the message's, a specific code before a generic one,
// and of equals the first the bank lists. `answers`: { message, segments }
// as the transport keeps them (transport.mjs), or else the library's flat
// list of the response.
export function tellingAnswer(response, answers) {
  const errors = (list) => (list ?? []).filter((a) => Number(a.code) >= 9000);
  const segments = errors(answers?.segments);
  const message = errors(answers?.message);
  const flat = errors(response?.bankAnswers);
  const specific = (list) => list.filter((a) => !GENERIC_CODES.has(Number(a.code)));
  const groups = answers ? [specific(segments), specific(message), segments, message] : [specific(flat), flat];
  return groups.find((g) => g.length > 0)?.[0];
}

// The bank refused an order. `afterApproval`: only after the user was
// asked (a wrong TAN), not the order itself.
export class BankRefusal extends ProviderError {
  /** @param {string} message @param {string} reason */
  constructor(message, reason) {
    super(message, { reason });
    this.afterApproval = false;
  }
}

// The bank's refusal of an order, named by its most telling answer.
export function bankError(response, answers) {
  const telling = tellingAnswer(response, answers);
  if (telling === undefined) return new BankRefusal('Die Bank hat den Auftrag nicht ausgeführt.', undefined);
  const text = bankText(telling.text, 200);
  return new BankRefusal(
    `Die Bank meldet ${telling.code}${text ? `: ${text}` : ''}`,
    `Die Bank hat den Auftrag abgelehnt (${telling.code}).`,
  );
}
