// A hostile or broken server must not bring the engine down or make it file
// anything wrong: answers are bounded in size and time (and a fired limit
// closes the connection), documents are checked whole and followed only to
// the provider's own domains.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { pdfBytes } from './ovh-fake.mjs';
import { addOvh, errorsOf, fakeFor, KEYS, listing, logs } from './ovh-run.mjs';

// Settles when every socket of a call the fake never finished has closed; a
// socket our side left open fails the test instead of hanging it.
async function assertHungSocketsClosed(fake) {
  let timer;
  const open = new Promise((resolve) => (timer = setTimeout(() => resolve('open'), 5000)));
  const closed = Promise.all(fake.hangs).then(() => 'closed');
  assert.equal(await Promise.race([closed, open]), 'closed', 'a connection the engine gave up on is still open');
  clearTimeout(timer);
}

test('an endless, a hanging and a broken API answer each end only their account, and their connections are closed', async (t) => {
  const fake = await fakeFor(t, {
    behaviours: { 'ck-endless': 'endless', 'ck-hang': 'hang', 'ck-aborted': 'aborted' },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_OVH_TIMEOUT_MS: '1500' } });
  const cases = [
    ['endless', 'ck-endless', 'ERROR [endless] Antwort der OVH-API auf /me/bill ist größer als 8 MiB – abgebrochen.'],
    ['hang', 'ck-hang', 'ERROR [hang] OVH-API: Zeitüberschreitung bei /me/bill (2 s)'],
    [
      'aborted',
      'ck-aborted',
      'ERROR [aborted] OVH-API: Antwort auf /me/bill abgebrochen – Verbindung abgebrochen (ECONNRESET)',
    ],
  ];
  for (const [id, consumerKey] of cases) await addOvh(c, id, { ...KEYS, consumerKey });
  await addOvh(c, 'good');

  await c.call('runAll', {});
  for (const [id, , line] of cases) assert.deepEqual(errorsOf(c, id), [line]);
  assert.equal(listing(path.join(dirs.docsDir, 'OVH', 'good')).length, 3);
  assert.ok(logs(c).includes('INFO Abruf beendet: 1 erfolgreich, 0 simuliert, 3 mit Fehler, 0 übersprungen.'));
  assert.equal(fake.hangs.length, 2);
  await assertHungSocketsClosed(fake);
  // The engine is still there and answers.
  assert.ok(Array.isArray(await c.call('listAccounts', {})));
});

test('a document refused for its link, status, kind, end or size is left out with one ERROR line; the others are filed', async (t) => {
  const bills = [
    { id: 'FR1', date: '2024-01-01', amount: '1.00 €', pdf: 'ok' },
    { id: 'FR2', date: '2024-02-01', amount: '2.00 €', pdf: 'foreign' },
    { id: 'FR3', date: '2024-03-01', amount: '3.00 €', pdf: 'redirect' },
    { id: 'FR4', date: '2024-04-01', amount: '4.00 €', pdf: '404' },
    { id: 'FR5', date: '2024-05-01', amount: '5.00 €', pdf: 'html' },
    { id: 'FR6', date: '2024-06-01', amount: '6.00 €', pdf: 'truncated' },
    { id: 'FR7', date: '2024-07-01', amount: '7.00 €', pdf: 'ok', size: 20_000 },
    { id: 'FR8', date: '2024-08-01', amount: '8.00 €', pdf: 'ok', size: 16 * 1024 },
  ];
  const fake = await fakeFor(t, { bills });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_MAX_DOCUMENT_BYTES: String(16 * 1024) } });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));

  await c.call('runAccount', { id: 'o' });
  assert.deepEqual(errorsOf(c, 'o'), [
    'ERROR [o] Rechnung FR2: PDF-Link auf einen fremden Server (localhost) – nicht abgelegt.',
    'ERROR [o] Rechnung FR3: PDF-Link auf einen fremden Server (localhost) – nicht abgelegt.',
    'ERROR [o] Rechnung FR4: der PDF-Link antwortet mit HTTP 404 – nicht abgelegt, nächster Versuch beim nächsten Abruf.',
    'ERROR [o] Rechnung FR5: die Antwort ist kein PDF – nicht abgelegt.',
    'ERROR [o] Rechnung FR6: das PDF ist unvollständig (kein %%EOF am Ende) – nicht abgelegt.',
    'ERROR [o] Rechnung FR7: das PDF ist größer als die Höchstgrenze von 16 KiB (QUILLARO_MAX_DOCUMENT_BYTES) – nicht abgelegt.',
  ]);
  // Exactly at the limit is still taken; nothing half-written stays.
  assert.deepEqual(listing(dir), ['2024-01-01_FR1.pdf', '2024-08-01_FR8.pdf']);
  assert.deepEqual(fs.readFileSync(path.join(dir, '2024-01-01_FR1.pdf')), pdfBytes('FR1'));
  // Neither the foreign link nor the redirect to it was followed.
  assert.equal(
    fake.hosts.some((h) => h.startsWith('localhost')),
    false,
  );

  // The refused ones are tried again next time; the cut one now arrives whole.
  bills[5].pdf = 'ok';
  await c.call('runAccount', { id: 'o' });
  assert.ok(listing(dir).includes('2024-06-01_FR6.pdf'));
});

test('a download that stalls, drips or breaks off ends the fetch with its own cause, within the configured limit', async (t) => {
  const cases = [
    ['stall', '1500', 'ERROR [o] Rechnung FR1 konnte nicht geladen werden: Zeitüberschreitung (2 s ohne Antwort)'],
    ['drip', '1500', 'ERROR [o] Rechnung FR1 konnte nicht geladen werden: Zeitüberschreitung (nach 15 s)'],
    [
      'midway',
      '30000',
      'ERROR [o] Rechnung FR1 konnte nicht geladen werden: Übertragung abgebrochen: Verbindung abgebrochen (ECONNRESET)',
    ],
  ];
  // The cases run side by side, each with its own fake and engine.
  await Promise.all(
    cases.map(async ([pdf, timeout, line]) => {
      const fake = await fakeFor(t, {
        bills: [
          { id: 'FR1', date: '2024-01-01', amount: '1.00 €', pdf },
          { id: 'FR2', date: '2024-02-01', amount: '2.00 €', pdf: 'ok' },
        ],
      });
      const dirs = tempDirs(t);
      const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_OVH_TIMEOUT_MS: timeout } });
      const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
      await c.call('runAccount', { id: 'o' });
      assert.deepEqual(errorsOf(c, 'o'), [line], pdf);
      assert.deepEqual(listing(dir), [], pdf);
    }),
  );
});
