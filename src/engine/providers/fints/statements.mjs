// An account's electronic statements (HKEKA): each PDF the bank offers and
// that was not filed before, page by page, filed as
// {day}_Kontoauszug_{year}-{number}_{last four}.pdf (the number padded to
// three digits; by a short hash of the content where the bank gives no
// usable number, see names.mjs), and acknowledged with its receipt (HKQTG)
// where the bank asks for one: in the login's dialog, once every page is in
// and the files and their marks are on disk.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { Filing } from '../common.mjs';
import { byContent, lastFour, statementIdentity, unreadableMark, utcDay } from './names.mjs';
import { Spill } from './spill.mjs';

const validDay = (d) => d instanceof Date && !Number.isNaN(d.getTime());

const exists = (file) =>
  fsp.lstat(file).then(
    () => true,
    () => false,
  );

const MAX_PAGES = 10_000;

// The statement formats of HKEKA (HIEKAS lists those the bank offers).
const PDF = '3';
const FORMAT_NAMES = { 1: 'MT940', 2: 'ISO 8583', 3: 'PDF' };

// Whether the account's statements can be had as PDFs through HKEKA:
// { pdf: true }, or { pdf: false, reason } with one German sentence on why
// they cannot when the bank offers them in some other way (only in another
// format, or only through HKEKP, an order the library does not know), or
// { pdf: false } when it offers none. Parameters that name no format leave
// the choice to the bank's answer: PDF is asked for all the same.
export function statementOffer(config, account) {
  const four = lastFour(account);
  const has = (segId) => config.isAccountTransactionSupported(account.accountNumber, segId);
  const formats = config.getTransactionParameters('HKEKA')?.supportedFormats?.filter(Boolean) ?? [];
  if (has('HKEKA') && (formats.length === 0 || formats.includes(PDF))) return { pdf: true };
  if (has('HKEKP') && config.isTransactionSupported('HKEKP')) {
    return {
      pdf: false,
      reason: `Die Bank gibt die Kontoauszüge (…${four}) als PDF nur über einen Abruf heraus, den dieses Programm nicht kennt (HKEKP).`,
    };
  }
  if (has('HKEKA')) {
    const names = formats.map((f) => FORMAT_NAMES[f] ?? `Format ${f}`).join(', ');
    return { pdf: false, reason: `Die Bank bietet die Kontoauszüge (…${four}) nicht als PDF an, nur als ${names}.` };
  }
  return { pdf: false };
}

// Files the account's new statements into `dir`; resolves false when some
// were left out (each logged).
export async function fileStatements(s, account, dir) {
  const key = account.iban ?? account.accountNumber;
  const four = lastFour(account);
  const params = s.config.getTransactionParameters('HKEKA');
  const receipts = params?.receiptRequired === true && s.config.isTransactionSupported('HKQTG');
  // `filing`: each statement's file syncs to disk while the next page comes
  // (its mark and report follow once it is there); `owed`: the receipts of
  // statements on disk, sent once all pages are in.
  const run = { dir, key, four, receipts, known: new Set(), digests: new Map(), owed: [], filing: new Filing() };
  let offset;
  const seen = new Set();
  let filedNow = 0;
  let allFiled = true;
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const { response } = await s.order(
      'HKEKA',
      () =>
        s.client.getElectronicStatements(account.accountNumber, {
          format: PDF,
          ...(offset !== undefined ? { offset } : {}),
        }),
      (ref, tan) => s.client.getElectronicStatementsWithTan(ref, tan),
    );
    for (const mark of (await s.state.peek()).statements?.[key] ?? []) run.known.add(mark);
    try {
      for (const st of response.statements ?? []) {
        const done = await fileStatement(s, run, st);
        if (done === 'filed') filedNow += 1;
        if (done === 'failed') allFiled = false;
      }
    } catch (err) {
      // What landed before the failure is still marked and reported.
      await run.filing.drain().catch(() => {});
      throw err;
    } finally {
      await s.transport.discardSpills();
    }
    const next = response.nextOffset;
    if (next === undefined || next === '' || seen.has(next)) break;
    seen.add(next);
    offset = next;
  }
  await run.filing.drain();
  if (filedNow === 0) s.log('INFO', `Keine neuen Kontoauszüge (…${four}).`);
  // The bank learns of the statements only once their files and marks are on
  // disk (one ledger write for all); without that it hands them out again,
  // and they are acknowledged then.
  if (run.owed.length > 0 && (await s.state.save())) for (const receipt of run.owed) await sendReceipt(s, receipt);
  return allFiled;
}

// Files one statement of the bank's answer unless it was filed before, and
// owes the bank its receipt where it wants one (also for one filed by an
// earlier run, which the bank sends again until it has its receipt).
// Resolves 'filed', 'known' or 'failed' (logged as an ERROR; never
// acknowledged, so the bank offers it again).
async function fileStatement(s, run, st) {
  const day = [st.date, st.to, st.from].find(validDay);
  if (day === undefined) {
    s.log('ERROR', `Kontoauszug ohne Datum – nicht abgelegt.`);
    return 'failed';
  }
  // The document arrived as a file of its own (transport.mjs); one the
  // answer carried in memory after all is written out the same way.
  let doc = s.transport.claim(st.document) ?? (await Spill.of(run.dir, Buffer.from(st.document ?? [])));
  try {
    if (!doc.isPdf && doc.isWrappedPdf) doc = await doc.unwrapped(run.dir);
  } catch {
    // Not base64 after all: refused below as no PDF.
  }
  let handedOn = false;
  try {
    return await fileDocument(s, run, st, day, doc, () => (handedOn = true));
  } finally {
    // A document on its way to disk is given up by its filing, if it fails.
    if (!handedOn) await doc.discard();
  }
}

async function fileDocument(s, run, st, day, doc, handOn) {
  const { digest } = doc;
  let id = statementIdentity(st, day, run.four, digest);
  // Two statements under one number in one run: the second by its content.
  if ((run.digests.get(id.key) ?? digest) !== digest) id = byContent(utcDay(day), run.four, digest);
  const known = run.known.has(id.key) || (id.older !== undefined && (await exists(path.join(run.dir, id.older))));
  if (!known) {
    if (!doc.isPdf) {
      s.log('ERROR', `Kontoauszug ${id.label}: die Bank liefert kein PDF – nicht abgelegt.`);
      return 'failed';
    }
    handOn();
    run.known.add(id.key);
    run.digests.set(id.key, digest);
    // Marked done, reported and acknowledged only once it is on disk.
    await run.filing.add(
      doc.fileAs(id.name).finally(() => doc.discard()),
      () => {
        s.state.changeInPlace((state) => {
          if (typeof state.statements !== 'object' || state.statements === null) state.statements = {};
          const kept = state.statements[run.key];
          const marks =
            Array.isArray(kept) && !kept.some(unreadableMark)
              ? kept
              : [...(kept ?? [])].filter((k) => !unreadableMark(k));
          marks.push(id.key);
          state.statements[run.key] = marks;
        });
        // A statement's own date is the end of the period it covers.
        s.filed(id.name, { date: utcDay([st.to, st.date, st.from].find(validDay)) });
        s.log('INFO', `Abgelegt: ${id.name}`);
      },
    );
  }
  if (run.receipts && typeof st.receipt === 'string' && st.receipt !== '') run.owed.push(st.receipt);
  return known ? 'known' : 'filed';
}

// Acknowledges a filed statement, in the login's dialog.
async function sendReceipt(s, receipt) {
  await s.runInteraction(s.library.receiptInteraction(receipt));
}
