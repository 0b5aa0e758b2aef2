// Which of a login's accounts are filed, and where ("Konten dieses
// Zugangs"): the account's option "accounts", a JSON object by the bank
// account's key (its IBAN, else its account number) of { file, folder }.
// `folder` is a subfolder of the account's folder, '' for the folder itself.
//
// An account without the option (one of the catalogue's banks before the
// user chose) files all of its login's accounts into its folder, as it
// always did. A new "Andere Bank (FinTS)" account starts with the empty
// choice "{}": every account the bank lists is filed into its own
// subfolder, "Girokonto-7890". An account the bank
// lists that the choice does not name is filed like that too, and marked
// new in the editor until the user saves the choice.
// Loads no protocol code: the account editor asks for the view.
import { lastFour } from './names.mjs';
import { plain } from './text.mjs';

// The option a new bank account starts with.
export const NEW_ACCOUNT_CHOICE = '{}';

const MAX_ACCOUNTS = 200;
const KEY = /^[A-Z0-9]{1,34}$/i;

// The key of a bank account of the login, as the statements' state uses it.
export const accountKey = (account) => String(account.iban ?? account.accountNumber ?? '');

// A subfolder name as the choice may hold it: one plain folder name.
export function isSubfolder(name) {
  if (typeof name !== 'string' || name.length > 100) return false;
  if (name === '') return true;
  // eslint-disable-next-line no-control-regex -- control characters are refused
  if (/[/\\\u0000-\u001f\u007f]/.test(name)) return false;
  return !name.startsWith('.') && name.trim() === name;
}

// The choice in the option's text: undefined for none (every account into
// the account's folder), else { [key]: { file, folder } }. A text that is
// none (hand-edited) counts as none, so nothing moves on its account.
export function readAccountChoice(text) {
  if (typeof text !== 'string' || text === '') return undefined;
  try {
    return cleanChoice(JSON.parse(text));
  } catch {
    return undefined;
  }
}

function cleanChoice(raw) {
  if (raw === null || typeof raw !== 'object' || Array.isArray(raw)) throw new Error('no object');
  const entries = Object.entries(raw);
  if (entries.length > MAX_ACCOUNTS) throw new Error('too many');
  const out = {};
  for (const [key, value] of entries) {
    if (!KEY.test(key) || value === null || typeof value !== 'object') throw new Error('bad entry');
    const folder = typeof value.folder === 'string' ? value.folder.trim() : '';
    if (typeof value.file !== 'boolean' || !isSubfolder(folder)) throw new Error('bad entry');
    out[key] = { file: value.file, folder };
  }
  return out;
}

// The option's value as the editor may save it: the cleaned JSON text, ''
// for none, undefined when it is malformed.
export function checkAccountChoice(text) {
  if (text === '') return '';
  try {
    return JSON.stringify(cleanChoice(JSON.parse(text)));
  } catch {
    return undefined;
  }
}

// What the bank's account type says, where it names no product.
const TYPE_NAMES = {
  CheckingAccount: 'Girokonto',
  SavingsAccount: 'Sparkonto',
  FixedDepositAccount: 'Festgeld',
  SecuritiesAccount: 'Depot',
  LoanMortgageAccount: 'Darlehen',
  CreditCardAccount: 'Kreditkarte',
  HomeSavingsContract: 'Bausparvertrag',
  InsurancePolicy: 'Versicherung',
};

// The account's product as the bank names it ("Girokonto"), else by its type.
export function productName(account) {
  const own = plain(account.product, 60).replace(/[/\\]/g, '-').replace(/\s+/g, ' ').replace(/^\.+/, '').trim();
  return own || TYPE_NAMES[account.accountType] || 'Konto';
}

// The subfolder an account files into when the choice does not name one.
export const defaultSubfolder = (account) => `${productName(account)}-${lastFour(account)}`;

// Where `account` of the login goes under `choice` (readAccountChoice):
// { file, folder, isNew }.
export function placement(choice, account) {
  if (choice === undefined) return { file: true, folder: '', isNew: false };
  const chosen = Object.hasOwn(choice, accountKey(account)) ? choice[accountKey(account)] : undefined;
  if (chosen === undefined) return { file: true, folder: defaultSubfolder(account), isNew: true };
  return { file: chosen.file, folder: chosen.folder, isNew: false };
}

// The login's accounts as the editor lists them, from what the last login
// kept (the `fints` ledger key): [{ key, iban?, accountNumber, product,
// file, folder, isNew }]. Empty before a first login.
export function loginAccountsView(fints, optionText) {
  const accounts = fints?.bankingInformation?.upd?.bankAccounts;
  if (!Array.isArray(accounts)) return [];
  const choice = readAccountChoice(optionText);
  const seen = new Set();
  const out = [];
  for (const account of accounts) {
    const key = accountKey(account);
    if (!KEY.test(key) || seen.has(key)) continue;
    seen.add(key);
    out.push({
      key,
      ...(typeof account.iban === 'string' ? { iban: plain(account.iban, 34) } : {}),
      accountNumber: plain(account.accountNumber, 30),
      product: productName(account),
      ...placement(choice, account),
    });
  }
  return out;
}
