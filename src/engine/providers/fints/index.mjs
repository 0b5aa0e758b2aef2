// German banks over FinTS 3.0 with PIN/TAN (DKB, ING, VW Bank, Fyrst, and
// any other by its bank code or IBAN, source "fints"): per
// account of the login, the bank's PDF statements (HKEKA) where it offers
// them (statements.mjs), else one CSV file of transactions per completed
// calendar month (months.mjs), all in one login's dialog (session.mjs). The
// provider's entry (see ../index.mjs). `ctx.options`: the account's own
// options, "fintsUrl" (its own FinTS address) and "tanMethod" (choices.mjs).
//
// The protocol library is loaded only when a bank account actually runs
// (library.mjs), so the engine starts as fast as before and the source list
// can ask simulatedBecause() without it. What is kept between runs lives in
// the account's ledger entry (state.mjs).
import fsp from 'node:fs/promises';
import path from 'node:path';
import { ProviderError, removeStaleParts } from '../common.mjs';
import { bankOf, dialogAddress } from './banks.mjs';
import { AccessLocked, AccessLockedForNow, PinRefused } from './errors.mjs';
import { loadLibrary } from './library.mjs';
import { placement, readAccountChoice } from './logins.mjs';
import { fileMonths } from './months.mjs';
import { lastFour } from './names.mjs';
import { Session } from './session.mjs';
import { State, loginMark, newSalt } from './state.mjs';
import { fileStatements, statementOffer } from './statements.mjs';
import { plain } from './text.mjs';

export { simulatedBecause } from './banks.mjs';
export { tanChoices } from './choices.mjs';
export { forgetLogin } from './state.mjs';

export const credentialFields = [
  { key: 'username', label: 'Benutzername' },
  { key: 'password', label: 'Passwort' },
];

// A bank code or IBAN is no secret, and the log names the bank code anyway.
export const plainFields = ['bankCode'];

// Refusals that halt the account, each kept under its key with a mark of the
// credentials it came with: nothing is sent with them again until they are
// set anew.
const HALTS = [
  { key: 'pinRefused', Halt: PinRefused },
  { key: 'locked', Halt: AccessLocked },
  { key: 'lockedForNow', Halt: AccessLockedForNow },
];

export async function fetchNew(ctx) {
  const { credentials, dir, env, log } = ctx;
  const bank = bankOf(ctx.source, credentials);
  if (bank === undefined) throw new ProviderError('Für diese Quelle gibt es keinen Bankabruf.');
  if (typeof env.QUILLARO_FINTS_PRODUCT_ID !== 'string' || env.QUILLARO_FINTS_PRODUCT_ID.trim() === '') {
    throw new ProviderError(
      'QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt – ohne registrierte FinTS-Produkt-ID wird keine Bank kontaktiert (siehe README).',
    );
  }
  const state = new State(ctx.id, ctx.ledger, log);
  const saved = await state.read();
  const address = dialogAddress(bank.code, env, ctx.options, saved.address);
  if (address.url === undefined) throw new ProviderError(`Für ${bank.label} ist keine FinTS-Adresse bekannt.`);

  // A refusal that halted the account stands until the credentials change.
  const { username, password } = credentials;
  const credentialsMark = (salt) => loginMark(salt, username.trim(), password);
  for (const { key, Halt } of HALTS) {
    const mark = saved[key];
    if (mark && credentialsMark(mark.salt) === mark.mark) throw new Halt();
  }
  if (HALTS.some(({ key }) => saved[key])) {
    // The credentials were set anew since: the marks are dropped.
    await state.change((s) => {
      for (const { key } of HALTS) delete s[key];
      return s;
    });
  }

  const library = await loadLibrary();
  log('DEBUG', `FinTS: ${new URL(address.url).origin} (BLZ ${bank.code})`);
  const session = new Session(
    library,
    { ...ctx, challenge: ctx.challenge ?? noChallenge },
    { bank, address, state, saved },
  );
  try {
    await removeStaleParts(dir, stalePart);
    await session.synchronize();
    return await fileAccounts(session, dir);
  } catch (thrown) {
    const err = session.transport.halted ? session.transport.haltError() : thrown;
    const halt = HALTS.find(({ Halt }) => err instanceof Halt);
    if (halt) {
      const salt = newSalt();
      await state.change((s) => {
        s[halt.key] = { salt, mark: credentialsMark(salt) };
        return s;
      });
      throw err;
    }
    if (err instanceof ProviderError) throw err;
    throw new ProviderError(`FinTS-Fehler: ${plain(err?.message ?? err, 300)}`);
  } finally {
    // Documents of answers no statement took (the fetch ended on the way).
    await session.transport.discardSpills();
    await session.close();
    // What the fetch learned and filed goes with the account's write.
    await state.commit();
  }
}

const stalePart = (name) => /_(Kontoauszug|Umsaetze)_/.test(name);

// Files each chosen account's statements, or else its month files, into its
// subfolder (logins.mjs); resolves false when some document was left out.
async function fileAccounts(session, dir) {
  const accounts = session.accounts();
  if (accounts.length === 0) {
    session.log('WARN', 'Die Bank nennt für diese Anmeldung keine Konten.');
    return true;
  }
  const choice = readAccountChoice(session.ctx.options?.accounts);
  const chosenBefore = choice !== undefined && Object.keys(choice).length > 0;
  let allFiled = true;
  for (const account of accounts) {
    const place = placement(choice, account);
    if (!place.file) {
      session.log('DEBUG', `Konto …${lastFour(account)} ist abgewählt – nicht abgerufen.`);
      continue;
    }
    if (place.isNew && chosenBefore) {
      session.log(
        'INFO',
        `Neues Konto …${lastFour(account)}: abgelegt in „${place.folder}“; wählbar im Konto unter „Konten dieses Zugangs“.`,
      );
    }
    let target = dir;
    if (place.folder !== '') {
      try {
        target = await subfolder(dir, place.folder);
      } catch (err) {
        if (!(err instanceof ProviderError)) throw err;
        session.log('ERROR', err.message);
        allFiled = false;
        continue;
      }
      await removeStaleParts(target, stalePart);
    }
    session.subfolder = place.folder;
    // The documents of the bank's answers are written where they are filed.
    session.transport.spillDir = target;
    allFiled = (await fileAccount(session, account, target)) && allFiled;
  }
  return allFiled;
}

// The subfolder `name` of the account's folder `dir` (its real path), made
// where missing. One that leads elsewhere (a link) is refused, as the
// runner refuses such an account folder.
async function subfolder(dir, name) {
  const target = path.join(dir, name);
  let real;
  try {
    await fsp.mkdir(target, { recursive: true });
    real = await fsp.realpath(target);
  } catch (err) {
    throw new ProviderError(`Unterordner „${name}“ kann nicht angelegt werden (${err.code ?? err.message}).`);
  }
  if (path.dirname(real) !== dir)
    throw new ProviderError(`Der Unterordner „${name}“ führt aus dem Ordner des Kontos hinaus – nichts abgelegt.`);
  return real;
}

// Files one account's statements, or else its month files, into `dir`.
async function fileAccount(session, account, dir) {
  const offer = statementOffer(session.config, account);
  if (offer.pdf) return fileStatements(session, account, dir);
  // Statements the bank offers in a form not taken are never asked for
  // (the bank would count them as delivered): the month files stand in.
  const months = session.client.canGetAccountStatements(account.accountNumber);
  if (offer.reason !== undefined) {
    session.log(
      months ? 'INFO' : 'ERROR',
      `${offer.reason} ${months ? 'Stattdessen werden Monatsdateien der Umsätze abgelegt.' : 'Umsätze bietet sie für das Konto nicht an – nichts abgelegt.'}`,
    );
  }
  if (months) return fileMonths(session, account, dir);
  if (offer.reason === undefined) {
    session.log('DEBUG', `Konto …${lastFour(account)}: weder Kontoauszüge noch Umsätze abrufbar.`);
    return true;
  }
  return false;
}

// Without a way to ask the user, an approval cannot be given.
function noChallenge() {
  const answer = Promise.reject(new Error('no window'));
  answer.catch(() => {});
  return { id: '', answer, cancelled: AbortSignal.abort(), end() {} };
}
