// The bank of the walk: the local FinTS bank with one login for each kind of
// question (an approval in the banking app, a TAN, a photoTAN), all with the
// same PIN, and the walk's three bank accounts on it. Every login needs the
// bank's approval at each run (no approval period) and is never locked for
// wrong PINs, so the walk meets questions as long as it keeps a bank account
// with sound credentials; it makes more of them itself through the editor.
import crypto from 'node:crypto';
import { BLZ, startFintsFake, statementPdf } from '../../engine/fints-fake.mjs';

export const PIN = 'demo-passwort';
export const LOGINS = {
  decoupled: 'demo.nutzer@example.org',
  tan: 'tan.nutzer@example.org',
  photo: 'foto.nutzer@example.org',
};

// How long a question waits for its answer here: short, so that time runs
// out within the walk; long enough for a move made as the dialog opens.
export const QUESTION_LIMIT_MS = 6000;

// A German IBAN for the account number at the DKB's bank code.
function iban(number) {
  const bban = `${BLZ.dkb}${number}`;
  const check = 98n - (BigInt(`${bban}131400`) % 97n);
  return `DE${String(check).padStart(2, '0')}${bban}`;
}

const accountOf = (kind, n) => {
  const number = `12345678${n}${n}`;
  return {
    number,
    iban: iban(number),
    statements: [1, 2].map((month) => ({
      year: 2025,
      number: month,
      date: `2025-0${month}-2${month}`,
      pdf: statementPdf(`${kind}-${month}`),
    })),
  };
};

const BANK_USERS = Object.fromEntries(
  Object.entries(LOGINS).map(([kind, login], i) => [login, { pin: PIN, tan: kind, accounts: [accountOf(kind, i)] }]),
);

// The walk's bank accounts: the demo's DKB example (its login is the app's
// one), enabled, and one more each for the TAN and the photoTAN.
export const BANK_ACCOUNTS = [
  { id: 'dkb-tan', label: 'DKB mit TAN', folder: 'DKB-TAN', login: LOGINS.tan },
  { id: 'dkb-foto', label: 'DKB mit Foto-TAN', folder: 'DKB-Foto', login: LOGINS.photo },
].map(({ login, ...rest }) => ({ ...rest, source: 'dkb', credentials: { username: login, password: PIN } }));
export const EXAMPLE_BANK_ACCOUNT = 'dkb-giro';

// Every statement the bank hands out, by the SHA-256 of its bytes.
export const STATEMENT_DIGESTS = new Set(
  Object.values(BANK_USERS).flatMap((u) =>
    u.accounts.flatMap((a) => a.statements.map((s) => crypto.createHash('sha256').update(s.pdf).digest('hex'))),
  ),
);

// Each question names the bank's order, so the walk knows which of the
// bank's questions the window shows: the TAN to type for it, and how the
// bank took the answer.
const challengeText = (kind, segId, ref) =>
  kind === 'decoupled'
    ? `Bitte bestätigen Sie den Vorgang ${ref} in Ihrer SecureGo plus App.`
    : `Bitte geben Sie die TAN für den Vorgang ${ref} ein. <b>Auftrag</b> ${segId}`;

/** The bank's order reference a question's text names, or undefined. */
export const orderRefOf = (text) => /\bVorgang (REF\d+)\b/.exec(text ?? '')?.[1];

export function startBank() {
  return startFintsFake({ users: BANK_USERS, approvalPeriodMs: 0, pinTries: Infinity, hooks: { challengeText } });
}
