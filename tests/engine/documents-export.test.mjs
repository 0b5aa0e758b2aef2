// "exportDocuments": the documents the search shows, as one ZIP file with
// an index (date, account, source, name, size, SHA-256), checked with an
// independent ZIP reader (Python's zipfile, which verifies every CRC).
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { openLedger } from '../../src/engine/ledger.mjs';
import { openConfig } from '../../src/engine/store.mjs';
import { PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';

// Name, size, the SHA-256 of the bytes and the time of every entry; the
// whole archive is tested first.
function readZip(file) {
  const script = `
import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1])
assert z.testzip() is None
print(json.dumps([{"name": i.filename, "size": i.file_size, "sha256": hashlib.sha256(z.read(i)).hexdigest(),
  "text": z.read(i).decode("utf-8") if i.filename.endswith(".csv") else None, "time": list(i.date_time[:3]),
  "stored": i.compress_type == zipfile.ZIP_STORED} for i in z.infolist()]))
`;
  return JSON.parse(execFileSync('python3', ['-c', script, file], { encoding: 'utf8' }));
}

const sha = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

test('a year exported: each document whole under its account, then the index; the target replaced only when complete', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'DKB; "Giro"', source: 'dkb', folder: 'DKB' } });
  await c.call('addAccount', { account: { id: 'ovh', label: '=Server', source: 'ovh', folder: 'OVH' } });
  const files = {
    'DKB/2025-01-31_Kontoauszug_2025-001_1234.pdf': crypto.randomBytes(300_000),
    'DKB/2025-02-28_Umsaetze.csv': Buffer.from('Buchungstag;Betrag\r\n01.02.2025;1,00\r\n'),
    'OVH/2025-03-15_FR7.pdf': Buffer.from('%PDF-1.4 Rechnung\n%%EOF\n'),
    'OVH/2024-12-31_FR1.pdf': Buffer.from('%PDF-1.4 alt\n'),
  };
  for (const [rel, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dirs.docsDir, rel)), { recursive: true });
    fs.writeFileSync(path.join(dirs.docsDir, rel), bytes);
  }
  const out = path.join(dirs.base, 'Steuer 2025.zip');
  fs.writeFileSync(out, 'alte Datei');
  // Not replaced unless asked to (the save dialog asks the user).
  await assert.rejects(c.call('exportDocuments', { year: 2025, path: out }), {
    message: '„Steuer 2025.zip“ gibt es schon – bitte einen anderen Namen wählen.',
  });
  assert.equal(fs.readFileSync(out, 'utf8'), 'alte Datei');
  const result = await c.call('exportDocuments', { year: 2025, path: out, replace: true });
  assert.deepEqual(result, { path: out, count: 3, bytes: fs.statSync(out).size });
  // Nothing but the ZIP is left beside it.
  assert.deepEqual(fs.readdirSync(dirs.base).sort(), ['Steuer 2025.zip', 'cfg', 'docs']);

  const entries = readZip(out);
  const docs = [
    ['OVH/2025-03-15_FR7.pdf', '=Server/2025-03-15_FR7.pdf'],
    ['DKB/2025-02-28_Umsaetze.csv', 'DKB; _Giro_/2025-02-28_Umsaetze.csv'],
    ['DKB/2025-01-31_Kontoauszug_2025-001_1234.pdf', 'DKB; _Giro_/2025-01-31_Kontoauszug_2025-001_1234.pdf'],
  ];
  assert.deepEqual(
    entries.map((e) => e.name),
    [...docs.map(([, inZip]) => inZip), 'index.csv'],
  );
  for (const [i, [rel]] of docs.entries()) {
    assert.equal(entries[i].sha256, sha(files[rel]), rel);
    assert.equal(entries[i].size, files[rel].length, rel);
  }
  // PDFs are stored as they are, other kinds compressed; each entry bears the document's date.
  assert.deepEqual(
    entries.slice(0, 3).map((e) => [e.stored, e.time]),
    [
      [true, [2025, 3, 15]],
      [false, [2025, 2, 28]],
      [true, [2025, 1, 31]],
    ],
  );
  const row = ([rel, inZip], date, account, source) =>
    [date, account, source, inZip, files[rel].length, sha(files[rel])].join(';');
  assert.equal(
    entries[3].text,
    '\ufeffDatum;Konto;Quelle;Name;Größe;SHA-256\r\n' +
      [
        // A text a spreadsheet would take for a formula is quoted with an apostrophe.
        row(docs[0], '15.03.2025', "'=Server", 'OVH').replace(`;${docs[0][1]}`, `;'${docs[0][1]}`),
        row(docs[1], '28.02.2025', '"DKB; ""Giro"""', 'DKB').replace(docs[1][1], `"${docs[1][1]}"`),
        row(docs[2], '31.01.2025', '"DKB; ""Giro"""', 'DKB').replace(docs[2][1], `"${docs[2][1]}"`),
      ].join('\r\n') +
      '\r\n',
  );
});

test('export refusals leave no file behind', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'DKB' } });
  fs.mkdirSync(path.join(dirs.docsDir, 'DKB'), { recursive: true });
  fs.writeFileSync(path.join(dirs.docsDir, 'DKB', '2025-01-31_A.pdf'), '%PDF');
  fs.mkdirSync(path.join(dirs.base, 'ordner.zip'));
  const cases = [
    [{ path: 'relativ.zip' }, /muss der volle Pfad einer .zip-Datei sein/],
    [{ path: path.join(dirs.base, 'x.pdf') }, /muss der volle Pfad einer .zip-Datei sein/],
    [{ path: path.join(dirs.base, 'fehlt', 'x.zip') }, /Der Ordner .* existiert nicht/],
    [{ path: path.join(dirs.base, 'ordner.zip') }, /keine gewöhnliche Datei/],
    [{ path: path.join(dirs.base, 'x.zip'), year: 'alle' }, /"year" muss eine Jahreszahl sein/],
    [{ path: path.join(dirs.base, 'x.zip'), replace: 'ja' }, /"replace" muss true oder false sein/],
  ];
  for (const [p, message] of cases) await assert.rejects(c.call('exportDocuments', p), { message }, JSON.stringify(p));
  assert.deepEqual(fs.readdirSync(dirs.base).sort(), ['cfg', 'docs', 'ordner.zip']);
  // A new name is taken; the same name again is not replaced.
  const fresh = path.join(dirs.base, 'neu.zip');
  assert.equal((await c.call('exportDocuments', { path: fresh })).count, 1);
  await assert.rejects(c.call('exportDocuments', { path: fresh }), { message: /„neu.zip“ gibt es schon/ });
  assert.deepEqual(fs.readdirSync(dirs.base).sort(), ['cfg', 'docs', 'neu.zip', 'ordner.zip']);
});

test('documents in subfolders of an account keep their subfolder in the ZIP and the index', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'vb', label: 'Volksbank', source: 'fints', folder: 'VB' } });
  const files = {
    'Girokonto-7890/2025-01-31_Kontoauszug_2025-001_7890.pdf': Buffer.from('%PDF-1.4 Giro\n'),
    'Tagesgeld-1000/2025-02-28_Kontoauszug_2025-001_1000.pdf': Buffer.from('%PDF-1.4 Tagesgeld\n'),
    '2025-03-01_Brief.pdf': Buffer.from('%PDF-1.4 Brief\n'),
    // In a folder no record names: not the account's document.
    'Privat/2025-04-01_Privat.pdf': Buffer.from('%PDF-1.4 privat\n'),
  };
  for (const [rel, bytes] of Object.entries(files)) {
    fs.mkdirSync(path.dirname(path.join(dirs.docsDir, 'VB', rel)), { recursive: true });
    fs.writeFileSync(path.join(dirs.docsDir, 'VB', rel), bytes);
  }
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  const filed = Object.keys(files).filter((n) => n.includes('Kontoauszug'));
  await ledger.update('vb', () => ({ documents: Object.fromEntries(filed.map((n) => [n, { filed: 1 }])) }));
  ledger.close();

  const out = path.join(dirs.base, 'VB.zip');
  assert.equal((await c.call('exportDocuments', { path: out })).count, 3);
  const entries = readZip(out);
  const inZip = [
    '2025-03-01_Brief.pdf',
    'Tagesgeld-1000/2025-02-28_Kontoauszug_2025-001_1000.pdf',
    'Girokonto-7890/2025-01-31_Kontoauszug_2025-001_7890.pdf',
  ];
  assert.deepEqual(
    entries.map((e) => e.name),
    [...inZip.map((n) => `Volksbank/${n}`), 'index.csv'],
  );
  for (const [i, rel] of inZip.entries()) assert.equal(entries[i].sha256, sha(files[rel]), rel);
  const names = entries[3].text
    .split('\r\n')
    .slice(1, -1)
    .map((line) => line.split(';')[3]);
  assert.deepEqual(
    names,
    inZip.map((n) => `Volksbank/${n}`),
  );
});
