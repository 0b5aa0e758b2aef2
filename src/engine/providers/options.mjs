// The options an account may carry beyond label, folder and disabled, by
// source: a bank account's own FinTS address and its "Freigabeverfahren".
// What the account editor shows of them ("accountOptions"), how a value is
// checked ("setAccountOption"), and what new credentials reset. Loads no
// provider's protocol code.
import { httpsAddress } from './fints/addresses.mjs';
import { BANKS } from './fints/banks.mjs';
import { checkChoice, tanChoices } from './fints/choices.mjs';
import { forgetLogin } from './fints/state.mjs';

const BANK_OPTIONS = {
  fintsUrl: {
    label: 'FinTS-Adresse',
    check: (value) => (value === '' ? '' : httpsAddress(value)),
    invalid: 'Die FinTS-Adresse muss eine https-Adresse sein (ohne Benutzername und Passwort).',
  },
  tanMethod: {
    label: 'Freigabeverfahren',
    check: checkChoice,
    invalid: 'Unbekanntes Freigabeverfahren.',
  },
};

const isBank = (source) => Object.prototype.hasOwnProperty.call(BANKS, source);

// The option keys an account of `source` may carry, with their checks:
// { [key]: { label, check(value) → cleaned text ('' for none) | undefined, invalid } }.
export function optionFields(source) {
  return isBank(source) ? BANK_OPTIONS : {};
}

// What the editor shows of the account's options: [{ key, label, type,
// value, choices?, hint? }]; `ledgerEntry` is the account's run ledger
// entry, from which a bank account's choices come (after a first login).
export function optionsView(account, ledgerEntry) {
  if (!isBank(account.source)) return [];
  const options = account.options ?? {};
  const choices = tanChoices(ledgerEntry?.fints);
  const view = [];
  if (choices.length > 0) {
    const value = options.tanMethod ?? '';
    // A choice the bank no longer offers stays visible as what is set.
    const gone = value !== '' && !choices.some((c) => c.value === value);
    view.push({
      key: 'tanMethod',
      label: BANK_OPTIONS.tanMethod.label,
      type: 'select',
      value,
      choices: [
        { value: '', label: 'Automatisch (Freigabe in der App, wo möglich)' },
        ...choices,
        ...(gone ? [{ value, label: `${value} (von der Bank nicht mehr angeboten)` }] : []),
      ],
      hint: 'Die Verfahren und Geräte hat die Bank bei der letzten Anmeldung genannt.',
    });
  }
  view.push({
    key: 'fintsUrl',
    label: BANK_OPTIONS.fintsUrl.label,
    type: 'text',
    value: options.fintsUrl ?? '',
    hint: 'Nur nötig, wenn die Bank umgezogen ist; leer lassen für die bekannte Adresse.',
  });
  return view;
}

// The run ledger entry after the account's credentials were set anew: what
// a bank login taught is forgotten, what was filed stays.
export function afterNewCredentials(entry) {
  if (!entry || typeof entry !== 'object' || !entry.fints) return entry;
  return { ...entry, fints: forgetLogin(entry.fints) };
}
