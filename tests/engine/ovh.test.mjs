// OVH accounts fetch for real, here from a local fake of OVH's API that checks
// every signature: bills are filed once with their bytes, faults end one
// account's fetch with one ERROR line, and no secret reaches a log line or
// standard error.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, ending, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { pdfBytes, sizedPdf } from './ovh-fake.mjs';
import {
  addOvh,
  assertNoSecrets,
  BILLS,
  errorsOf,
  fakeFor,
  growingPart,
  KEYS,
  listing,
  logs,
  ofAccount,
  partPattern,
} from './ovh-run.mjs';

// Waits (a little) for the fake to see every connection closed.
async function closedAll(fake) {
  for (let i = 0; i < 100 && fake.connections().open > 0; i++) await new Promise((r) => setTimeout(r, 20));
  assert.equal(fake.connections().open, 0, 'connections left open after the run');
}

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
  // The run's eight requests went over one connection, closed at its end.
  assert.equal(fake.connections().opened, 1);
  await closedAll(fake);

  const before = fake.requests.length;
  const mark = c.lines.length;
  await c.call('runAccount', { id: 'ovh-main' });
  assert.deepEqual(fake.requests.slice(before), ['GET /1.0/auth/time', 'GET /1.0/me/bill']);
  const second = c.lines
    .slice(mark)
    .filter((m) => m.event === 'log')
    .map((m) => m.payload.message);
  assert.ok(second.includes('[ovh-main] Keine neuen Rechnungen.'));
  assert.deepEqual(listing(dir), names);
  assert.deepEqual(fake.rejected, []);
  assertNoSecrets(c, fake);
});

test("with the local clock 10 minutes off either way the requests are still signed for the server's time", async (t) => {
  // Enough bills for many requests in a row: nothing may pile up on a socket
  // (Node would warn on standard error).
  const bills = Array.from({ length: 15 }, (_, i) => ({
    id: `FR77${i}`,
    date: '2024-07-01',
    amount: `${i}.00 €`,
    pdf: 'ok',
  }));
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

test("refusals and faults end only their account's fetch, each with its own ERROR line and no file; the run goes on", async (t) => {
  const behaviours = {
    'ck-malformed-answer': 'malformed',
    'ck-never-answers': 'hang',
    'ck-not-validated': 'pending',
    'ck-no-list-right': 'no-list-right',
    'ck-no-detail-right': 'no-detail-right',
    'ck-maintenance': 'maintenance',
    'ck-slow-gateway': 'slow-gateway',
  };
  const fake = await fakeFor(t, { behaviours });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_OVH_TIMEOUT_MS: '1500' } });
  const wrongSecret = 'as-wrong-secret-0000';
  const ck = (consumerKey) => ({ ...KEYS, consumerKey });
  const grant = 'bitte einen neuen Consumer Key mit den Rechten „GET /me/bill“ und „GET /me/bill/*“ anlegen.';
  // Each case: the account, its keys, its ERROR line, and the reason its card shows.
  const cases = [
    [
      'wrong-secret',
      { ...KEYS, appSecret: wrongSecret },
      'Anmeldung bei OVH abgelehnt: ungültige Signatur – bitte das OVH Application Secret prüfen.',
      'OVH lehnt das Application Secret ab.',
    ],
    [
      'wrong-app-key',
      { ...KEYS, appKey: 'ak-unknown-0000' },
      'Anmeldung bei OVH abgelehnt: unbekannter Application Key – bitte den OVH Application Key prüfen.',
      'OVH lehnt den Application Key ab.',
    ],
    [
      'revoked',
      ck('ck-revoked-1234'),
      'Anmeldung bei OVH abgelehnt: diesen OVH Consumer Key gibt es nicht (widerrufen oder falsch kopiert) – bitte den Consumer Key prüfen oder einen neuen anlegen.',
      'OVH kennt den Consumer Key nicht.',
    ],
    [
      'pending',
      ck('ck-not-validated'),
      'Anmeldung bei OVH abgelehnt: der OVH Consumer Key ist nicht gültig (noch nicht freigegeben oder abgelaufen) – bitte die Freigabe-Seite des Keys öffnen und bestätigen oder einen neuen Consumer Key anlegen.',
      'Der OVH Consumer Key ist nicht freigegeben oder abgelaufen.',
    ],
    [
      'no-list',
      ck('ck-no-list-right'),
      `Zugriff verweigert: dem OVH Consumer Key fehlt das Recht „GET /me/bill“ – ${grant}`,
      'Dem OVH Consumer Key fehlt ein Recht für Rechnungen.',
    ],
    [
      'no-detail',
      ck('ck-no-detail-right'),
      `Zugriff verweigert: dem OVH Consumer Key fehlt das Recht „GET /me/bill/*“ – ${grant}`,
      'Dem OVH Consumer Key fehlt ein Recht für Rechnungen.',
    ],
    [
      'maintenance',
      ck('ck-maintenance'),
      'OVH-API nicht verfügbar (HTTP 503) – später erneut versuchen.',
      'OVH-API nicht verfügbar (HTTP 503) – später erneut versuchen.',
    ],
    [
      'gateway',
      ck('ck-slow-gateway'),
      'OVH-API nicht verfügbar (HTTP 408) – später erneut versuchen.',
      'OVH-API nicht verfügbar (HTTP 408) – später erneut versuchen.',
    ],
    [
      'malformed',
      ck('ck-malformed-answer'),
      'Ungültige Antwort der OVH-API auf /me/bill',
      'Ungültige Antwort der OVH-API auf /me/bill.',
    ],
    [
      'hangs',
      ck('ck-never-answers'),
      'OVH-API: Zeitüberschreitung bei /me/bill (2 s)',
      'OVH-API: Zeitüberschreitung bei /me/bill (2 s).',
    ],
    [
      'incomplete',
      { appKey: KEYS.appKey, appSecret: KEYS.appSecret },
      'Zugangsdaten unvollständig – es fehlt: OVH Consumer Key.',
      'Zugangsdaten unvollständig – es fehlt: OVH Consumer Key.',
    ],
    [
      'bad-key',
      { ...KEYS, appKey: 'ak mit Leerzeichen' },
      'OVH Application Key enthält ungültige Zeichen.',
      'OVH Application Key enthält ungültige Zeichen.',
    ],
  ];
  for (const [id, credentials] of cases) await addOvh(c, id, credentials);
  await addOvh(c, 'good');

  await c.call('runAll', {});
  for (const [id, , line] of cases) {
    assert.deepEqual(errorsOf(c, id), [`ERROR [${id}] ${line}`]);
    assert.deepEqual(listing(path.join(dirs.docsDir, 'OVH', id)), [], id);
  }
  // The fake answered as the real API does: 400 for the signature, 403 else.
  assert.deepEqual([...new Set(fake.rejected)].sort(), [
    'Invalid application key',
    'Invalid signature',
    'This credential does not exist',
  ]);
  assert.deepEqual(
    c.events('account-done').map((e) => ending(e.payload)),
    [
      ...cases.map(([id, , , reason]) => ({ id, outcome: 'error', reason, filed: 0 })),
      { id: 'good', outcome: 'ok', filed: BILLS.length },
    ],
  );
  assert.equal(listing(path.join(dirs.docsDir, 'OVH', 'good')).length, BILLS.length);
  assert.ok(
    logs(c).includes(`INFO Abruf beendet: 1 erfolgreich, 0 simuliert, ${cases.length} mit Fehler, 0 übersprungen.`),
  );
  assertNoSecrets(c, fake, [wrongSecret, 'ck-revoked-1234', ...Object.keys(behaviours)]);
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
  assert.deepEqual(
    ofAccount(c, 'o').filter((l) => l.startsWith('ERROR')),
    [
      'ERROR [o] Rechnung FR2: die Antwort ist kein PDF – nicht abgelegt.',
      'ERROR [o] Rechnung FR3 konnte nicht geladen werden: Übertragung abgebrochen: Verbindung abgebrochen (ECONNRESET)',
    ],
  );
  assert.equal(c.events('account-done').length, 1);
  assertNoSecrets(c, fake);
});

test("an engine killed during a download leaves no file under the bill's name; the next run files it", async (t) => {
  // Large enough to be written to its part as it arrives (smaller ones are held in memory).
  const bills = [{ id: 'FR9', date: '2024-09-30', amount: '9.00 €', pdf: 'stall', size: 3 * 1024 * 1024 }];
  const fake = await fakeFor(t, { bills });
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
  c.request('runAccount', { id: 'o' }).catch(() => {}); // never answered: the engine is killed
  while (growingPart(dir, '2024-09-30_FR9.pdf') === undefined) await new Promise((r) => setTimeout(r, 20));
  c.child.kill('SIGKILL');
  await c.exited;
  const left = listing(dir);
  assert.equal(left.length, 1);
  assert.match(left[0], partPattern('2024-09-30_FR9.pdf'));

  bills[0].pdf = 'ok';
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.call('runAccount', { id: 'o' });
  assert.deepEqual(listing(dir), ['2024-09-30_FR9.pdf']);
  assert.deepEqual(fs.readFileSync(path.join(dir, '2024-09-30_FR9.pdf')), sizedPdf('FR9', bills[0].size));
});

test('cancelling during a download cuts it off and removes its part; bills filed before stay, later ones are not fetched', async (t) => {
  const bills = [
    { id: 'FR1', date: '2024-01-31', amount: '1.00 €', pdf: 'ok' },
    { id: 'FR2', date: '2024-02-29', amount: '2.00 €', pdf: 'stall', size: 3 * 1024 * 1024 },
    { id: 'FR3', date: '2024-03-31', amount: '3.00 €', pdf: 'ok' },
  ];
  const fake = await fakeFor(t, { bills });
  const dirs = tempDirs(t);
  // The stalled link would hold the run for the whole time limit: only the cancel can end it early.
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_OVH_TIMEOUT_MS: '300000' } });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
  await c.call('addAccount', {
    account: { id: 'later', label: 'L', source: 'dkb', folder: 'DKB', credentials: { username: 'u', password: 'p' } },
  });
  const run = c.request('runAll', {});
  while (growingPart(dir, '2024-02-29_FR2.pdf') === undefined) await new Promise((r) => setTimeout(r, 20));
  assert.equal(await c.call('cancelRun'), null);
  // A guard against waiting out the time limit, not a speed goal.
  let guard;
  const stuck = new Promise((_, reject) => {
    guard = setTimeout(() => reject(new Error('the cancelled download was not cut off')), 60_000);
  });
  assert.equal((await Promise.race([run, stuck])).result, null);
  clearTimeout(guard);

  assert.deepEqual(listing(dir), ['2024-01-31_FR1.pdf']);
  assert.equal(
    fake.requests.some((r) => r.includes('FR3')),
    false,
  );
  // The kept connection and the stalled one are closed.
  await closedAll(fake);
  const lines = logs(c);
  assert.equal(lines.filter((l) => l.startsWith('ERROR')).length, 0, lines.join('\n'));
  assert.ok(lines.includes('INFO [o] Abgebrochen.'));
  assert.equal(
    lines.some((l) => l.includes('[later]')),
    false,
  );
  assert.ok(lines.includes('INFO Abruf abgebrochen.'));
  // The bill filed before the cancel counts; the account that never started does not.
  assert.deepEqual(c.events('run-done'), [
    {
      event: 'run-done',
      payload: { ok: 0, error: 0, halted: 0, needsApproval: 0, cancelled: 1, simulated: 0, filed: 1 },
    },
  ]);
  assertNoSecrets(c, fake);
});
