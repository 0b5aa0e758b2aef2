// The document lists by the documents' own dates: dates from the provider
// (kept in the ledger) and from file names, which statements and months
// are missing, bank statements' names and dates, and the search over every
// account's documents.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { mock, test } from 'node:test';
import { missingDocuments } from '../../src/engine/documents/gaps.mjs';
import { nameDate } from '../../src/engine/documents/dates.mjs';
import { openLedger } from '../../src/engine/ledger.mjs';
import { openConfig } from '../../src/engine/store.mjs';
import { PASSWORD, startUnlocked, tempDirs, unlockedInProcess, unlockedOn } from './engine-client.mjs';
import { addBank, approver, fakeFor, IBAN, listing, PIN, STATEMENTS } from './fints-helpers.mjs';
import { fakeFor as ovhFakeFor, KEYS } from './ovh-run.mjs';

function put(dir, name, seconds = 1_700_000_000) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, `%PDF-1.4 ${name}`);
  fs.utimesSync(file, seconds, seconds);
  return file;
}

const localDay = (ms) => {
  const d = new Date(ms);
  return `${d.getFullYear()}-${String(d.getMonth() + 1).padStart(2, '0')}-${String(d.getDate()).padStart(2, '0')}`;
};

test('a date from the start of a file name: a day, or a month’s last day', () => {
  const table = [
    ['2024-03-31_FR1.pdf', '2024-03-31'],
    ['2024-02_Umsaetze_7890.csv', '2024-02-29'],
    ['2023-02_Umsaetze_7890.csv', '2023-02-28'],
    ['2024-12 Rechnung.pdf', '2024-12-31'],
    ['2024-02-30_kaputt.pdf', undefined],
    ['2024-13_Umsaetze_7890.csv', undefined],
    ['20240331_FR1.pdf', undefined],
    ['Rechnung 2024-03-31.pdf', undefined],
    ['2024-03-31.pdf', '2024-03-31'],
    // In a subfolder: its file name's.
    ['Girokonto-7890/2024-03-31_Kontoauszug_2024-003_7890.pdf', '2024-03-31'],
    ['2024-03_Giro/Notiz.pdf', undefined],
  ];
  for (const [name, want] of table) assert.equal(nameDate(name), want, name);
});

test('dates: the invoice date OVH gives, kept in the ledger, beside the filing time; older files by name or by their last change', async (t) => {
  const fake = await ovhFakeFor(t, {
    bills: [
      { id: 'FR1', date: '2024-01-31T10:00:00+01:00', amount: '1 €', pdf: 'ok' },
      { id: 'FR3', date: '2024-03-31', amount: '3 €', pdf: 'ok' },
    ],
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await c.call('addAccount', { account: { id: 'ovh', label: 'OVH', source: 'ovh', folder: 'OVH', credentials: KEYS } });
  const dir = path.join(dirs.docsDir, 'OVH');
  // Filed before the ledger kept dates, or put there by hand.
  put(dir, '2024-02_Umsaetze_7890.csv', 1_750_000_000);
  put(dir, '2023-12-24_Weihnachten.pdf', 1_750_000_000);
  put(dir, 'Notiz.txt', 1_710_000_000);
  const started = Date.now();
  await c.call('runAccount', { id: 'ovh' });

  const { documents, total } = await c.call('listDocuments', { id: 'ovh' });
  assert.equal(total, 5);
  assert.deepEqual(
    documents.map((d) => [d.name, d.date]),
    [
      ['2024-03-31_FR3.pdf', '2024-03-31'],
      ['Notiz.txt', localDay(1_710_000_000_000)],
      ['2024-02_Umsaetze_7890.csv', '2024-02-29'],
      ['2024-01-31_FR1.pdf', '2024-01-31'],
      ['2023-12-24_Weihnachten.pdf', '2023-12-24'],
    ].sort((a, b) => (a[1] < b[1] ? 1 : -1)),
  );
  // The filing time is what the ledger recorded, for what the engine filed only.
  for (const d of documents) {
    if (d.name.includes('_FR')) {
      const at = Date.parse(d.filed);
      assert.ok(at >= started - 1000 && at <= Date.now(), d.name);
    } else {
      assert.equal(d.filed, undefined, d.name);
    }
  }
});

test('missing statements and months, read from the names', () => {
  const table = [
    ['nothing numbered', ['a.pdf', 'Notiz.txt'], []],
    [
      'a gap between the first and the last of a year, per bank account',
      [
        '2026-01-31_Kontoauszug_2026-001_1234.pdf',
        '2026-02-28_Kontoauszug_2026-002_1234.pdf',
        '2026-05-31_Kontoauszug_2026-005_1234.pdf',
        '2026-01-31_Kontoauszug_2026-1_5678.pdf',
        '2026-02-28_Kontoauszug_2026-2_5678.pdf',
      ],
      [
        { kind: 'statement', account: '1234', year: 2026, number: 3 },
        { kind: 'statement', account: '1234', year: 2026, number: 4 },
      ],
    ],
    [
      'old unpadded and new padded names are one series; years apart',
      [
        '2025-12-31_Kontoauszug_2025-12_1234.pdf',
        '2025-10-31_Kontoauszug_2025-10_1234.pdf',
        '2026-02-28_Kontoauszug_2026-002_1234.pdf',
        '2026-03-31_Kontoauszug_2026-4_1234.pdf',
      ],
      [
        { kind: 'statement', account: '1234', year: 2025, number: 11 },
        { kind: 'statement', account: '1234', year: 2026, number: 3 },
      ],
    ],
    [
      'a number that is only the day (no number from the bank) is no count',
      ['2026-01-31_Kontoauszug_2026-131_1234.pdf', '2026-03-31_Kontoauszug_2026-331_1234.pdf'],
      [],
    ],
    [
      'months',
      ['2025-11_Umsaetze_1234.csv', '2026-02_Umsaetze_1234.csv', '2025-12_Umsaetze_1234.csv'],
      [{ kind: 'month', account: '1234', month: '2026-01' }],
    ],
    [
      'in subfolders, by the file names: per bank account, even across two folders',
      [
        'Giro-1234/2026-01-31_Kontoauszug_2026-001_1234.pdf',
        'Alt/2026-02-28_Kontoauszug_2026-002_1234.pdf',
        'Giro-1234/2026-04-30_Kontoauszug_2026-004_1234.pdf',
        'Tages-5678/2026-01-31_Kontoauszug_2026-001_5678.pdf',
        'Tages-5678/2026-03-31_Kontoauszug_2026-003_5678.pdf',
      ],
      [
        { kind: 'statement', account: '1234', year: 2026, number: 3 },
        { kind: 'statement', account: '5678', year: 2026, number: 2 },
      ],
    ],
  ];
  for (const [what, names, want] of table) assert.deepEqual(missingDocuments(names), want, what);
});

test('the account list says what is missing', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Giro' } });
  const dir = path.join(dirs.docsDir, 'Giro');
  put(dir, '2026-01-31_Kontoauszug_2026-001_1234.pdf');
  put(dir, '2026-06-30_Kontoauszug_2026-006_1234.pdf');
  const { missing } = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    missing.map((m) => m.number),
    [2, 3, 4, 5],
  );
});

test('searchDocuments: every account’s documents, newest first, by text, year and account', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const accounts = [
    { id: 'giro', label: 'DKB Girokonto', source: 'dkb', folder: 'DKB' },
    { id: 'ovh', label: 'Server', source: 'ovh', folder: 'OVH' },
    { id: 'raus', label: 'Draußen', source: 'ing', folder: 'Raus' },
  ];
  for (const account of accounts) await c.call('addAccount', { account });
  put(path.join(dirs.docsDir, 'DKB'), '2025-12-31_Kontoauszug_2025-012_1234.pdf');
  put(path.join(dirs.docsDir, 'DKB'), '2026-01-31_Kontoauszug_2026-001_1234.pdf');
  put(path.join(dirs.docsDir, 'OVH'), '2026-02-01_FR9.pdf');
  put(path.join(dirs.docsDir, 'OVH'), '2025-06-01_FR2.pdf');
  fs.mkdirSync(path.join(dirs.base, 'fremd'));
  put(path.join(dirs.base, 'fremd'), '2026-03-01_geheim.pdf');
  fs.symlinkSync(path.join(dirs.base, 'fremd'), path.join(dirs.docsDir, 'Raus'));

  const search = (p) => c.call('searchDocuments', p);
  const names = async (p) => (await search(p)).documents.map((d) => `${d.account}/${d.name}`);
  const all = await search({});
  assert.deepEqual(
    all.documents.map((d) => `${d.account}/${d.name}`),
    [
      'ovh/2026-02-01_FR9.pdf',
      'giro/2026-01-31_Kontoauszug_2026-001_1234.pdf',
      'giro/2025-12-31_Kontoauszug_2025-012_1234.pdf',
      'ovh/2025-06-01_FR2.pdf',
    ],
  );
  assert.equal(all.total, 4);
  assert.deepEqual(all.years, [2026, 2025]);
  // A folder that leads out of the root is not listed; the rest are.
  assert.deepEqual(all.problems, [
    `Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus: ${path.join(dirs.docsDir, 'Raus')}`,
  ]);
  assert.equal(all.documents[0].path, path.join(dirs.docsDir, 'OVH', '2026-02-01_FR9.pdf'));

  const table = [
    [{ year: 2025 }, ['giro/2025-12-31_Kontoauszug_2025-012_1234.pdf', 'ovh/2025-06-01_FR2.pdf']],
    [{ account: 'ovh' }, ['ovh/2026-02-01_FR9.pdf', 'ovh/2025-06-01_FR2.pdf']],
    // Words match the name, the account's id and label, and the source.
    [{ query: 'kontoauszug 2026' }, ['giro/2026-01-31_Kontoauszug_2026-001_1234.pdf']],
    [
      { query: 'girokonto' },
      ['giro/2026-01-31_Kontoauszug_2026-001_1234.pdf', 'giro/2025-12-31_Kontoauszug_2025-012_1234.pdf'],
    ],
    [{ query: 'OVH fr2' }, ['ovh/2025-06-01_FR2.pdf']],
    [{ query: 'server', year: 2026 }, ['ovh/2026-02-01_FR9.pdf']],
    [{ query: 'nichts' }, []],
    [{ limit: 1 }, ['ovh/2026-02-01_FR9.pdf']],
  ];
  for (const [p, want] of table) assert.deepEqual(await names(p), want, JSON.stringify(p));
  assert.equal((await search({ limit: 1 })).total, 4);

  const refusals = [
    [{ account: 'nix' }, 'Konto "nix" nicht gefunden.'],
    [{ year: '2026' }, /"year" muss eine Jahreszahl sein/],
    [{ query: 5 }, /"query" muss ein Text/],
    [{ query: 'x'.repeat(201) }, /"query" muss ein Text/],
    [{ limit: 0 }, /"limit" muss eine ganze Zahl/],
  ];
  for (const [p, message] of refusals) await assert.rejects(search(p), { message }, JSON.stringify(p));
});

test('bank statements: named with the number in three digits, dated by the end of their period; a statement filed under its older name is not filed again', async (t) => {
  const statements = [
    { ...STATEMENTS[0] },
    // Issued two days after the period it covers.
    { ...STATEMENTS[1], date: '2024-03-02', to: '2024-02-29' },
    { ...STATEMENTS[2] },
  ];
  const fake = await fakeFor(t, {
    users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements }] } },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  // Filed before numbers were padded; the ledger that knew it is gone.
  put(dir, '2024-01-31_Kontoauszug_2024-1_7890.pdf');
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(listing(dir), [
    '2024-01-31_Kontoauszug_2024-1_7890.pdf',
    '2024-03-02_Kontoauszug_2024-002_7890.pdf',
    '2024-03-28_Kontoauszug_2024-003_7890.pdf',
  ]);
  const { documents, missing } = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    documents.map((d) => [d.name, d.date]),
    [
      ['2024-03-28_Kontoauszug_2024-003_7890.pdf', '2024-03-28'],
      ['2024-03-02_Kontoauszug_2024-002_7890.pdf', '2024-02-29'],
      ['2024-01-31_Kontoauszug_2024-1_7890.pdf', '2024-01-31'],
    ],
  );
  assert.deepEqual(missing, []);
});

test('a list asked again follows every change: files added, removed, renamed, and what the ledger records', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Giro' } });
  const dir = path.join(dirs.docsDir, 'Giro');
  for (const d of ['01', '02', '03']) put(dir, `2024-${d}-10_Brief.pdf`);
  const list = async () => {
    const { documents, total } = await c.call('listDocuments', { id: 'giro' });
    return { names: documents.map((d) => `${d.name} ${d.date}`), total };
  };
  const dated = (...days) => days.map((d) => `2024-${d}-10_Brief.pdf 2024-${d}-10`);
  assert.deepEqual(await list(), { names: dated('03', '02', '01'), total: 3 });
  assert.deepEqual(await list(), { names: dated('03', '02', '01'), total: 3 });
  fs.rmSync(path.join(dir, '2024-02-10_Brief.pdf'));
  assert.deepEqual(await list(), { names: dated('03', '01'), total: 2 });
  fs.renameSync(path.join(dir, '2024-01-10_Brief.pdf'), path.join(dir, '2024-04-10_Brief.pdf'));
  assert.deepEqual(await list(), { names: dated('04', '03'), total: 2 });
  // The ledger (written by another engine) dates one of them otherwise.
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  await ledger.update('giro', () => ({ documents: { '2024-03-10_Brief.pdf': { date: '2024-05-01', filed: 1 } } }));
  ledger.close();
  assert.deepEqual(await list(), {
    names: ['2024-03-10_Brief.pdf 2024-05-01', '2024-04-10_Brief.pdf 2024-04-10'],
    total: 2,
  });
});

test('a list asked again after a few files changed by hand in a large folder answers as a fresh engine does', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Giro' } });
  const dir = path.join(dirs.docsDir, 'Giro');
  // 40 statements the ledger dates, 40 letters it does not know.
  const documents = {};
  for (let i = 1; i <= 40; i += 1) {
    const name = `Kontoauszug_2024-${String(i).padStart(3, '0')}.pdf`;
    put(dir, name);
    documents[name] = { date: `2024-01-${String((i % 28) + 1).padStart(2, '0')}`, filed: i };
    put(dir, `2023-02-${String((i % 28) + 1).padStart(2, '0')}_Brief-${i}.pdf`);
  }
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  await ledger.update('giro', () => ({ documents }));
  ledger.close();
  const list = async (engine) => {
    const { documents: shown, total, missing } = await engine.call('listDocuments', { id: 'giro', limit: 100 });
    return { names: shown.map((d) => `${d.name} ${d.date}`), total, missing };
  };
  const fresh = async () => {
    const other = await unlockedOn(t, dirs);
    const answer = await list(other);
    await other.stop();
    return answer;
  };
  await list(c);
  const changes = [
    () => fs.rmSync(path.join(dir, 'Kontoauszug_2024-007.pdf')),
    () => fs.rmSync(path.join(dir, '2023-02-11_Brief-10.pdf')),
    () => put(dir, '2024-03-01_Brief-neu.pdf'),
    () => fs.renameSync(path.join(dir, 'Kontoauszug_2024-012.pdf'), path.join(dir, 'Kontoauszug_2024-099.pdf')),
    () => put(dir, 'Kontoauszug_2024-007.pdf'),
  ];
  for (const change of changes) {
    change();
    assert.deepEqual(await list(c), await fresh());
  }
});

test('a folder on a network file system is read without stopping the engine, and lists the same', async (t) => {
  const dirs = tempDirs(t);
  const { engine } = await unlockedInProcess(dirs);
  await engine.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Giro' } });
  const dir = path.join(dirs.docsDir, 'Giro');
  for (const name of ['2024-01-10_Brief.pdf', 'Notiz.pdf', '.versteckt.pdf']) put(dir, name);
  fs.mkdirSync(path.join(dir, '2024-02-01_Ordner'));
  const list = async () => (await engine.call('listDocuments', { id: 'giro' })).documents.map((d) => d.name);
  const local = await list();
  // Neither the hidden file nor the folder; the note dated by its last change (2023).
  assert.deepEqual(local, ['2024-01-10_Brief.pdf', 'Notiz.pdf']);
  const realStatfs = fs.statfsSync;
  mock.method(fs, 'statfsSync', (p, ...rest) =>
    p.startsWith(dirs.docsDir) ? { type: 0x6969 } : realStatfs(p, ...rest),
  );
  const asked = mock.method(fsp, 'readdir');
  t.after(() => mock.restoreAll());
  put(dir, '2024-03-01_Brief.pdf');
  assert.deepEqual(await list(), ['2024-03-01_Brief.pdf', ...local]);
  assert.ok(asked.mock.callCount() >= 1, 'read through the thread pool');
});

test('documents in the subfolders the ledger names: listed, found and dated as "sub/name"; no other folder, no link, nothing deeper', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  // Two accounts filing into one folder, each a bank account of its own in a subfolder.
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Bank' } });
  await c.call('addAccount', { account: { id: 'tages', label: 'Tagesgeld', source: 'dkb', folder: 'Bank' } });
  const dir = path.join(dirs.docsDir, 'Bank');
  const giro = ['2026-01-31_Kontoauszug_2026-001_7890.pdf', '2026-03-31_Kontoauszug_2026-003_7890.pdf'];
  for (const name of giro) put(path.join(dir, 'Girokonto-7890'), name);
  put(path.join(dir, 'Tagesgeld-1000'), '2026-02-28_Kontoauszug_2026-001_1000.pdf');
  put(dir, '2025-12-01_Brief.pdf');
  // Not the account's: a folder no record names, a deeper one, a link.
  put(path.join(dir, 'Privat'), '2026-01-01_Privat.pdf');
  put(path.join(dir, 'Girokonto-7890', 'tief'), '2026-01-02_Tief.pdf');
  put(path.join(dirs.base, 'fremd'), '2026-01-03_Fremd.pdf');
  fs.symlinkSync(path.join(dirs.base, 'fremd'), path.join(dir, 'Link-0000'));
  put(dirs.base, '2026-01-04_Oben.pdf');
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  const names = (list) => Object.fromEntries(list.map((n) => [n, { filed: 1 }]));
  await ledger.update('giro', () => ({
    documents: names([
      ...giro.map((n) => `Girokonto-7890/${n}`),
      'Link-0000/2026-01-03_Fremd.pdf',
      // A ledger edited by hand names no folder outside or hidden.
      '../2026-01-04_Oben.pdf',
      '.versteckt/2026-01-05_Versteckt.pdf',
    ]),
  }));
  await ledger.update('tages', () => ({
    documents: names(['Tagesgeld-1000/2026-02-28_Kontoauszug_2026-001_1000.pdf']),
  }));
  ledger.close();

  const giroList = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    giroList.documents.map((d) => [d.name, d.date, d.path]),
    [
      [`Girokonto-7890/${giro[1]}`, '2026-03-31', path.join(dir, 'Girokonto-7890', giro[1])],
      [`Girokonto-7890/${giro[0]}`, '2026-01-31', path.join(dir, 'Girokonto-7890', giro[0])],
      // What none of the two recorded is the first one's.
      ['2025-12-01_Brief.pdf', '2025-12-01', path.join(dir, '2025-12-01_Brief.pdf')],
    ],
  );
  assert.equal(giroList.total, 3);
  assert.deepEqual(giroList.missing, [{ kind: 'statement', account: '7890', year: 2026, number: 2 }]);
  const tagesList = await c.call('listDocuments', { id: 'tages' });
  assert.deepEqual(
    tagesList.documents.map((d) => d.name),
    ['Tagesgeld-1000/2026-02-28_Kontoauszug_2026-001_1000.pdf'],
  );

  const search = await c.call('searchDocuments', { query: 'kontoauszug' });
  assert.deepEqual(
    search.documents.map((d) => `${d.account} ${d.name}`),
    [
      `giro Girokonto-7890/${giro[1]}`,
      'tages Tagesgeld-1000/2026-02-28_Kontoauszug_2026-001_1000.pdf',
      `giro Girokonto-7890/${giro[0]}`,
    ],
  );
  // A file added by hand to a subfolder the ledger names is listed on the next ask.
  put(path.join(dir, 'Girokonto-7890'), '2026-02-28_Kontoauszug_2026-002_7890.pdf');
  const again = await c.call('listDocuments', { id: 'giro' });
  assert.equal(again.total, 4);
  assert.deepEqual(again.missing, []);
});
