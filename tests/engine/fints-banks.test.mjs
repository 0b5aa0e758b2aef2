// Any German bank by its bank code or IBAN ("Andere Bank (FinTS)"), and the
// choice of which of a login's accounts are filed where.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { approver, fakeFor, listing, ofAccount, PIN, STATEMENTS, transactions } from './fints-helpers.mjs';
import { atruvia, ATRUVIA_BLZ } from './fints-profiles/atruvia.mjs';
import { sparkasse, SPARKASSE_BLZ } from './fints-profiles/sparkasse.mjs';
import { bankCodeOf, bankInfo, bankNames } from '../../src/engine/providers/fints/institutes.mjs';

const ENV = { QUILLARO_FINTS_APPROVAL_MS: '20000' };
// Valid IBANs of the two local banks' codes (Berliner Sparkasse, a Volksbank on Atruvia).
const SPK_IBAN = 'DE46100500001234567890';
const VB_GIRO = 'DE81760695591234567890';
const VB_TAGESGELD = 'DE50760695597654321000';
const VB_CARD = 'DE31760695595550001111';

test('a bank code or IBAN is taken only for a bank the institute data names with an https FinTS address', () => {
  const ok = [
    ['76050101', '76050101', 'Sparkasse Nürnberg'],
    ['DE90 7605 0101 4711 0078 90', '76050101', 'Sparkasse Nürnberg'],
    ['de46100500001234567890', SPARKASSE_BLZ, 'Berliner Sparkasse'],
    [ATRUVIA_BLZ, ATRUVIA_BLZ, 'Raiffeisenbank Uffenheim-Neustadt'],
    // Fyrst's parent: one address for all its codes.
    ['10070024', '10070024', 'Deutsche Bank Privat und Geschäftskunden F 700'],
  ];
  for (const [text, code, shortName] of ok) {
    const info = bankInfo(text);
    assert.equal(info.code, code, text);
    assert.equal(info.shortName, shortName, text);
    assert.match(info.url, /^https:\/\//, text);
  }
  const refused = [
    ['', /Bankleitzahl oder die IBAN eingeben/],
    ['1234567', /8 Ziffern/],
    ['DE90760501014711007891', /Prüfziffern der IBAN stimmen nicht/],
    ['DE9076050101471100789', /22 Stellen/],
    ['NL91ABNA0417164300', /Nur deutsche IBANs/],
    ['99999999', /nicht verzeichnet/],
    // Named, but without an https address.
    ['37040044', /Commerzbank \(BLZ 37040044\) bietet keinen Zugang über FinTS/],
  ];
  for (const [text, message] of refused) assert.throws(() => bankInfo(text), message, text);
  assert.equal(bankCodeOf(' DE46 1005 0000 1234 5678 90 '), SPARKASSE_BLZ);
  assert.deepEqual(bankNames('Raiffeisenbank  Uffenheim-Neustadt  eG RVB'), {
    name: 'Raiffeisenbank Uffenheim-Neustadt eG RVB',
    shortName: 'Raiffeisenbank Uffenheim-Neustadt',
  });
});

test('"bankInfo" answers the bank\'s name, and an account with a code without a FinTS address is refused', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  assert.deepEqual(await c.call('bankInfo', { code: 'DE90760501014711007890' }), {
    code: '76050101',
    name: 'Sparkasse Nürnberg',
    shortName: 'Sparkasse Nürnberg',
    url: 'https://banking-by1.s-fints-pt-by.de/fints30',
  });
  await assert.rejects(c.call('bankInfo', { code: 'DE90760501014711007891' }), /Prüfziffern/);
  const account = { id: 'cb', source: 'fints', credentials: { bankCode: '37040044', username: 'u', password: 'p' } };
  await assert.rejects(c.call('addAccount', { account }), /Commerzbank .*bietet keinen Zugang über FinTS/);
  const refusal = await c.call('checkAccountChange', { method: 'addAccount', params: { account } });
  assert.equal(refusal.field, 'credentials.bankCode');
  assert.match(refusal.message, /^Commerzbank \(BLZ 37040044\) bietet keinen Zugang über FinTS/);
  assert.deepEqual(await c.call('listAccounts'), []);
});

// One "fints" account per bank family, by IBAN and by bank code.
const FAMILIES = [
  {
    name: 'Sparkasse (camt), by IBAN',
    bank: (users) => sparkasse(users),
    tan: 'pushtan',
    bankCode: SPK_IBAN,
    account: { number: '1234567890', iban: SPK_IBAN, transactions: transactions() },
    expect: (files) => files.filter((f) => f.endsWith('_Umsaetze_7890.csv')).length === 12,
  },
  {
    name: 'Volksbank on Atruvia (statements), by bank code',
    bank: (users) => atruvia(users),
    tan: 'direkt',
    bankCode: ATRUVIA_BLZ,
    account: { number: '1234567890', iban: VB_GIRO, statements: STATEMENTS },
    expect: (files) => files.filter((f) => /_Kontoauszug_2024-00\d_7890\.pdf$/.test(f)).length === 3,
  },
];

// An "Andere Bank (FinTS)" account `id` filing into `folder`, its bank by
// `bankCode`, on the local bank as `bank` plays it: in an unlocked engine of
// its own, with a user who approves what it asks.
async function fintsAccount(t, bank, { id, folder, bankCode }) {
  const fake = await fakeFor(t, bank);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('addAccount', {
    account: { id, source: 'fints', folder, credentials: { bankCode, username: 'kunde1', password: PIN } },
  });
  return { fake, dirs, c, user, dir: path.join(dirs.docsDir, folder) };
}

test('"fints" accounts of two bank families file into the subfolder of their one account', async (t) => {
  for (const family of FAMILIES) {
    await t.test(family.name, async (t) => {
      const { c, user, dir } = await fintsAccount(
        t,
        family.bank({ kunde1: { pin: PIN, tan: family.tan, accounts: [family.account] } }),
        { id: 'bank', folder: 'Bank', bankCode: family.bankCode },
      );
      await c.call('runAccount', { id: 'bank' });
      assert.deepEqual(listing(dir), ['Girokonto-7890'], ofAccount(c, 'bank').join('\n'));
      const files = listing(path.join(dir, 'Girokonto-7890'));
      assert.ok(family.expect(files), files.join('\n'));
      // Reported with their subfolder.
      const reported = c.events('document-filed').map((e) => e.payload.name);
      assert.equal(reported.length, files.length);
      assert.ok(
        reported.every((n) => n.startsWith('Girokonto-7890/')),
        reported.join('\n'),
      );
      assert.equal(user.seen.length, 1);
      // Recorded, listed and found under the same names, as new since unlocking.
      const { documents, total } = await c.call('listDocuments', { id: 'bank' });
      assert.equal(total, files.length);
      assert.deepEqual(documents.map((d) => d.name).sort(), [...reported].sort());
      for (const d of documents) {
        assert.ok(d.new && d.filed !== undefined, d.name);
        assert.equal(d.path, path.join(dir, d.name));
      }
      const found = await c.call('searchDocuments', { query: 'girokonto-7890' });
      assert.equal(found.total, files.length);
    });
  }
});

test("the choice of a login's accounts: only chosen ones are asked for and filed, each in its subfolder; an account listed later is filed and marked new", async (t) => {
  const accounts = [
    { number: '1234567890', iban: VB_GIRO, statements: STATEMENTS },
    { number: '7654321000', iban: VB_TAGESGELD, product: 'Tagesgeld', type: 10, statements: STATEMENTS },
  ];
  const user1 = { pin: PIN, tan: 'direkt', accounts };
  const { fake, c, dir } = await fintsAccount(t, atruvia({ kunde1: user1 }), {
    id: 'vb',
    folder: 'VB',
    bankCode: VB_GIRO,
  });
  const accountsView = async () => (await c.call('accountOptions', { id: 'vb' })).find((o) => o.key === 'accounts');

  // Before a first login, nothing to choose.
  assert.equal(await accountsView(), undefined);
  await c.call('runAccount', { id: 'vb' });
  assert.deepEqual(listing(dir), ['Girokonto-7890', 'Tagesgeld-1000']);
  const first = await accountsView();
  assert.equal(first.label, 'Konten dieses Zugangs');
  assert.deepEqual(
    first.accounts.map(({ key, product, file, folder, isNew }) => ({ key, product, file, folder, isNew })),
    [
      { key: VB_GIRO, product: 'Girokonto', file: true, folder: 'Girokonto-7890', isNew: true },
      { key: VB_TAGESGELD, product: 'Tagesgeld', file: true, folder: 'Tagesgeld-1000', isNew: true },
    ],
  );

  // The user files only the Tagesgeld, into a folder of their own naming.
  const choice = {
    [VB_GIRO]: { file: false, folder: 'Girokonto-7890' },
    [VB_TAGESGELD]: { file: true, folder: 'Sparen' },
  };
  await c.call('setAccountOption', { id: 'vb', field: 'accounts', value: JSON.stringify(choice) });
  const unsafe = [
    { [VB_GIRO]: { file: true, folder: '../außerhalb' } },
    { [VB_GIRO]: { file: true, folder: '.versteckt' } },
    { [VB_GIRO]: { file: 'ja', folder: '' } },
    [],
  ];
  for (const bad of unsafe) {
    await assert.rejects(
      c.call('setAccountOption', { id: 'vb', field: 'accounts', value: JSON.stringify(bad) }),
      /Ungültige Auswahl der Konten/,
      JSON.stringify(bad),
    );
  }
  // The bank lists a credit card account from now on, and each account has a new statement.
  const fourth = { year: 2024, number: 4, date: '2024-04-30', pdf: Buffer.from('%PDF-1.4\n4\n%%EOF\n') };
  accounts.push({ number: '5550001111', iban: VB_CARD, product: 'Kreditkarte', type: 50, statements: [fourth] });
  accounts[0].statements = [...STATEMENTS, fourth];
  accounts[1].statements = [...STATEMENTS, fourth];
  const from = fake.ordered.length;
  await c.call('runAccount', { id: 'vb' });
  const asked = new Set(fake.ordered.slice(from).map((o) => o.split(' ')[1]));
  assert.deepEqual([...asked].sort(), [VB_TAGESGELD, VB_CARD].sort());
  assert.deepEqual(listing(dir), ['Girokonto-7890', 'Kreditkarte-1111', 'Sparen', 'Tagesgeld-1000']);
  // What was filed before stays where it is; the new statement goes to the chosen folder.
  assert.equal(listing(path.join(dir, 'Tagesgeld-1000')).length, 3);
  assert.deepEqual(listing(path.join(dir, 'Sparen')).length, 1);
  assert.equal(listing(path.join(dir, 'Girokonto-7890')).length, 3);
  assert.equal(listing(path.join(dir, 'Kreditkarte-1111')).length, 1);
  // Every one of them in the account's list; the statements of a bank account
  // in two subfolders are one series without a gap.
  const inFolders = ['Girokonto-7890', 'Kreditkarte-1111', 'Sparen', 'Tagesgeld-1000'].flatMap((sub) =>
    listing(path.join(dir, sub)).map((name) => `${sub}/${name}`),
  );
  const listed = await c.call('listDocuments', { id: 'vb' });
  assert.equal(listed.total, 8);
  assert.deepEqual(listed.documents.map((d) => d.name).sort(), inFolders.sort());
  assert.deepEqual(listed.missing, []);
  assert.ok(
    ofAccount(c, 'vb').some((l) => l.includes('Neues Konto …1111: abgelegt in „Kreditkarte-1111“')),
    ofAccount(c, 'vb').join('\n'),
  );
  const later = await accountsView();
  assert.deepEqual(
    later.accounts.map(({ key, file, folder, isNew }) => [key, file, folder, isNew]),
    [
      [VB_GIRO, false, 'Girokonto-7890', false],
      [VB_TAGESGELD, true, 'Sparen', false],
      [VB_CARD, true, 'Kreditkarte-1111', true],
    ],
  );
});

test("an account without a choice keeps filing all of its login's accounts into its folder", async (t) => {
  const accounts = [
    { number: '1234567890', iban: 'DE02120300001234567890', statements: STATEMENTS },
    { number: '7654321000', iban: 'DE10120300007654321000', product: 'Tagesgeld', statements: STATEMENTS },
  ];
  const fake = await fakeFor(t, { users: { kunde1: { pin: PIN, tan: 'decoupled', accounts } } });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('addAccount', {
    account: { id: 'dkb', source: 'dkb', folder: 'DKB', credentials: { username: 'kunde1', password: PIN } },
  });
  await c.call('runAccount', { id: 'dkb' });
  const files = listing(path.join(dirs.docsDir, 'DKB'));
  assert.equal(files.length, 6, files.join('\n'));
  assert.ok(files.every((f) => f.endsWith('.pdf')));
  // The editor lists them as they go now: into the folder itself, none new.
  const view = (await c.call('accountOptions', { id: 'dkb' })).find((o) => o.key === 'accounts');
  assert.equal(view.value, '');
  assert.deepEqual(
    view.accounts.map(({ file, folder, isNew }) => [file, folder, isNew]),
    [
      [true, '', false],
      [true, '', false],
    ],
  );
});

test("a subfolder that is a link leading out of the account's folder is refused; the login's other accounts are filed", async (t) => {
  const accounts = [
    { number: '1234567890', iban: VB_GIRO, statements: STATEMENTS },
    { number: '7654321000', iban: VB_TAGESGELD, product: 'Tagesgeld', statements: STATEMENTS },
  ];
  const { c, dir } = await fintsAccount(t, atruvia({ kunde1: { pin: PIN, tan: 'direkt', accounts } }), {
    id: 'vb',
    folder: 'VB',
    bankCode: ATRUVIA_BLZ,
  });
  const outside = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-outside-'));
  t.after(() => fs.rmSync(outside, { recursive: true, force: true }));
  fs.mkdirSync(dir, { recursive: true });
  fs.symlinkSync(outside, path.join(dir, 'Girokonto-7890'));
  await c.call('runAccount', { id: 'vb' });
  assert.deepEqual(fs.readdirSync(outside), []);
  assert.ok(
    ofAccount(c, 'vb').includes(
      'ERROR [vb] Der Unterordner „Girokonto-7890“ führt aus dem Ordner des Kontos hinaus – nichts abgelegt.',
    ),
    ofAccount(c, 'vb').join('\n'),
  );
  assert.equal(listing(path.join(dir, 'Tagesgeld-1000')).length, 3);
});
