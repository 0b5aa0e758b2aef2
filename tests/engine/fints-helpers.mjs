// What the FinTS engine tests share: the login, statements and transactions
// of the local bank, and a user who answers the bank's questions.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startFintsFake, statementPdf } from './fints-fake.mjs';

export const PIN = 'Pin-48213';
export const IBAN = 'DE02120300001234567890';

export const STATEMENTS = [
  { year: 2024, number: 1, date: '2024-01-31', pdf: statementPdf('2024-1') },
  { year: 2024, number: 2, date: '2024-02-29', pdf: statementPdf('2024-2') },
  { year: 2024, number: 3, date: '2024-03-28', pdf: statementPdf('2024-3') },
];

const pad = (n) => String(n).padStart(2, '0');
// The last `n` completed months as YYYY-MM, oldest first.
export function lastMonths(n, now = new Date()) {
  const out = [];
  for (let back = n; back >= 1; back -= 1) {
    const d = new Date(now.getFullYear(), now.getMonth() - back, 1);
    out.push(`${d.getFullYear()}-${pad(d.getMonth() + 1)}`);
  }
  return out;
}

// Two transactions in each of the last twelve completed months, one in the
// current month (never filed) and one 14 months back (out of range).
export function transactions() {
  const list = [];
  for (const [i, m] of lastMonths(12).entries()) {
    list.push({ date: `${m}-03`, amount: 1500 + i, name: 'Arbeitgeber GmbH', purpose: `Gehalt ${m}` });
    list.push({ date: `${m}-17`, amount: -(20 + i / 4), name: 'Stadtwerke; "Strom"', purpose: `=Abschlag ${m}` });
  }
  const now = new Date();
  list.push({
    date: `${now.getFullYear()}-${pad(now.getMonth() + 1)}-01`,
    amount: -1,
    name: 'Heute',
    purpose: 'laufender Monat',
  });
  const old = new Date(now.getFullYear(), now.getMonth() - 14, 5);
  list.push({ date: `${old.getFullYear()}-${pad(old.getMonth() + 1)}-05`, amount: -2, name: 'Alt', purpose: 'zu alt' });
  return list;
}

export async function fakeFor(t, options) {
  const fake = await startFintsFake(options);
  t.after(() => fake.close());
  return fake;
}

export const logs = (c) => c.events('log').map((e) => `${e.payload.level} ${e.payload.message}`);
export const ofAccount = (c, id) => logs(c).filter((l) => l.includes(`[${id}] `));
export const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

// Answers every challenge as a user would: approves in the bank's app, or
// types the TAN the bank sent. Returns the challenges seen.
export function approver(c, fake, { tan } = {}) {
  const seen = [];
  const timer = setInterval(() => {
    for (const e of c.events('challenge')) {
      if (seen.some((s) => s.id === e.payload.id)) continue;
      seen.push(e.payload);
      if (e.payload.kind === 'decoupled')
        setTimeout(() => fake.waitingApprovals().forEach((r) => fake.approve(r)), 300);
      else c.request('answerChallenge', { id: e.payload.id, tan: tan ?? fake.lastTan });
    }
  }, 20);
  return { seen, stop: () => clearInterval(timer) };
}

export async function addBank(c, id, { source = 'dkb', username = 'kunde1', pin = PIN, folder = `Bank/${id}` } = {}) {
  await c.call('addAccount', {
    account: { id, label: `Konto ${id}`, source, folder, credentials: { username, password: pin } },
  });
  return folder;
}

// No PIN or TAN in any output line but the challenge's own, on standard
// error or in any file below `root`.
export function assertNoSecrets(c, root, secrets) {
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
    assert.equal(
      files.some((f) => f.includes(s)),
      false,
      'a secret reached a file',
    );
  }
}

// The CSV a month's transactions should give.
export function expectedCsv(list) {
  const day = (s) => `${s.slice(8, 10)}.${s.slice(5, 7)}.${s.slice(0, 4)}`;
  const field = (s, text) => {
    let v = String(s);
    if (text && /^[=+\-@]/.test(v)) v = `'${v}`;
    return /[;"\n]/.test(v) ? `"${v.replace(/"/g, '""')}"` : v;
  };
  const rows = [...list]
    .sort((a, b) => (a.date < b.date ? -1 : 1))
    .map((t) =>
      [
        day(t.date),
        day(t.date),
        field(t.name, true),
        field(t.purpose, true),
        t.amount.toFixed(2).replace('.', ','),
        'EUR',
      ].join(';'),
    );
  return ['Buchungstag;Wertstellung;Name;Verwendungszweck;Betrag;Währung', ...rows].join('\r\n') + '\r\n';
}
