// The bank families German users most often have, each as the local bank
// plays it (fints-profiles/): what a run asks the user, what it files, and
// how many requests it sends. Each test reports its figures as diagnostics
// (approvals asked, statements and transactions at the bank and on disk,
// requests sent).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import {
  addBank,
  approver,
  fakeFor,
  IBAN,
  lastMonths,
  listing,
  ofAccount,
  PIN,
  STATEMENTS,
  transactions,
} from './fints-helpers.mjs';
import { atruvia } from './fints-profiles/atruvia.mjs';
import { bestsign } from './fints-profiles/bestsign.mjs';
import { dkb } from './fints-profiles/dkb.mjs';
import { ing } from './fints-profiles/ing.mjs';
import { locks } from './fints-profiles/locks.mjs';
import { sparkasse } from './fints-profiles/sparkasse.mjs';

const ENV = { QUILLARO_FINTS_APPROVAL_MS: '20000' };
const giro = (extra) => [{ number: '1234567890', iban: IBAN, ...extra }];

// One bank account `id` on the local bank as `profile` plays it, in an
// unlocked engine of its own, with a user who approves what it asks.
async function oneBank(t, profile, id, options) {
  const fake = await fakeFor(t, profile);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  const dir = path.join(dirs.docsDir, await addBank(c, id, options));
  const user = approver(c, fake);
  t.after(user.stop);
  return { fake, dirs, c, dir, user };
}

// The figures of a run, for the report.
function figures(t, name, { user, fake, dir, statements = 0, txs = 0, from = 0 }) {
  const files = listing(dir);
  const onDisk = files.filter((f) => f.endsWith('.csv'));
  const rows = onDisk.reduce(
    (n, f) => n + fs.readFileSync(path.join(dir, f), 'utf8').trim().split('\r\n').length - 1,
    0,
  );
  t.diagnostic(
    `${name}: approvals ${user.seen.length}; statements ${statements} at the bank, ${files.filter((f) => f.endsWith('.pdf')).length} on disk; transactions ${txs} at the bank, ${rows} on disk; requests ${fake.requests.length - from}`,
  );
}

test('Sparkasse, pushTAN 2.0: the active device is asked for in a dialog of its own and named in every login; nothing is asked again later', async (t) => {
  const txs = transactions();
  const { fake, c, dir, user } = await oneBank(
    t,
    sparkasse({ kunde1: { pin: PIN, tan: 'pushtan', accounts: giro({ transactions: txs }) } }),
    'spk',
  );

  await c.call('runAccount', { id: 'spk' });
  assert.deepEqual(
    listing(dir),
    lastMonths(12).map((m) => `${m}_Umsaetze_7890.csv`),
    ofAccount(c, 'spk').join('\n'),
  );
  figures(t, 'Sparkasse', { user, fake, dir, txs: txs.length });
  assert.equal(user.seen.length, 1);
  // The devices were asked for in a dialog whose HKTAN refers to HKTAB, and
  // every later login named the active one.
  const media = fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKTAB'));
  assert.equal(media.length, 1);
  const logins = fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKIDN'));
  assert.ok(logins.length > 0);
  assert.ok(
    logins.every((r) => r.tanMedia === 'Alle Geräte'),
    JSON.stringify(logins),
  );
  assert.deepEqual(fake.openDialogs(), []);
  assert.deepEqual(fake.errors ?? [], []);
});

test('Sparkasse: a device the bank no longer knows (9955) makes the next run ask for the devices anew and log in with the new one', async (t) => {
  const users = { kunde1: { pin: PIN, tan: 'pushtan', accounts: giro({ transactions: transactions() }) } };
  const fake = await fakeFor(t, sparkasse(users));
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  await addBank(c, 'spk');
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('runAccount', { id: 'spk' });

  // The user's devices were merged anew at the bank.
  users.kunde1.media = [{ name: 'Pixel von Erika', status: 1 }];
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'spk' });
  const later = fake.requests.slice(before);
  assert.equal(ofAccount(c, 'spk').filter((l) => l.startsWith('ERROR')).length, 0, ofAccount(c, 'spk').join('\n'));
  assert.ok(
    later.some((r) => r.segments.includes('HKTAN:4:HKTAB')),
    'the devices were asked for again',
  );
  assert.equal(later.filter((r) => r.segments.includes('HKTAN:4:HKIDN')).at(-1).tanMedia, 'Pixel von Erika');
  assert.ok(
    ofAccount(c, 'spk').some((l) => /^INFO \[spk\] Die Bank lehnt die Anmeldung .*9955.* – neuer Abgleich\.$/.test(l)),
  );
});

test('Atruvia, SecureGo plus: the device is named, three statements with receipts take one approval', async (t) => {
  const { fake, c, dir, user } = await oneBank(
    t,
    atruvia({ kunde1: { pin: PIN, tan: 'direkt', accounts: giro({ statements: STATEMENTS }) } }),
    'vb',
  );

  await c.call('runAccount', { id: 'vb' });
  figures(t, 'Atruvia', { user, fake, dir, statements: STATEMENTS.length });
  assert.equal(listing(dir).length, STATEMENTS.length, ofAccount(c, 'vb').join('\n'));
  assert.equal(user.seen.length, 1);
  assert.equal(fake.acked.size, STATEMENTS.length);
  assert.ok(
    fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKIDN')).every((r) => r.tanMedia === 'iPhone von Erika'),
  );
  assert.deepEqual(fake.openDialogs(), []);
});

test('a withdrawn TAN method: the refused login synchronises anew, takes the method the bank offers now, and the editor offers it', async (t) => {
  const users = {
    kunde1: {
      pin: PIN,
      tan: 'securegoTan',
      methods: ['securegoTan'],
      accounts: giro({ statements: STATEMENTS.slice(0, 1) }),
    },
  };
  const { fake, c, dir, user } = await oneBank(t, atruvia(users), 'vb');
  await c.call('runAccount', { id: 'vb' });
  assert.equal(listing(dir).length, 1, ofAccount(c, 'vb').join('\n'));
  assert.deepEqual(
    user.seen.map((s) => s.kind),
    ['tan'],
  );

  // The bank withdraws the typed TAN; a new statement waits.
  users.kunde1.methods = ['direkt'];
  users.kunde1.tan = 'direkt';
  users.kunde1.accounts[0].statements = STATEMENTS.slice(0, 2);
  const before = fake.requests.length;
  await c.call('runAccount', { id: 'vb' });
  const lines = ofAccount(c, 'vb');
  assert.equal(lines.filter((l) => l.startsWith('ERROR')).length, 0, lines.join('\n'));
  assert.equal(listing(dir).length, 2);
  assert.deepEqual(
    user.seen.map((s) => s.kind),
    ['tan'],
    'the same device within the approval period: no new approval',
  );
  const later = fake.requests.slice(before);
  assert.ok(
    later.some((r) => r.segments.includes('HKIDN') && r.secFunc === 999),
    'synchronised again',
  );
  assert.ok(later.filter((r) => r.segments.includes('HKTAN:4:HKIDN')).at(-1).secFunc === 946);
  // A third run uses the new method at once.
  const third = fake.requests.length;
  await c.call('runAccount', { id: 'vb' });
  assert.ok(fake.requests.slice(third).every((r) => r.secFunc !== 944));
  assert.deepEqual(
    (await c.call('accountOptions', { id: 'vb' })).find((o) => o.key === 'tanMethod').choices.map((x) => x.label),
    ['Automatisch (Freigabe in der App, wo möglich)', 'SecureGo plus (Direktfreigabe) – iPhone von Erika'],
  );
});

test('BestSign with two devices: the first active one by default, the other once the user chooses it in the editor', async (t) => {
  const { fake, c, dir, user } = await oneBank(
    t,
    bestsign({ kunde1: { pin: PIN, tan: 'bestsign', accounts: giro({ statements: STATEMENTS }) } }),
    'pb',
  );

  await c.call('runAccount', { id: 'pb' });
  figures(t, 'BestSign', { user, fake, dir, statements: STATEMENTS.length });
  assert.equal(listing(dir).length, STATEMENTS.length, ofAccount(c, 'pb').join('\n'));
  assert.equal(user.seen.length, 1);
  const named = () => fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKIDN')).at(-1).tanMedia;
  assert.equal(named(), 'SO:iPhone 15');
  assert.ok(
    ofAccount(c, 'pb').includes(
      'INFO [pb] Freigabe über „SO:iPhone 15“ – ein anderes Gerät lässt sich im Konto unter „Freigabeverfahren“ wählen.',
    ),
  );
  const options = await c.call('accountOptions', { id: 'pb' });
  const methods = options.find((o) => o.key === 'tanMethod');
  assert.deepEqual(methods.choices.slice(1), [
    { value: '920:SO:iPhone 15', label: 'BestSign – SO:iPhone 15' },
    { value: '920:SO:Pixel 8', label: 'BestSign – SO:Pixel 8' },
    { value: '912', label: 'chipTAN optisch' },
  ]);
  assert.equal(methods.value, '');

  await c.call('setAccountOption', { id: 'pb', field: 'tanMethod', value: '920:SO:Pixel 8' });
  await c.call('runAccount', { id: 'pb' });
  assert.equal(named(), 'SO:Pixel 8');
  assert.equal(
    (await c.call('accountOptions', { id: 'pb' })).find((o) => o.key === 'tanMethod').value,
    '920:SO:Pixel 8',
  );
  await assert.rejects(c.call('setAccountOption', { id: 'pb', field: 'tanMethod', value: 'BestSign' }), {
    message: 'Unbekanntes Freigabeverfahren.',
  });
});

test('DKB as it answers today: an approval at every login, yet one for three statements; the refused SEPA lookup leaves the accounts of the user parameters', async (t) => {
  const { fake, c, dir, user } = await oneBank(
    t,
    dkb({ kunde1: { pin: PIN, tan: 'app', accounts: giro({ statements: STATEMENTS }) } }),
    'dkb',
  );

  await c.call('runAccount', { id: 'dkb' });
  figures(t, 'DKB', { user, fake, dir, statements: STATEMENTS.length });
  const lines = ofAccount(c, 'dkb');
  assert.equal(lines.filter((l) => l.startsWith('ERROR')).length, 0, lines.join('\n'));
  // Every statement on disk with its bytes (how they are named is the statements' own matter).
  assert.deepEqual(
    listing(dir).map((f) => fs.readFileSync(path.join(dir, f))),
    STATEMENTS.map((s) => s.pdf),
  );
  assert.equal(user.seen.length, 1);
  assert.ok(
    lines.includes(
      'DEBUG [dkb] SEPA-Kontenabfrage abgelehnt (9010: Verarbeitungssystem nicht verfügbar.) – es gelten die Konten der Benutzerparameterdaten.',
    ),
  );
  // Asked once in the run, not again before each statement.
  assert.equal(fake.requests.filter((r) => r.segments.includes('HKSPA')).length, 1);
  await c.call('runAccount', { id: 'dkb' });
  assert.equal(user.seen.length, 2, 'the next run is a new login, which DKB approves anew');
  assert.deepEqual(fake.openDialogs(), []);
});

test("a bank that asks for an approval at every login: all of a login's orders share its dialog, so three statements take one approval", async (t) => {
  const { fake, c, dir, user } = await oneBank(
    t,
    dkb({ kunde1: { pin: PIN, tan: 'app', accounts: giro({ statements: STATEMENTS }) } }, { sepaLookupWorks: true }),
    'dkb',
  );

  await c.call('runAccount', { id: 'dkb' });
  figures(t, 'DKB (SEPA lookup answered)', { user, fake, dir, statements: STATEMENTS.length });
  assert.equal(listing(dir).length, STATEMENTS.length, ofAccount(c, 'dkb').join('\n'));
  assert.equal(user.seen.length, 1);
  // One login with the approval; every order in its dialog.
  const logins = fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKIDN'));
  assert.equal(logins.length, 1);
  const orders = fake.requests.filter((r) => r.segments.includes('HKEKA'));
  assert.ok(orders.every((r) => r.dialogId === logins[0].dialogId));
});

test('ING as it answers today: one-step only, no approval, month files by MT940', async (t) => {
  const txs = transactions();
  const { fake, c, dir, user } = await oneBank(
    t,
    ing({ kunde1: { pin: PIN, tan: 'itan', accounts: giro({ transactions: txs }) } }),
    'ing',
    { source: 'ing' },
  );

  await c.call('runAccount', { id: 'ing' });
  figures(t, 'ING', { user, fake, dir, txs: txs.length });
  assert.deepEqual(
    listing(dir),
    lastMonths(12).map((m) => `${m}_Umsaetze_7890.csv`),
    ofAccount(c, 'ing').join('\n'),
  );
  assert.equal(user.seen.length, 0);
  assert.ok(fake.requests.every((r) => r.secFunc === undefined || r.secFunc === 999));
  assert.deepEqual(fake.openDialogs(), []);
});

test('locks: a hard lock (9930) and a lock for now (3938, a mere warning) each halt the account with its own text; the PIN is not sent again until the credentials are saved anew', async (t) => {
  const account = giro({ statements: STATEMENTS.slice(0, 1) });
  const users = {
    hard: { pin: PIN, tan: 'decoupled', accounts: account, lock: 9930 },
    soft: { pin: PIN, tan: 'decoupled', accounts: account, lock: 3938 },
  };
  const fake = await fakeFor(t, locks(users));
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  await addBank(c, 'hard', { username: 'hard' });
  await addBank(c, 'soft', { username: 'soft' });
  const cases = [
    [
      'hard',
      'ERROR [hard] Die Bank hat den Online-Zugang gesperrt – bitte bei der Bank entsperren lassen und danach die Zugangsdaten neu speichern. Weitere Abrufe dieses Kontos sind angehalten.',
      'Die Bank hat den Online-Zugang gesperrt.',
    ],
    [
      'soft',
      'ERROR [soft] Der Online-Zugang ist vorübergehend gesperrt – bitte im Online-Banking der Bank entsperren und danach die Zugangsdaten neu speichern. Weitere Abrufe dieses Kontos sind angehalten.',
      'Der Online-Zugang ist vorübergehend gesperrt.',
    ],
  ];
  await c.call('runAll', {});
  await c.call('runAll', {});
  for (const [id, line, reason] of cases) {
    assert.deepEqual(
      ofAccount(c, id).filter((l) => l.startsWith('ERROR')),
      [line, line],
      id,
    );
    const sent = fake.requests.filter((r) => r.login === id);
    // One message, the first login: nothing after the bank's answer, in either run.
    assert.equal(sent.length, 1, `${id}: ${JSON.stringify(sent)}`);
    assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank', id)), []);
    const ends = c.events('account-done').filter((e) => e.payload.id === id);
    assert.deepEqual(
      ends.map((e) => [e.payload.outcome, e.payload.reason, e.payload.filed]),
      [
        ['halted', reason, 0],
        ['halted', reason, 0],
      ],
    );
  }
  assert.deepEqual(
    c.events('run-done').map((e) => e.payload.halted),
    [2, 2],
  );
  assert.equal(fake.timesPinSent(PIN), 2);
  t.diagnostic(`locks: approvals 0; requests ${fake.requests.length} for two accounts over two runs`);

  // Unlocked at the bank, the credentials saved again (the same): the account runs.
  users.hard.lock = undefined;
  await c.call('setCredentials', { id: 'hard', credentials: { username: 'hard', password: PIN } });
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('runAccount', { id: 'hard' });
  assert.equal(c.events('account-done').at(-1).payload.outcome, 'ok', ofAccount(c, 'hard').join('\n'));
  assert.equal(listing(path.join(dirs.docsDir, 'Bank', 'hard')).length, 1);
});
