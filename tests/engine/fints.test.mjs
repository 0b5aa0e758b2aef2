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
