// Bank accounts against the local bank's profiles of real bank families
// (fints-profiles/): every page of an answer is filed, after an approval
// too; a month is marked done only when the bank answered it whole.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openLedger } from '../../src/engine/ledger.mjs';
import { keyOfConfig } from './config-crypt.mjs';
import { ending, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { addBank, approver, fakeFor, IBAN, lastMonths, listing, ofAccount, PIN, STATEMENTS } from './fints-helpers.mjs';
import { atruviaSecureGo } from './fints-profiles/atruvia-securego.mjs';
import { directBankMt940 } from './fints-profiles/direct-mt940.mjs';
import {
  mt940Statement,
  statementsInMt940Only,
  statementsThroughHkekp,
} from './fints-profiles/statements-elsewhere.mjs';
import { STATEMENTS_WITHOUT_NUMBERS, unnumberedStatements } from './fints-profiles/statements-unnumbered.mjs';
import { record } from './fints-record.mjs';

// Four transactions in each of the last twelve completed months.
function fourAMonth() {
  return lastMonths(12).flatMap((m, i) =>
    [3, 9, 17, 26].map((day, k) => ({
      date: `${m}-${String(day).padStart(2, '0')}`,
      amount: k % 2 === 0 ? 1000 + i : -(10 + k),
      name: `Partner ${i}-${k}`,
      purpose: `Buchung ${m} ${k}`,
    })),
  );
}

const csvRows = (dir, name) => fs.readFileSync(path.join(dir, name), 'utf8').trim().split('\r\n').slice(1);

test('MT940 with an approval on the order and pages: every page after the TAN is filed, 48 at the bank are 48 on disk', async (t) => {
  const txs = fourAMonth();
  const users = {
    kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, transactions: txs }] },
  };
  const fake = await fakeFor(t, { ...directBankMt940, users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'direkt', { source: 'ing' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'direkt' });
  const months = lastMonths(12);
  assert.deepEqual(
    listing(dir),
    months.map((m) => `${m}_Umsaetze_7890.csv`),
    ofAccount(c, 'direkt').join('\n'),
  );
  for (const m of months) assert.equal(csvRows(dir, `${m}_Umsaetze_7890.csv`).length, 4, m);
  const seen = record(fake, { users, dir, seen: user.seen });
  t.diagnostic(`direct bank, MT940: ${JSON.stringify(seen)}`);
  assert.equal(seen.transactionsOnDisk, 48);
  // The login and the order: two TANs; five pages of ten, in one dialog.
  assert.deepEqual(
    user.seen.map((s) => s.kind),
    ['tan', 'tan'],
  );
  assert.equal(seen.orders.HKKAZ, 5);
  assert.deepEqual(ending(c.events('account-done').at(-1).payload), { id: 'direkt', outcome: 'ok', filed: 12 });
  assert.equal(new Set(fake.requests.filter((r) => r.segments.includes('HKKAZ')).map((r) => r.dialogId)).size, 1);
  assert.deepEqual(fake.openDialogs(), []);
  assert.deepEqual(fake.errors ?? [], []);
});

test('statements asked with an approval for the order itself: after the TAN every statement the bank announces (3040) is filed', async (t) => {
  const users = {
    kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
  };
  const fake = await fakeFor(t, { profile: 'statements', scaOrders: ['HKEKA'], users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(
    listing(dir),
    STATEMENTS.map((st) => `${st.date}_Kontoauszug_${st.year}-00${st.number}_7890.pdf`),
    ofAccount(c, 'giro').join('\n'),
  );
  assert.deepEqual(
    user.seen.map((s) => s.text),
    ['Bitte geben Sie die TAN ein. <b>Auftrag</b> HKIDN', 'Bitte geben Sie die TAN ein. <b>Auftrag</b> HKEKA'],
  );
  const seen = record(fake, { users, dir, seen: user.seen });
  t.diagnostic(`statements with an approval on the order: ${JSON.stringify(seen)}`);
  assert.deepEqual(fake.openDialogs(), []);
});

test('an answer whose further pages cannot be had files no month and marks none done; the next run asks again', async (t) => {
  const txs = fourAMonth();
  const users = {
    kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, transactions: txs }] },
  };
  // This bank wants a new approval for every further page: the run cannot
  // give it within the order, so the answer stays incomplete.
  const fake = await fakeFor(t, { ...directBankMt940, scaContinuations: true, users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'direkt', { source: 'ing' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'direkt' });
  assert.deepEqual(listing(dir), []);
  assert.deepEqual(
    ofAccount(c, 'direkt').filter((l) => l.startsWith('ERROR')),
    ['ERROR [direkt] Die Bank hat die Umsätze nur teilweise geliefert – keine Monatsdatei abgelegt (…7890).'],
  );
  assert.deepEqual(ending(c.events('account-done').at(-1).payload), {
    id: 'direkt',
    outcome: 'error',
    reason: 'Die Bank hat die Umsätze nur teilweise geliefert.',
    filed: 0,
  });
  // Nothing was marked done: the next run asks for the same twelve months.
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'direkt' });
  assert.ok(fake.requests.slice(before).some((r) => r.segments.includes('HKKAZ')));
  assert.deepEqual(listing(dir), []);
  assert.deepEqual(fake.openDialogs(), []);
});

test('an MT940 answer the parser cannot read files no month and marks none done, with nothing on standard error', async (t) => {
  const account = { number: '1234567890', iban: IBAN, transactions: fourAMonth(), brokenMt940: true };
  const fake = await fakeFor(t, {
    profile: 'mt940',
    users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [account] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'vw', { source: 'vw-bank' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'vw' });
  assert.deepEqual(
    ofAccount(c, 'vw').filter((l) => l.startsWith('ERROR')),
    ['ERROR [vw] Die Umsätze der Bank sind nicht lesbar – keine Monatsdatei abgelegt (…7890).'],
  );
  assert.deepEqual(listing(dir), []);
  assert.equal(c.stderr, '');
  // Once the bank answers readably, all twelve months are still due.
  account.brokenMt940 = false;
  await c.call('runAccount', { id: 'vw' });
  assert.equal(listing(dir).length, 12);
});

test('statements the bank offers only as MT940 or only through HKEKP are never asked for: the month files stand in, and the log says why once', async (t) => {
  const cases = [
    {
      profile: statementsInMt940Only,
      source: 'dkb',
      why: 'INFO [giro] Die Bank bietet die Kontoauszüge (…7890) nicht als PDF an, nur als MT940. Stattdessen werden Monatsdateien der Umsätze abgelegt.',
    },
    {
      profile: statementsThroughHkekp,
      source: 'ing',
      why: 'INFO [giro] Die Bank gibt die Kontoauszüge (…7890) als PDF nur über einen Abruf heraus, den dieses Programm nicht kennt (HKEKP). Stattdessen werden Monatsdateien der Umsätze abgelegt.',
    },
    {
      // Without transactions to fall back on, nothing can be filed: an ERROR.
      profile: { ...statementsInMt940Only, extraOrders: [] },
      source: 'dkb',
      why: 'ERROR [giro] Die Bank bietet die Kontoauszüge (…7890) nicht als PDF an, nur als MT940. Umsätze bietet sie für das Konto nicht an – nichts abgelegt.',
    },
  ];
  for (const { profile, source, why } of cases) {
    const months = profile.extraOrders.length > 0;
    const statements = [1, 2, 3].map((n) => ({
      year: 2024,
      number: n,
      date: `2024-0${n}-28`,
      pdf: mt940Statement(n),
    }));
    const txs = fourAMonth();
    const account = { number: '1234567890', iban: IBAN, statements, transactions: txs };
    const users = { kunde1: { pin: PIN, tan: 'decoupled', accounts: [account] } };
    const fake = await fakeFor(t, { ...profile, users });
    const dirs = tempDirs(t);
    const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
    const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { source }));
    const user = approver(c, fake);
    t.after(user.stop);

    await c.call('runAccount', { id: 'giro' });
    // Nothing left out where the month files stand in; else the account failed.
    assert.equal(c.events('account-done').at(-1).payload.outcome, months ? 'ok' : 'error');
    const seen = record(fake, { users, dir, seen: user.seen });
    t.diagnostic(
      `statements in MT940, besides ${profile.extraOrders.join('+') || 'nothing'}, first run: ${JSON.stringify(seen)}`,
    );
    assert.equal(seen.transactionsOnDisk, months ? 48 : 0);
    await c.call('runAccount', { id: 'giro' });
    const lines = ofAccount(c, 'giro');
    assert.deepEqual(listing(dir), months ? lastMonths(12).map((m) => `${m}_Umsaetze_7890.csv`) : [], lines.join('\n'));
    // No statement was fetched in a form not taken: all three are still at the bank.
    assert.equal(
      fake.requests.some((r) => r.segments.includes('HKEKA')),
      false,
    );
    assert.equal(fake.delivered.size, 0);
    assert.deepEqual(
      lines.filter((l) => l.startsWith('ERROR') && l !== why),
      [],
    );
    // Said once a run.
    assert.equal(lines.filter((l) => l === why).length, 2, lines.join('\n'));
  }
});

test('statements without a usable number each get a name of their own, stable across runs; old unreadable marks are dropped', async (t) => {
  const users = {
    kunde1: {
      pin: PIN,
      tan: 'decoupled',
      accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS_WITHOUT_NUMBERS }],
    },
  };
  const fake = await fakeFor(t, { ...unnumberedStatements, users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);
  // An earlier version kept a mark no statement has.
  const ledger = await openLedger(dirs.configDir, keyOfConfig(path.join(dirs.configDir, 'config.enc'), PASSWORD));
  await ledger.update('giro', () => ({ fints: { statements: { [IBAN]: ['NaN-NaN'] } } }));

  await c.call('runAccount', { id: 'giro' });
  const names = listing(dir);
  const hashed = /^\d{4}-\d{2}-\d{2}_Kontoauszug_[0-9a-f]{12}_7890\.pdf$/;
  assert.equal(names.length, 4, ofAccount(c, 'giro').join('\n'));
  assert.equal(names[0], '2024-01-31_Kontoauszug_2024-001_7890.pdf');
  assert.ok(
    names.slice(1, 3).every((n) => n.startsWith('2024-02-29_') && hashed.test(n)),
    names.join('\n'),
  );
  assert.ok(names[3].startsWith('2024-03-28_') && hashed.test(names[3]), names[3]);
  for (const st of STATEMENTS_WITHOUT_NUMBERS) {
    assert.ok(
      names.some((n) => fs.readFileSync(path.join(dir, n)).equals(st.pdf)),
      `${st.id ?? st.number} filed`,
    );
  }
  assert.deepEqual(
    ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')),
    [],
  );
  const marks = (await ledger.get('giro')).fints.statements[IBAN];
  assert.equal(marks.length, 4);
  assert.equal(
    marks.some((m) => m.includes('NaN')),
    false,
  );
  assert.equal(fake.acked.size, 4);
  t.diagnostic(
    `statements without numbers, first run: ${JSON.stringify(record(fake, { users, dir, seen: user.seen }))}`,
  );

  // The bank loses its receipts and sends all four again: each is known by
  // the same name, none filed twice, each acknowledged again.
  fake.acked.clear();
  fake.receiptsSent.length = 0;
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(listing(dir), names);
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Keine neuen Kontoauszüge (…7890).'));
  assert.equal(fake.acked.size, 4);
  assert.deepEqual(fake.openDialogs(), []);
  assert.deepEqual(fake.errors ?? [], []);
});

test('a bank that wants a receipt for each statement: all acknowledged in one dialog once on disk, never one not filed; one whose receipt failed is acknowledged the next run, not filed twice', async (t) => {
  const notPdf = { year: 2024, number: 4, date: '2024-04-30', pdf: Buffer.from('<html>kein PDF</html>') };
  const statements = [...STATEMENTS, notPdf];
  const users = {
    kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements }] },
  };
  const fake = await fakeFor(t, { ...atruviaSecureGo, users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'vr'));
  const user = approver(c, fake);
  t.after(user.stop);
  const file = (st) => `${st.date}_Kontoauszug_${st.year}-${String(st.number).padStart(3, '0')}_7890.pdf`;
  // Each receipt the bank takes: was its statement on disk by then?
  const onDisk = [];
  fake.onReceipt = ({ id }) =>
    onDisk.push([id, fs.existsSync(path.join(dir, file(statements.find((st) => `${st.year}-${st.number}` === id))))]);
  // The receipt of the second statement is refused once.
  fake.refuseReceiptOnce.add('2024-2');

  await c.call('runAccount', { id: 'vr' });
  // Every statement is filed before the bank hears of any; the refused
  // receipt ends the dialog of receipts.
  assert.deepEqual(listing(dir), STATEMENTS.map(file));
  const errors = ofAccount(c, 'vr').filter((l) => l.startsWith('ERROR'));
  assert.equal(errors.length, 2, errors.join('\n'));
  assert.equal(errors[0], 'ERROR [vr] Kontoauszug 2024-004: die Bank liefert kein PDF – nicht abgelegt.');
  assert.match(errors[1], /^ERROR \[vr\] Die Bank meldet 9\d{3}: /);
  const receiptDialogs = new Set(fake.requests.filter((r) => r.segments.includes('HKQTG')).map((r) => r.dialogId));
  assert.equal(receiptDialogs.size, 1);
  assert.deepEqual(fake.receiptsSent, ['2024-1']);

  // The bank hands out the unacknowledged statement again: acknowledged, not
  // filed twice; the one that is no PDF is refused and never acknowledged.
  await c.call('runAccount', { id: 'vr' });
  await c.call('runAccount', { id: 'vr' });
  assert.deepEqual(listing(dir), STATEMENTS.map(file));
  assert.deepEqual(fake.receiptsSent, ['2024-1', '2024-2', '2024-3']);
  assert.deepEqual(onDisk, [
    ['2024-1', true],
    ['2024-2', true],
    ['2024-3', true],
  ]);
  const lines = ofAccount(c, 'vr');
  assert.equal(lines.filter((l) => l.startsWith('INFO [vr] Abgelegt: ')).length, 3);
  assert.equal(
    lines.filter((l) => l === 'ERROR [vr] Kontoauszug 2024-004: die Bank liefert kein PDF – nicht abgelegt.').length,
    3,
  );
  const seen = record(fake, { users, dir, seen: user.seen });
  t.diagnostic(`Atruvia, SecureGo plus with receipts, three runs: ${JSON.stringify(seen)}`);
  assert.equal(seen.approvals, 1);
  assert.deepEqual(fake.openDialogs(), []);
  assert.deepEqual(fake.errors ?? [], []);
});

test("the bank's text in a month file never reads as a formula, its currency neither", async (t) => {
  const [m] = lastMonths(1);
  const txs = [{ date: `${m}-05`, amount: -12.5, name: '@SUMME(A1)', purpose: '+1+2' }];
  const users = {
    kunde1: {
      pin: PIN,
      tan: 'decoupled',
      accounts: [{ number: '1234567890', iban: IBAN, transactions: txs, currency: '=1+2' }],
    },
  };
  const fake = await fakeFor(t, { profile: 'camt', users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { source: 'ing' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  const day = `05.${m.slice(5, 7)}.${m.slice(0, 4)}`;
  assert.deepEqual(csvRows(dir, `${m}_Umsaetze_7890.csv`), [`${day};${day};'@SUMME(A1);'+1+2;-12,50;'=1+2`]);
});

test('two engines fetching the same bank account into one folder at once write under temporary names of their own; both finish, each statement lands once and whole', async (t) => {
  // Statements too large to be held in memory go to their files as they
  // arrive, so both engines' temporary files are there at once.
  const large = STATEMENTS.map((st) => ({
    ...st,
    pdf: Buffer.concat([st.pdf, Buffer.alloc(1_200_000, 'y'), Buffer.from('\n%%EOF\n')]),
  }));
  const account = { number: '1234567890', iban: IBAN, statements: large.slice(0, 1) };
  const users = { kunde1: { pin: PIN, tan: 'decoupled', accounts: [account] } };
  const fake = await fakeFor(t, { ...atruviaSecureGo, slowStatementsMs: 60, users });
  const dirs = tempDirs(t);
  const env = { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' };
  const a = await startUnlocked(t, dirs, { env });
  const dir = path.join(dirs.docsDir, await addBank(a, 'vr'));
  // Runs of one configuration take turns (its run lock): the second engine
  // has a configuration of its own that files into the same folder.
  const b = await startUnlocked(t, { ...tempDirs(t), docsDir: dirs.docsDir }, { env });
  await addBank(b, 'vr');
  // A first run of each learns the bank and is approved; the two then need no approval.
  for (const c of [a, b]) {
    const user = approver(c, fake);
    t.after(user.stop);
    await c.call('runAccount', { id: 'vr' });
  }
  account.statements = [...large];
  fake.gatherStatements = 2;

  // Every temporary file seen in the folder while both run.
  const temporaries = new Set();
  let together = 0;
  const watch = setInterval(() => {
    const now = fs.readdirSync(dir).filter((n) => n.startsWith('.') && n.endsWith('.part'));
    now.forEach((n) => temporaries.add(n));
    together = Math.max(together, now.length);
  }, 5);
  t.after(() => clearInterval(watch));
  await Promise.all([a.call('runAccount', { id: 'vr' }), b.call('runAccount', { id: 'vr' })]);
  clearInterval(watch);

  for (const c of [a, b]) {
    assert.deepEqual(
      ofAccount(c, 'vr').filter((l) => l.startsWith('ERROR')),
      [],
    );
  }
  assert.ok(together >= 2, `the two downloads overlapped (${[...temporaries].join(', ')})`);
  const writers = new Set([...temporaries].map((n) => n.split('.').at(-3)));
  assert.deepEqual(writers, new Set([String(a.child.pid), String(b.child.pid)]));
  const names = large.map((st) => `${st.date}_Kontoauszug_${st.year}-${String(st.number).padStart(3, '0')}_7890.pdf`);
  assert.deepEqual(listing(dir), names);
  for (const [i, st] of large.entries()) assert.ok(fs.readFileSync(path.join(dir, names[i])).equals(st.pdf));
  assert.deepEqual(fake.errors ?? [], []);
});

test('a statement whose answer breaks off leaves no file and no temporary file, is not acknowledged, and comes whole the next run', async (t) => {
  const users = {
    kunde1: {
      pin: PIN,
      tan: 'decoupled',
      accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }],
    },
  };
  const fake = await fakeFor(t, { ...atruviaSecureGo, users });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'vr'));
  const user = approver(c, fake);
  t.after(user.stop);
  fake.cutNextStatement = true;

  await c.call('runAccount', { id: 'vr' });
  assert.deepEqual(fs.readdirSync(dir), []);
  const errors = ofAccount(c, 'vr').filter((l) => l.startsWith('ERROR'));
  assert.equal(errors.length, 1);
  assert.match(errors[0], /^ERROR \[vr\] Die Bank ist nicht erreichbar: Verbindung abgebrochen/);
  assert.equal(fake.acked.size, 0);

  await c.call('runAccount', { id: 'vr' });
  assert.deepEqual(fs.readdirSync(dir), ['2024-01-31_Kontoauszug_2024-001_7890.pdf']);
  assert.ok(fs.readFileSync(path.join(dir, '2024-01-31_Kontoauszug_2024-001_7890.pdf')).equals(STATEMENTS[0].pdf));
  assert.equal(fake.acked.size, 1);
});
