// The options an account may carry beyond label, folder and disabled, by
// source: a bank account's own FinTS address, its "Freigabeverfahren" and
// which of its login's accounts it files where ("Konten dieses Zugangs").
// What the account editor shows of them ("accountOptions"), how a value is
// checked ("setAccountOption"), and what new credentials reset. Loads no
// provider's protocol code.
import { httpsAddress } from './fints/addresses.mjs';
import { BANKS } from './fints/banks.mjs';
import { checkChoice, tanChoices } from './fints/choices.mjs';
import { BankCodeError, bankInfo } from './fints/institutes.mjs';
import { checkAccountChoice, loginAccountsView, NEW_ACCOUNT_CHOICE } from './fints/logins.mjs';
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
  accounts: {
    label: 'Konten dieses Zugangs',
    check: checkAccountChoice,
    invalid:
      'Ungültige Auswahl der Konten: ein Unterordner ist ein einfacher Ordnername (ohne „/“, nicht mit „.“ beginnend).',
  },
};

const isBank = (source) => Object.prototype.hasOwnProperty.call(BANKS, source);

// The option keys an account of `source` may carry, with their checks:
// { [key]: { label, check(value) → cleaned text ('' for none) | undefined, invalid } }.
export function optionFields(source) {
  return isBank(source) ? BANK_OPTIONS : {};
}

// The options a new account of `source` starts with: an "Andere Bank
// (FinTS)" account files each of its login's accounts into a subfolder of
// its own (logins.mjs). The catalogue's banks keep filing into the
// account's folder until the user chooses in the editor.
export function initialOptions(source) {
  return source === 'fints' ? { accounts: NEW_ACCOUNT_CHOICE } : undefined;
}

// Why the credentials `credentials` cannot serve an account of `source`, as
// the German text the editor shows, or undefined when they can: the bank
// code or IBAN of an "Andere Bank (FinTS)" account must name a bank with a
// FinTS address.
export function credentialsRefusal(source, credentials) {
  if (source !== 'fints' || credentials === undefined) return undefined;
  try {
    bankInfo(credentials.bankCode);
    return undefined;
  } catch (err) {
    if (err instanceof BankCodeError) return err.message;
    throw err;
  }
}

// The bank that `params.code` (a bank code or IBAN) names, for the editor of
// an "Andere Bank (FinTS)" account: { code, name, shortName, url }; throws
// the German text when it names none with a FinTS address.
export function bankInfoAnswer(params) {
  return bankInfo(params?.code);
}

// What the editor shows of the account's options: [{ key, label, type,
// value, choices?, accounts?, hint? }]; `ledgerEntry` is the account's run
// ledger entry, from which a bank account's choices and its login's
// accounts come (after a first login).
export function optionsView(account, ledgerEntry) {
  if (!isBank(account.source)) return [];
  const options = account.options ?? {};
  const choices = tanChoices(ledgerEntry?.fints);
  const view = [];
  const listed = loginAccountsView(ledgerEntry?.fints, options.accounts);
  if (listed.length > 0) {
    view.push({
      key: 'accounts',
      label: BANK_OPTIONS.accounts.label,
      type: 'accounts',
      value: options.accounts ?? '',
      accounts: listed,
      hint: 'Die Konten hat die Bank bei der letzten Anmeldung genannt. Ein leerer Unterordner legt direkt im Ordner des Kontos ab.',
    });
  }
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
