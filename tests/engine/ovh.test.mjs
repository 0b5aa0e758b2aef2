// OVH accounts fetch for real, here from a local fake of OVH's API that checks
// every signature: bills are filed once with their bytes, faults end one
// account's fetch with one ERROR line, and no secret reaches a log line or
// standard error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { pdfBytes } from './ovh-fake.mjs';
import { addOvh, assertNoSecrets, BILLS, fakeFor, KEYS, listing, logs, ofAccount } from './ovh-run.mjs';

test('a first run files every bill with its bytes and logs it; a second run files none', async (t) => {
  const fake = await fakeFor(t);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'ovh-main'));

  await c.call('runAccount', { id: 'ovh-main' });
  const names = BILLS.map((b) => `${b.date}_${b.id}.pdf`);
  assert.deepEqual(listing(dir), names);
  for (const b of BILLS) assert.deepEqual(fs.readFileSync(path.join(dir, `${b.date}_${b.id}.pdf`)), pdfBytes(b.id));
  assert.deepEqual(
    ofAccount(c, 'ovh-main').filter((l) => !l.startsWith('DEBUG')),
    [
      'INFO [ovh-main] Starte Abruf (Quelle: ovh) …',
      'INFO [ovh-main] 3 neue Rechnungen (von 3)',
      'INFO [ovh-main] Abgelegt: 2024-01-31_FR4100001.pdf (11.90 €)',
      'INFO [ovh-main] Abgelegt: 2024-02-29_FR4100002.pdf (23.80 €)',
      'INFO [ovh-main] Abgelegt: 2024-03-31_FR4100003.pdf (1 190.00 €)',
      'INFO [ovh-main] Fertig.',
    ],
  );
  assert.ok(logs(c).includes('INFO Abruf beendet: 1 erfolgreich, 0 simuliert, 0 mit Fehler, 0 übersprungen.'));
  // Every signed request passed the fake's checks.
  assert.deepEqual(fake.rejected, []);
  assert.equal(fake.verified, 1 + BILLS.length);

  const before = fake.requests.length;
  const mark = c.lines.length;
  await c.call('runAccount', { id: 'ovh-main' });
  assert.deepEqual(fake.requests.slice(before), ['GET /1.0/auth/time', 'GET /1.0/me/bill']);
  const second = c.lines.slice(mark).filter((m) => m.event === 'log').map((m) => m.payload.message);
  assert.ok(second.includes('[ovh-main] Keine neuen Rechnungen.'));
  assert.deepEqual(listing(dir), names);
  assert.deepEqual(fake.rejected, []);
  assertNoSecrets(c, fake);
});

test('with the local clock 10 minutes off either way the requests are still signed for the server\'s time', async (t) => {
  // Enough bills for many requests in a row: nothing may pile up on a socket
  // (Node would warn on standard error).
  const bills = Array.from({ length: 15 }, (_, i) => ({ id: `FR77${i}`, date: '2024-07-01', amount: `${i}.00 €`, pdf: 'ok' }));
  for (const clockOffset of [600, -600]) {
    const fake = await fakeFor(t, { clockOffset, bills });
    const dirs = tempDirs(t);
    const c = await startUnlocked(t, dirs, { env: fake.env });
    const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
    await c.call('runAccount', { id: 'o' });
    assert.deepEqual(fake.rejected, [], `offset ${clockOffset}`);
    assert.equal(listing(dir).length, bills.length, `offset ${clockOffset}`);
    assert.equal(c.stderr, '');
    c.child.kill();
  }
});

test('faults end only their account\'s fetch, each with one ERROR line and no file; the run goes on', async (t) => {
  const fake = await fakeFor(t, { behaviours: { 'ck-malformed-answer': 'malformed', 'ck-never-answers': 'hang' } });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_OVH_TIMEOUT_MS: '1500' } });
  const wrongSecret = 'as-wrong-secret-0000';
  const cases = [
    ['wrong-secret', { ...KEYS, appSecret: wrongSecret }, /^ERROR \[wrong-secret\] Anmeldung bei OVH abgelehnt: ungültige Signatur – bitte das OVH Application Secret prüfen\.$/],
    ['revoked', { ...KEYS, consumerKey: 'ck-revoked-1234' }, /^ERROR \[revoked\] Anmeldung bei OVH abgelehnt: diesen OVH Consumer Key gibt es nicht \(widerrufen oder falsch kopiert\) – bitte den Consumer Key prüfen oder einen neuen anlegen\.$/],
    ['malformed', { ...KEYS, consumerKey: 'ck-malformed-answer' }, /^ERROR \[malformed\] Ungültige Antwort der OVH-API auf \/me\/bill$/],
    ['hangs', { ...KEYS, consumerKey: 'ck-never-answers' }, /^ERROR \[hangs\] OVH-API: Zeitüberschreitung bei \/me\/bill/],
    ['incomplete', { appKey: KEYS.appKey, appSecret: KEYS.appSecret }, /^ERROR \[incomplete\] Zugangsdaten unvollständig – es fehlt: OVH Consumer Key\.$/],
    ['bad-key', { ...KEYS, appKey: 'ak mit Leerzeichen' }, /^ERROR \[bad-key\] OVH Application Key enthält ungültige Zeichen\.$/],
  ];
  for (const [id, credentials] of cases) await addOvh(c, id, credentials);
  await addOvh(c, 'good');

  await c.call('runAll', {});
  for (const [id, , expected] of cases) {
    const errors = ofAccount(c, id).filter((l) => l.startsWith('ERROR'));
    assert.equal(errors.length, 1, `${id}: ${errors.join(' | ')}`);
    assert.match(errors[0], expected);
    assert.deepEqual(listing(path.join(dirs.docsDir, 'OVH', id)), [], id);
  }
  const done = c.events('account-done').map((e) => e.payload.id);
  assert.deepEqual(done, [...cases.map(([id]) => id), 'good']);
  assert.equal(listing(path.join(dirs.docsDir, 'OVH', 'good')).length, BILLS.length);
  assert.ok(logs(c).includes(`INFO Abruf beendet: 1 erfolgreich, 0 simuliert, ${cases.length} mit Fehler, 0 übersprungen.`));
  assertNoSecrets(c, fake, [wrongSecret, 'ck-revoked-1234', 'ck-malformed-answer', 'ck-never-answers']);
});

test('a link that is no PDF or breaks off midway files nothing and leaves no part behind', async (t) => {
  const fake = await fakeFor(t, {
    bills: [
      { id: 'FR1', date: '2024-01-01', amount: '1.00 €', pdf: 'ok' },
      { id: 'FR2', date: '2024-02-01', amount: '2.00 €', pdf: 'html' },
      { id: 'FR3', date: '2024-03-01', amount: '3.00 €', pdf: 'midway' },
      { id: 'FR4', date: '2024-04-01', amount: '4.00 €', pdf: 'ok' },
    ],
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
  await c.call('runAccount', { id: 'o' });
  // The page that is no PDF is left out and the fetch goes on; the broken
  // transfer ends it, so FR4 waits for the next run.
  assert.deepEqual(listing(dir), ['2024-01-01_FR1.pdf']);
  assert.deepEqual(ofAccount(c, 'o').filter((l) => l.startsWith('ERROR')), [
    'ERROR [o] Rechnung FR2: die Antwort ist kein PDF – nicht abgelegt.',
    'ERROR [o] Rechnung FR3 konnte nicht geladen werden: Übertragung abgebrochen: Verbindung abgebrochen (ECONNRESET)',
  ]);
  assert.equal(c.events('account-done').length, 1);
  assertNoSecrets(c, fake);
});

test('an engine killed during a download leaves no file under the bill\'s name; the next run files it', async (t) => {
  const bills = [{ id: 'FR9', date: '2024-09-30', amount: '9.00 €', pdf: 'stall' }];
  const fake = await fakeFor(t, { bills });
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
  c.request('runAccount', { id: 'o' }).catch(() => {}); // never answered: the engine is killed
  const part = path.join(dir, '.2024-09-30_FR9.pdf.part');
  while (!(fs.existsSync(part) && fs.statSync(part).size > 0)) await new Promise((r) => setTimeout(r, 20));
  c.child.kill('SIGKILL');
  await c.exited;
  assert.deepEqual(listing(dir), ['.2024-09-30_FR9.pdf.part']);

  bills[0].pdf = 'ok';
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.call('runAccount', { id: 'o' });
  assert.deepEqual(listing(dir), ['2024-09-30_FR9.pdf']);
  assert.deepEqual(fs.readFileSync(path.join(dir, '2024-09-30_FR9.pdf')), pdfBytes('FR9'));
});

test('an unreachable API is one ERROR line; other sources say plainly that they are simulated', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await addOvh(c, 'o');
  await c.call('addAccount', { account: { id: 'd', label: 'D', source: 'dkb', folder: 'DKB', credentials: { username: 'u', password: 'p' } } });
  await c.call('addAccount', { account: { id: 's', label: 'S', source: 'stadtwerke', folder: 'S', credentials: { username: 'u', password: 'p' } } });
  await c.call('runAll', {});
  assert.deepEqual(ofAccount(c, 'o').filter((l) => l.startsWith('ERROR')), [
    'ERROR [o] OVH-API nicht erreichbar: Verbindung zu 127.0.0.1 abgelehnt (ECONNREFUSED)',
  ]);
  assert.ok(logs(c).includes('WARN [d] Für DKB gibt es noch keinen echten Abruf – simuliert.'));
  assert.ok(logs(c).includes('WARN [s] Für stadtwerke gibt es noch keinen echten Abruf – simuliert.'));
  assert.equal(c.events('account-done').length, 3);
  // The simulated accounts' runs went well, but they count apart from real fetches.
  assert.ok(logs(c).includes('INFO Abruf beendet: 0 erfolgreich, 2 simuliert, 1 mit Fehler, 0 übersprungen.'));
});
