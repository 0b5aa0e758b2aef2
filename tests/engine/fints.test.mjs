// Bank accounts fetch over FinTS from a local bank (fints-fake.mjs): the
// approval step travels as "challenge" events and answers, statements and
// month files land once and whole, a refused PIN is never sent again, and no
// PIN or TAN shows anywhere but in the request that carries it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { startFintsFake, statementPdf } from './fints-fake.mjs';

const PIN = 'Pin-48213';
const IBAN = 'DE02120300001234567890';

const STATEMENTS = [
  { year: 2024, number: 1, date: '2024-01-31', pdf: statementPdf('2024-1') },
  { year: 2024, number: 2, date: '2024-02-29', pdf: statementPdf('2024-2') },
  { year: 2024, number: 3, date: '2024-03-28', pdf: statementPdf('2024-3') },
];

const pad = (n) => String(n).padStart(2, '0');
// The last `n` completed months as YYYY-MM, oldest first.
function lastMonths(n, now = new Date()) {
  const out = [];
  for (let back = n; back >= 1; back -= 1) {
    const d = new Date(now.getFullYear(), now.getMonth() - back, 1);
    out.push(`${d.getFullYear()}-${pad(d.getMonth() + 1)}`);
  }
  return out;
}

// Two transactions in each of the last twelve completed months, one in the
// current month (never filed) and one 14 months back (out of range).
function transactions() {
  const list = [];
  for (const [i, m] of lastMonths(12).entries()) {
    list.push({ date: `${m}-03`, amount: 1500 + i, name: 'Arbeitgeber GmbH', purpose: `Gehalt ${m}` });
    list.push({ date: `${m}-17`, amount: -(20 + i / 4), name: 'Stadtwerke; "Strom"', purpose: `=Abschlag ${m}` });
  }
  const now = new Date();
  list.push({ date: `${now.getFullYear()}-${pad(now.getMonth() + 1)}-01`, amount: -1, name: 'Heute', purpose: 'laufender Monat' });
  const old = new Date(now.getFullYear(), now.getMonth() - 14, 5);
  list.push({ date: `${old.getFullYear()}-${pad(old.getMonth() + 1)}-05`, amount: -2, name: 'Alt', purpose: 'zu alt' });
  return list;
}

async function fakeFor(t, options) {
  const fake = await startFintsFake(options);
  t.after(() => fake.close());
  return fake;
}

const logs = (c) => c.events('log').map((e) => `${e.payload.level} ${e.payload.message}`);
const ofAccount = (c, id) => logs(c).filter((l) => l.includes(`[${id}] `));
const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

// Answers every challenge as a user would: approves in the bank's app, or
// types the TAN the bank sent. Returns the challenges seen.
function approver(c, fake, { tan } = {}) {
  const seen = [];
  const timer = setInterval(() => {
    for (const e of c.events('challenge')) {
      if (seen.some((s) => s.id === e.payload.id)) continue;
      seen.push(e.payload);
      if (e.payload.kind === 'decoupled') setTimeout(() => fake.waitingApprovals().forEach((r) => fake.approve(r)), 300);
      else c.request('answerChallenge', { id: e.payload.id, tan: tan ?? fake.lastTan });
    }
  }, 20);
  return { seen, stop: () => clearInterval(timer) };
}

async function addBank(c, id, { source = 'dkb', username = 'kunde1', pin = PIN, folder = `Bank/${id}` } = {}) {
  await c.call('addAccount', { account: { id, label: `Konto ${id}`, source, folder, credentials: { username, password: pin } } });
  return folder;
}

// No PIN or TAN in any output line but the challenge's own, on standard
// error or in any file below `root`.
function assertNoSecrets(c, root, secrets) {
  const lines = c.raw.filter((l) => !l.includes('"event":"challenge"'));
  const files = [];
  const walk = (d) => {
    for (const e of fs.readdirSync(d, { withFileTypes: true })) {
      if (e.isDirectory()) walk(path.join(d, e.name));
      else files.push(fs.readFileSync(path.join(d, e.name), 'latin1'));
    }
  };
  if (fs.existsSync(root)) walk(root);
  for (const s of secrets) {
    assert.equal(lines.join('\n').includes(s), false, 'a secret reached an output line');
    assert.equal(c.stderr.includes(s), false, 'a secret reached standard error');
    assert.equal(files.some((f) => f.includes(s)), false, 'a secret reached a file');
  }
}

test('statements after an app approval: each filed once with its bytes; a second run within the approval period files none and asks nothing', async (t) => {
  const fake = await fakeFor(t, {
    users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  const names = STATEMENTS.map((s) => `${s.date}_Kontoauszug_${s.year}-${s.number}_7890.pdf`);
  assert.deepEqual(listing(dir), names, ofAccount(c, 'giro').join('\n'));
  for (const [i, s] of STATEMENTS.entries()) assert.deepEqual(fs.readFileSync(path.join(dir, names[i])), s.pdf);
  // One approval for the login, announced and withdrawn.
  assert.equal(user.seen.length, 1);
  assert.equal(user.seen[0].kind, 'decoupled');
  assert.equal(user.seen[0].account, 'giro');
  assert.equal(user.seen[0].text, 'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App.');
  assert.deepEqual(c.events('challenge-done').map((e) => e.payload.id), [user.seen[0].id]);
  // Every statement was acknowledged only after it was on disk, and every dialog ended.
  assert.equal(fake.acked.size, STATEMENTS.length);
  assert.deepEqual(fake.openDialogs(), []);
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Fertig.'));
  assert.equal(ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')).length, 0);

  const before = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.equal(user.seen.length, 1, 'the second run asked for no approval');
  assert.deepEqual(listing(dir), names);
  // Nothing synchronised again: the kept system id and parameters were used.
  assert.equal(fake.requests.slice(before).some((r) => r.segments.includes('HKSYN')), false);
  assert.deepEqual(fake.openDialogs(), []);
  assertNoSecrets(c, dirs.base, [PIN]);
  assert.deepEqual(fake.errors ?? [], []);
});

// The CSV a month's transactions should give.
function expectedCsv(list) {
  const day = (s) => `${s.slice(8, 10)}.${s.slice(5, 7)}.${s.slice(0, 4)}`;
  const field = (s, text) => {
    let v = String(s);
    if (text && /^[=+\-@]/.test(v)) v = `'${v}`;
    return /[;"\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
  };
  const rows = [...list]
    .sort((a, b) => (a.date < b.date ? -1 : 1))
    .map((t) => [day(t.date), day(t.date), field(t.name, true), field(t.purpose, true), t.amount.toFixed(2).replace('.', ','), 'EUR'].join(';'));
  return ['Buchungstag;Wertstellung;Name;Verwendungszweck;Betrag;Währung', ...rows].join('\r\n') + '\r\n';
}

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
  assert.deepEqual(listing(dir), months.map((m) => `${m}_Umsaetze_7890.csv`), ofAccount(c, 'giro').join('\n'));
  for (const m of months) {
    const text = fs.readFileSync(path.join(dir, `${m}_Umsaetze_7890.csv`), 'utf8');
    assert.equal(text, expectedCsv(txs.filter((x) => x.date.startsWith(m))), m);
  }
  // Two TANs: the login and the transactions order; both typed, never shown.
  assert.deepEqual(user.seen.map((s) => s.kind), ['tan', 'tan']);
  assert.equal(user.seen[0].text, 'Bitte geben Sie die TAN ein. <b>Auftrag</b> HKIDN');
  assert.deepEqual(fake.openDialogs(), []);

  // A second run finds every completed month filed and asks the bank nothing about transactions.
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.equal(fake.requests.slice(before).some((r) => r.segments.includes('HKCAZ')), false);
  assert.equal(user.seen.length, 2);
  assert.ok(ofAccount(c, 'giro').includes('INFO [giro] Keine neuen Monate (…7890).'));
  assertNoSecrets(c, dirs.base, [PIN, ...[...fake.tanSends.keys()]]);
  assert.deepEqual(fake.errors ?? [], []);
});

test('month files by MT940 after a photoTAN: the challenge carries the bank\'s image as a PNG data URL', async (t) => {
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
  assert.deepEqual(listing(dir), months.map((m) => `${m}_Umsaetze_7890.csv`), ofAccount(c, 'vw').join('\n'));
  for (const m of months) {
    const rows = fs.readFileSync(path.join(dir, `${m}_Umsaetze_7890.csv`), 'utf8').trim().split('\r\n');
    const want = txs.filter((x) => x.date.startsWith(m));
    assert.equal(rows.length, 1 + want.length, m);
    assert.deepEqual(rows.slice(1).map((r) => r.split(';')[0]), want.map((x) => `${x.date.slice(8, 10)}.${x.date.slice(5, 7)}.${x.date.slice(0, 4)}`));
  }
  assertNoSecrets(c, dirs.base, [PIN]);
});

test('a refused PIN is sent once: the run stops the account with the set line, later runs skip it without contacting the bank, new credentials lift the stop', async (t) => {
  const fake = await fakeFor(t, {
    users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const wrong = 'Falsch-7731';
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { pin: wrong }));
  await addBank(c, 'other', { source: 'gothaer', folder: 'Other' });
  const user = approver(c, fake);
  t.after(user.stop);
  const line = 'ERROR [giro] Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen. Weitere Abrufe dieses Kontos sind angehalten.';

  await c.call('runAll', {});
  assert.deepEqual(ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')), [line]);
  assert.equal(fake.timesPinSent(wrong), 1);
  // The next account still ran.
  assert.ok(ofAccount(c, 'other').includes('INFO [other] Fertig.'));

  const mark = c.lines.length;
  await c.call('runAccount', { id: 'giro' });
  await c.call('runAll', {});
  assert.equal(fake.timesPinSent(wrong), 1, 'the refused PIN was sent again');
  const later = c.lines.slice(mark).filter((m) => m.event === 'log' && m.payload.message.startsWith('[giro] ')).map((m) => `${m.payload.level} ${m.payload.message}`);
  assert.deepEqual(later.filter((l) => l.startsWith('ERROR')), [line, line]);
  assert.deepEqual(listing(dir), []);

  // Set anew (here: the right PIN), the account runs again.
  await c.call('setCredentials', { id: 'giro', credentials: { username: 'kunde1', password: PIN } });
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(listing(dir), [`${STATEMENTS[0].date}_Kontoauszug_2024-1_7890.pdf`]);
  assert.equal(fake.timesPinSent(wrong), 1);
  assertNoSecrets(c, dirs.base, [wrong, PIN]);
});

test('faults end one account each with one ERROR line, every dialog the bank left open is ended, and the next account runs', async (t) => {
  const account = (statements = STATEMENTS.slice(0, 1)) => [{ number: '1234567890', iban: IBAN, statements }];
  const fake = await fakeFor(t, {
    users: {
      ok: { pin: PIN, tan: 'decoupled', accounts: account() },
      wrongtan: { pin: PIN, tan: 'tan', accounts: account() },
      never: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'never' },
      aborted: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'abort' },
      broken: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'http500' },
      html: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'notfints' },
      notpdf: { pin: PIN, tan: 'decoupled', accounts: account([{ year: 2024, number: 9, date: '2024-09-30', pdf: Buffer.from('<html>kein PDF</html>') }]) },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '2500' } });
  const cases = [
    ['wrongtan', /^ERROR \[wrongtan\] Die Bank meldet 9941: TAN ungültig\.$/],
    ['never', /^ERROR \[never\] Freigabe nicht erteilt – Zeit abgelaufen\.$/],
    ['aborted', /^ERROR \[aborted\] Die Bank meldet 9800: Dialog abgebrochen - bitte später erneut versuchen\.$/],
    ['broken', /^ERROR \[broken\] Die Bank antwortet mit HTTP 500\.$/],
    ['html', /^ERROR \[html\] Die Antwort der Bank ist keine FinTS-Nachricht \(HTTP 200\)\.$/],
    ['notpdf', /^ERROR \[notpdf\] Kontoauszug 2024-9: die Bank liefert kein PDF – nicht abgelegt\.$/],
  ];
  for (const [id] of cases) await addBank(c, id, { username: id });
  await addBank(c, 'good', { username: 'ok' });
  // Approvals are given except for "never"; the TAN typed for "wrongtan" is wrong.
  const user = approver(c, fake, { tan: '000000' });
  t.after(user.stop);

  await c.call('runAll', {});
  for (const [id, expected] of cases) {
    const errors = ofAccount(c, id).filter((l) => l.startsWith('ERROR'));
    assert.equal(errors.length, 1, `${id}: ${errors.join(' | ')}`);
    assert.match(errors[0], expected);
    assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank', id)), [], id);
  }
  assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank', 'good')), [`${STATEMENTS[0].date}_Kontoauszug_2024-1_7890.pdf`]);
  assert.deepEqual(c.events('account-done').map((e) => e.payload.id), [...cases.map(([id]) => id), 'good']);
  // Every challenge that was opened was withdrawn.
  assert.deepEqual(c.events('challenge-done').map((e) => e.payload.id).sort(), c.events('challenge').map((e) => e.payload.id).sort());
  // The dialog left waiting for an approval was ended by the client (HKEND).
  assert.deepEqual(fake.openDialogs(), []);
  const neverDialog = fake.requests.find((r) => r.login === 'never').dialogId;
  assert.ok(fake.requests.some((r) => r.dialogId === neverDialog && r.segments.includes('HKEND')));
  assertNoSecrets(c, dirs.base, [PIN, '000000']);
});

test('without a product id, with an address that is not https, or for a bank without a known address, no bank is contacted and the log says why', async (t) => {
  const fake = await fakeFor(t, { users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [] } } });
  const dirs = tempDirs(t);
  const cases = [
    [{ ...fake.env, QUILLARO_FINTS_PRODUCT_ID: '' }, 'dkb', 'ERROR [a] QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt – ohne registrierte FinTS-Produkt-ID wird keine Bank kontaktiert (siehe README).'],
    [{ ...fake.env, QUILLARO_FINTS_URL: fake.url.replace('https:', 'http:') }, 'ing', 'ERROR [a] QUILLARO_FINTS_URL ist keine gültige https-Adresse.'],
    [{ ...fake.env, QUILLARO_FINTS_URL: '' }, 'vw-bank', 'WARN [a] Für VW Bank (BLZ 27020000) ist in den Institutsdaten keine FinTS-Adresse verzeichnet – simuliert.'],
    [fake.env, 'fyrst', 'WARN [a] Für Fyrst ist die Bankleitzahl nicht eindeutig: die Konten liegen unter vielen Bankleitzahlen der Deutschen Bank, und weder die Institutsdaten noch der Benutzername sagen, welche gilt – simuliert.'],
  ];
  for (const [env, source, line] of cases) {
    const c = await EngineClient.start(dirs, env);
    t.after(() => c.child.kill());
    if (!fs.existsSync(dirs.configDir)) {
      await c.call('createConfig', { password: PASSWORD });
    }
    await c.call('unlock', { password: PASSWORD });
    await c.call('removeAccount', { id: 'a' }).catch(() => {});
    await addBank(c, 'a', { source });
    await c.call('runAccount', { id: 'a' });
    assert.ok(ofAccount(c, 'a').includes(line), `${source}: ${ofAccount(c, 'a').join(' | ')}`);
    c.child.kill();
  }
  assert.deepEqual(fake.requests, []);
});

test('while a run waits on a TAN the engine answers other calls; cancelling or locking ends the wait, and a wrong answer is refused', async (t) => {
  const fake = await fakeFor(t, {
    users: { kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await addBank(c, 'giro');

  for (const how of ['cancel', 'lock']) {
    const mark = c.lines.length;
    const run = c.request('runAccount', { id: 'giro' });
    const asked = await c.waitFor((m) => m.event === 'challenge' && c.lines.indexOf(m) >= mark);
    assert.equal(asked.payload.kind, 'tan');
    // Other calls are answered meanwhile.
    assert.equal((await c.call('listAccounts')).length, 1);
    await assert.rejects(c.call('answerChallenge', { id: asked.payload.id, tan: '' }), { message: 'Bitte eine gültige TAN eingeben.' });
    await assert.rejects(c.call('answerChallenge', { id: 'unbekannt', tan: '123456' }), { message: 'Diese Freigabe ist nicht mehr offen.' });
    if (how === 'cancel') await c.call('cancelChallenge', { id: asked.payload.id });
    else await c.call('lock');
    await c.waitFor((m) => m.event === 'challenge-done' && m.payload.id === asked.payload.id);
    const reply = await run;
    assert.equal(reply.result, null);
    const errors = c.lines.slice(mark).filter((m) => m.event === 'log' && m.payload.level === 'ERROR').map((m) => m.payload.message);
    assert.deepEqual(errors, ['[giro] Freigabe abgebrochen.'], how);
    await assert.rejects(c.call('cancelChallenge', { id: asked.payload.id }), how === 'lock' ? { message: /gesperrt/ } : { message: 'Diese Freigabe ist nicht mehr offen.' });
    if (how === 'lock') await c.call('unlock', { password: PASSWORD });
  }
  // The abandoned dialogs were ended.
  assert.deepEqual(fake.openDialogs(), []);
  assert.equal(fake.acked.size, 0);
});
