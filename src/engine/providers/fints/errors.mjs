// How a bank account's fetch ends when it cannot go on: one ProviderError
// subclass per cause the rest of the provider must tell apart (a refused PIN
// is remembered, a lock halts the account, the user's cancel is no fault),
// and the error for an order the bank refused, named by its answer codes.
import { ProviderError } from '../common.mjs';
import { plain } from './text.mjs';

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

// The bank has locked the online access.
export class AccessLocked extends ProviderError {
  constructor() {
    super('Der Online-Zugang ist von der Bank gesperrt – bitte bei der Bank entsperren lassen.', {
      outcome: 'halted',
      reason: 'Die Bank hat den Online-Zugang gesperrt.',
    });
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

// The bank's refusal of an order: its highest answer code (of equal ones the
// segment's own, which follows the message's) with the bank's text.
export function bankError(response) {
  const answers = response.bankAnswers ?? [];
  const worst = answers
    .filter((a) => Number(a.code) >= 9000)
    .reduce((w, a) => (w === undefined || Number(a.code) >= Number(w.code) ? a : w), undefined);
  if (worst === undefined) return new ProviderError('Die Bank hat den Auftrag nicht ausgeführt.');
  const text = plain(worst.text, 200);
  return new ProviderError(`Die Bank meldet ${worst.code}${text ? `: ${text}` : ''}`);
}
