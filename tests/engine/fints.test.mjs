// Bank accounts fetch over FinTS from a local bank (fints-fake.mjs):
// statements and month files land once and whole, and the approval step
// travels as "challenge" events and answers.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import {
  addBank,
  approver,
  assertNoSecrets,
  expectedCsv,
  fakeFor,
  IBAN,
  lastMonths,
  listing,
  ofAccount,
  PIN,
  STATEMENTS,
  transactions,
} from './fints-helpers.mjs';
import { statementPdf } from './fints-fake.mjs';

test('statements after an app approval: each filed once with its bytes; a second run within the approval period files none and asks nothing', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  const names = STATEMENTS.map((s) => `${s.date}_Kontoauszug_${s.year}-${String(s.number).padStart(3, '0')}_7890.pdf`);
  assert.deepEqual(listing(dir), names, ofAccount(c, 'giro').join('\n'));
  for (const [i, s] of STATEMENTS.entries()) assert.deepEqual(fs.readFileSync(path.join(dir, names[i])), s.pdf);
  // One approval for the login, announced and withdrawn.
  assert.equal(user.seen.length, 1);
  assert.equal(user.seen[0].kind, 'decoupled');
  assert.equal(user.seen[0].account, 'giro');
  assert.equal(user.seen[0].label, 'Konto giro');
  assert.equal(user.seen[0].text, 'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App.');
  assert.deepEqual(
    c.events('challenge-done').map((e) => e.payload.id),
    [user.seen[0].id],
  );
  // Every statement was acknowledged only after it was on disk, and every dialog ended.
  assert.equal(fake.acked.size, STATEMENTS.length);
  assert.deepEqual(fake.openDialogs(), []);
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Fertig.'));
  assert.equal(ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')).length, 0);

  // The second run in a new engine (as after a restart) uses what was kept.
  c.child.kill();
  const c2 = await EngineClient.start(dirs, { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' });
  t.after(() => c2.child.kill());
  await c2.call('unlock', { password: PASSWORD });
  const user2 = approver(c2, fake);
  t.after(user2.stop);
  const before = fake.requests.length;
  await c2.call('runAccount', { id: 'giro' });
  assert.equal(user2.seen.length, 0, 'the second run asked for no approval');
  assert.deepEqual(listing(dir), names);
  // Nothing synchronised again: the kept system id and parameters were used.
  assert.equal(
    fake.requests.slice(before).some((r) => r.segments.includes('HKSYN')),
    false,
  );
  assert.deepEqual(fake.openDialogs(), []);
  assertNoSecrets(c, dirs.base, [PIN]);
  assertNoSecrets(c2, dirs.base, [PIN]);
  assert.deepEqual(fake.errors ?? [], []);
});

test('month files by camt after a typed TAN: twelve completed months, each complete although the answer to the TAN held only the first page', async (t) => {
  const txs = transactions();
  const fake = await fakeFor(t, {
    profile: 'camt',
    pageSize: 5,
    scaForTransactions: true,
    users: { kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, transactions: txs }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { source: 'ing' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  const months = lastMonths(12);
  assert.deepEqual(
    listing(dir),
    months.map((m) => `${m}_Umsaetze_7890.csv`),
    ofAccount(c, 'giro').join('\n'),
  );
  for (const m of months) {
    const text = fs.readFileSync(path.join(dir, `${m}_Umsaetze_7890.csv`), 'utf8');
    assert.equal(text, expectedCsv(txs.filter((x) => x.date.startsWith(m))), m);
  }
  // Two TANs: the login and the transactions order; both typed, never shown.
  assert.deepEqual(
    user.seen.map((s) => s.kind),
    ['tan', 'tan'],
  );
  assert.equal(user.seen[0].text, 'Bitte geben Sie die TAN ein. <b>Auftrag</b> HKIDN');
  assert.deepEqual(fake.openDialogs(), []);

  // A second run finds every completed month filed and asks the bank nothing about transactions.
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.equal(
    fake.requests.slice(before).some((r) => r.segments.includes('HKCAZ')),
    false,
  );
  assert.equal(user.seen.length, 2);
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Keine neuen Monate (…7890).'));
  assert.equal(fake.issuedTans.length, 2);
  assertNoSecrets(c, dirs.base, [PIN, ...fake.issuedTans]);
  assert.deepEqual(fake.errors ?? [], []);
});

test("month files by MT940 after a photoTAN: the challenge carries the bank's image as a PNG data URL", async (t) => {
  const txs = transactions();
  const fake = await fakeFor(t, {
    profile: 'mt940',
    users: { kunde1: { pin: PIN, tan: 'photo', accounts: [{ number: '1234567890', iban: IBAN, transactions: txs }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'vw', { source: 'vw-bank' }));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'vw' });
  assert.equal(user.seen.length, 1);
  assert.equal(user.seen[0].kind, 'photo');
  assert.match(user.seen[0].image, /^data:image\/png;base64,iVBORw0KGgo/);
  const months = lastMonths(12);
  assert.deepEqual(
    listing(dir),
    months.map((m) => `${m}_Umsaetze_7890.csv`),
    ofAccount(c, 'vw').join('\n'),
  );
  for (const m of months) {
    const rows = fs
      .readFileSync(path.join(dir, `${m}_Umsaetze_7890.csv`), 'utf8')
      .trim()
      .split('\r\n');
    const want = txs.filter((x) => x.date.startsWith(m));
    assert.equal(rows.length, 1 + want.length, m);
    assert.deepEqual(
      rows.slice(1).map((r) => r.split(';')[0]),
      want.map((x) => `${x.date.slice(8, 10)}.${x.date.slice(5, 7)}.${x.date.slice(0, 4)}`),
    );
  }
  assertNoSecrets(c, dirs.base, [PIN, ...fake.issuedTans]);
});

test('a run writes the run ledger once per account, not per statement', async (t) => {
  const many = Array.from({ length: 12 }, (_, i) => ({
    year: 2025,
    number: i + 1,
    date: `2025-${String(i + 1).padStart(2, '0')}-28`,
    pdf: statementPdf(`2025-${i + 1}`),
  }));
  const fake = await fakeFor(t, {
    receipts: false,
    users: {
      kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: many }] },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  await addBank(c, 'zweites', { folder: 'Bank/zweites' });
  await c.call('addAccount', { account: { id: 'sim', label: 'Simuliert', source: 'gothaer', credentials: {} } });
  const user = approver(c, fake);
  t.after(user.stop);
  // Each write puts a new ledger.enc in place.
  let writes = 0;
  const watcher = fs.watch(dirs.configDir, (kind, name) => {
    if (name === 'ledger.enc') writes += 1;
  });
  t.after(() => watcher.close());

  await c.call('runAll', {});
  await new Promise((resolve) => setTimeout(resolve, 200));
  assert.equal(listing(dir).length, many.length, ofAccount(c, 'giro').join('\n'));
  assert.equal(writes, 3, 'one write for each of the three accounts');
  // The logins' messages travelled over kept connections (a connection left
  // unused for a while, as during an approval, is closed and opened anew),
  // all closed at the run's end.
  assert.ok(fake.connections().opened <= 2, `${fake.connections().opened} connections`);
  assert.ok(fake.requests.length > 10);
  for (let i = 0; i < 100 && fake.connections().open > 0; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(fake.connections().open, 0);
  // What the bank accounts kept is there for the next run: it files nothing again.
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.equal(listing(dir).length, many.length);
  assert.equal(
    fake.requests.slice(before).some((r) => r.segments.includes('HKSYN')),
    false,
    'no new synchronisation',
  );
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Keine neuen Kontoauszüge (…7890).'));
});
