// A bank login beyond the families' own ways: where its dialog goes (the
// address the bank announces, the account's own), what new credentials
// forget, which of the bank's codes an error names, and the bank's texts and
// images on their way to the page.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { addBank, approver, fakeFor, IBAN, listing, ofAccount, PIN, STATEMENTS } from './fints-helpers.mjs';
import { firstOf } from './fints-profiles/common.mjs';
import { dkb } from './fints-profiles/dkb.mjs';

const ENV = { QUILLARO_FINTS_APPROVAL_MS: '20000' };
const giro = (extra) => [{ number: '1234567890', iban: IBAN, ...extra }];
const pathsOf = (requests) => [...new Set(requests.map((r) => r.path))];

async function bankRun(t, fakeOptions, { id = 'giro', ...bank } = {}) {
  const fake = await fakeFor(t, fakeOptions);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, ...ENV } });
  const dir = path.join(dirs.docsDir, await addBank(c, id, bank));
  const user = approver(c, fake);
  t.after(user.stop);
  return { fake, c, dir, user };
}

test('the address the bank announces is used from the next run on; one that cannot be reached is given up again; an own address goes first', async (t) => {
  const users = { kunde1: { pin: PIN, tan: 'decoupled', accounts: giro({ statements: STATEMENTS.slice(0, 1) }) } };
  const { fake, c } = await bankRun(t, { users });
  const origin = fake.url.replace(/^https:\/\/|\/fints$/g, '');
  fake.announced = `${origin}/fints/neu`;

  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(pathsOf(fake.requests), ['/fints']);
  let mark = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(pathsOf(fake.requests.slice(mark)), ['/fints/neu']);

  // An address the bank announced that turns out unreachable: this run
  // fails, the next goes to the known one again.
  const dirs2 = await bankRun(t, { users });
  const other = dirs2.fake;
  other.announced = '127.0.0.1:9/fints';
  await dirs2.c.call('runAccount', { id: 'giro' });
  await dirs2.c.call('runAccount', { id: 'giro' });
  const failed = ofAccount(dirs2.c, 'giro');
  assert.ok(
    failed.some((l) => /^ERROR \[giro\] Die Bank ist nicht erreichbar/.test(l)),
    failed.join('\n'),
  );
  assert.ok(
    failed.some((l) =>
      /^WARN \[giro\] Die von der Bank angekündigte Adresse ist nicht erreichbar – der nächste Abruf nutzt wieder 127\.0\.0\.1:\d+\.$/.test(
        l,
      ),
    ),
  );
  mark = other.requests.length;
  await dirs2.c.call('runAccount', { id: 'giro' });
  assert.deepEqual(pathsOf(other.requests.slice(mark)), ['/fints']);

  // The account's own address (https only) beats the rest.
  await assert.rejects(c.call('setAccountOption', { id: 'giro', field: 'fintsUrl', value: `http://${origin}/fints` }), {
    message: 'Die FinTS-Adresse muss eine https-Adresse sein (ohne Benutzername und Passwort).',
  });
  await c.call('setAccountOption', { id: 'giro', field: 'fintsUrl', value: ` ${fake.url}/eigen ` });
  mark = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(pathsOf(fake.requests.slice(mark)), ['/fints/eigen']);
  const shown = await c.call('accountOptions', { id: 'giro' });
  assert.equal(shown.find((o) => o.key === 'fintsUrl').value, `${fake.url}/eigen`);
  // Emptied, the known address serves again.
  await c.call('setAccountOption', { id: 'giro', field: 'fintsUrl', value: '' });
  mark = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.ok(pathsOf(fake.requests.slice(mark)).every((p) => p !== '/fints/eigen'));
  assert.equal(ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')).length, 0, ofAccount(c, 'giro').join('\n'));
});

test('options belong to bank accounts only; new credentials, even the same again, make the next run synchronise afresh', async (t) => {
  const users = { kunde1: { pin: PIN, tan: 'decoupled', accounts: giro({ statements: STATEMENTS.slice(0, 1) }) } };
  const { fake, c } = await bankRun(t, { users });
  await c.call('addAccount', { account: { id: 'ins', label: 'Versicherung', source: 'gothaer', folder: 'Ins' } });
  await assert.rejects(c.call('setAccountOption', { id: 'ins', field: 'fintsUrl', value: 'https://x.example/fints' }), {
    message: 'Unbekannte Option "fintsUrl" (erlaubt: label, folder, disabled).',
  });
  assert.deepEqual(await c.call('accountOptions', { id: 'ins' }), []);
  // Before a first login the bank account offers its address only.
  assert.deepEqual(
    (await c.call('accountOptions', { id: 'giro' })).map((o) => o.key),
    ['fintsUrl'],
  );

  await c.call('runAccount', { id: 'giro' });
  let mark = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.equal(
    fake.requests.slice(mark).some((r) => r.segments.includes('HKSYN')),
    false,
  );
  await c.call('setCredentials', { id: 'giro', credentials: { username: 'kunde1', password: PIN } });
  mark = fake.requests.length;
  await c.call('runAccount', { id: 'giro' });
  assert.ok(
    fake.requests.slice(mark).some((r) => r.segments.includes('HKSYN')),
    'synchronised afresh',
  );
  assert.equal(ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')).length, 0);
});

test("an error names the segment's own code and text, not the message's generic 9050", async (t) => {
  const users = { kunde1: { pin: PIN, tan: 'app', accounts: giro({ statements: STATEMENTS }) } };
  const family = dkb(users);
  const refused = ({ find, reply, answer }) =>
    find('HKEKA')
      ? reply([answer(9010, 'Elektronischer Kontoauszug derzeit nicht abrufbar.')], [], {
          global: [answer(9050, 'Teilweise liegen Fehler vor.')],
        })
      : undefined;
  const { c, dir } = await bankRun(t, {
    ...family,
    hooks: { ...family.hooks, handle: firstOf(refused, family.hooks.handle) },
  });
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(
    ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')),
    ['ERROR [giro] Die Bank meldet 9010: Elektronischer Kontoauszug derzeit nicht abrufbar.'],
  );
  assert.deepEqual(listing(dir), []);
});

test("the bank's challenge reaches the page without bidirectional controls, a photoTAN image only when its size is sane", async (t) => {
  // UTF-8 as some banks send it inside FinTS's ISO 8859-1, with a right-to-left override.
  const text = Buffer.from('Freigabe für \u202eKonto 7890\u202c bestätigen', 'utf8').toString('latin1');
  const users = { kunde1: { pin: PIN, tan: 'tan', accounts: giro({ statements: STATEMENTS.slice(0, 1) }) } };
  const { c, user } = await bankRun(t, { users, hooks: { challengeText: () => text } });
  await c.call('runAccount', { id: 'giro' });
  assert.equal(user.seen[0].text, 'Freigabe für Konto 7890 bestätigen');

  // A PNG of 16000 × 16000 pixels in a few bytes: its header says so.
  const ihdr = Buffer.alloc(25);
  ihdr.writeUInt32BE(13, 0);
  ihdr.write('IHDR', 4, 'latin1');
  ihdr.writeUInt32BE(16000, 8);
  ihdr.writeUInt32BE(16000, 12);
  ihdr.writeUInt8(8, 16);
  ihdr.writeUInt8(6, 17);
  const huge = Buffer.concat([Buffer.from('89504e470d0a1a0a', 'hex'), ihdr, Buffer.alloc(64)]);
  const photo = await bankRun(t, { users: { kunde1: { ...users.kunde1, tan: 'photo' } }, hooks: { photo: huge } });
  await photo.c.call('runAccount', { id: 'giro' });
  assert.deepEqual(photo.user.seen, []);
  assert.deepEqual(
    ofAccount(photo.c, 'giro').filter((l) => l.startsWith('ERROR')),
    [
      'ERROR [giro] Das photoTAN-Bild der Bank ist zu groß, um es anzuzeigen (16000 × 16000 Pixel) – Freigabe nicht möglich.',
    ],
  );
  assert.deepEqual(photo.fake.openDialogs(), []);
});
