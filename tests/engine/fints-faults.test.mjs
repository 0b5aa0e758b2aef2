// Bank accounts over FinTS when things go wrong: a refused PIN is never sent
// again, faults end one account with one ERROR line and every dialog ends, no
// bank is contacted without a product id, and a run waiting on the user can be
// cancelled or locked away. No PIN or TAN shows anywhere.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, ending, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import {
  addBank,
  approver,
  assertNoSecrets,
  fakeFor,
  IBAN,
  listing,
  ofAccount,
  PIN,
  STATEMENTS,
  transactions,
} from './fints-helpers.mjs';

test('a refused PIN is sent once: the run stops the account with the set line, later runs skip it without contacting the bank, new credentials lift the stop', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: {
        pin: PIN,
        tan: 'decoupled',
        accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }],
      },
    },
  });
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  const wrong = 'Falsch-7731';
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { pin: wrong }));
  await addBank(c, 'other', { source: 'gothaer', folder: 'Other' });
  const line =
    'ERROR [giro] Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen. Weitere Abrufe dieses Kontos sind angehalten.';

  await c.call('runAll', {});
  assert.deepEqual(
    ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')),
    [line],
  );
  assert.equal(fake.timesPinSent(wrong), 1);
  // The next account still ran.
  assert.ok(ofAccount(c, 'other').includes('INFO [other] Fertig.'));

  // The stop outlives the engine: a new one (as after a restart) keeps it.
  c.child.kill();
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  const user = approver(c, fake);
  t.after(user.stop);
  const mark = c.lines.length;
  await c.call('runAccount', { id: 'giro' });
  await c.call('runAll', {});
  assert.equal(fake.timesPinSent(wrong), 1, 'the refused PIN was sent again');
  const later = c.lines
    .slice(mark)
    .filter((m) => m.event === 'log' && m.payload.message.startsWith('[giro] '))
    .map((m) => `${m.payload.level} ${m.payload.message}`);
  assert.deepEqual(
    later.filter((l) => l.startsWith('ERROR')),
    [line, line],
  );
  assert.deepEqual(listing(dir), []);

  // Set anew (here: the right PIN), the account runs again.
  await c.call('setCredentials', { id: 'giro', credentials: { username: 'kunde1', password: PIN } });
  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(listing(dir), [`${STATEMENTS[0].date}_Kontoauszug_2024-001_7890.pdf`]);
  assert.equal(fake.timesPinSent(wrong), 1);
  assertNoSecrets(c, dirs.base, [wrong, PIN]);
});

test('faults end one account each with one ERROR line, every dialog the bank left open is ended, and the next account runs', async (t) => {
  const account = (statements = STATEMENTS.slice(0, 1)) => [{ number: '1234567890', iban: IBAN, statements }];
  const fake = await fakeFor(t, {
    users: {
      ok: { pin: PIN, tan: 'decoupled', accounts: account() },
      wrongtan: { pin: PIN, tan: 'tan', accounts: account() },
      never: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'never' },
      declined: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'decline' },
      aborted: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'abort' },
      broken: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'http500' },
      html: { pin: PIN, tan: 'decoupled', accounts: account(), fault: 'notfints' },
      notpdf: {
        pin: PIN,
        tan: 'decoupled',
        accounts: account([{ year: 2024, number: 9, date: '2024-09-30', pdf: Buffer.from('<html>kein PDF</html>') }]),
      },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '2500' } });
  const cases = [
    ['wrongtan', /^ERROR \[wrongtan\] Die Bank meldet 9941: TAN ungültig\.$/],
    ['never', /^ERROR \[never\] Freigabe nicht erteilt – Zeit abgelaufen\.$/],
    ['declined', /^ERROR \[declined\] Die Bank meldet 9210: Auftrag abgelehnt\.$/],
    ['aborted', /^ERROR \[aborted\] Die Bank meldet 9800: Dialog abgebrochen - bitte später erneut versuchen\.$/],
    ['broken', /^ERROR \[broken\] Die Bank antwortet mit HTTP 500\.$/],
    ['html', /^ERROR \[html\] Die Antwort der Bank ist keine FinTS-Nachricht \(HTTP 200\)\.$/],
    ['notpdf', /^ERROR \[notpdf\] Kontoauszug 2024-009: die Bank liefert kein PDF – nicht abgelegt\.$/],
  ];
  for (const [id] of cases) await addBank(c, id, { username: id });
  await addBank(c, 'good', { username: 'ok' });
  // Approvals are given except for "never" and "declined"; the TAN typed for "wrongtan" is wrong.
  const user = approver(c, fake, { tan: '000000' });
  t.after(user.stop);

  await c.call('runAll', {});
  for (const [id, expected] of cases) {
    const errors = ofAccount(c, id).filter((l) => l.startsWith('ERROR'));
    assert.equal(errors.length, 1, `${id}: ${errors.join(' | ')}`);
    assert.match(errors[0], expected);
    assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank', id)), [], id);
  }
  assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank', 'good')), [
    `${STATEMENTS[0].date}_Kontoauszug_2024-001_7890.pdf`,
  ]);
  assert.deepEqual(
    c.events('account-done').map((e) => e.payload.id),
    [...cases.map(([id]) => id), 'good'],
  );
  // Every challenge that was opened was withdrawn.
  assert.deepEqual(
    c
      .events('challenge-done')
      .map((e) => e.payload.id)
      .sort(),
    c
      .events('challenge')
      .map((e) => e.payload.id)
      .sort(),
  );
  // The dialog left waiting for an approval was ended by the client (HKEND).
  assert.deepEqual(fake.openDialogs(), []);
  const neverDialog = fake.requests.find((r) => r.login === 'never').dialogId;
  assert.ok(fake.requests.some((r) => r.dialogId === neverDialog && r.segments.includes('HKEND')));
  assertNoSecrets(c, dirs.base, [PIN, '000000', ...fake.issuedTans]);
});

test('an unreadable camt answer files no month file and says so in one ERROR line, with nothing on standard error', async (t) => {
  const fake = await fakeFor(t, {
    profile: 'camt',
    users: {
      kunde1: {
        pin: PIN,
        tan: 'decoupled',
        accounts: [{ number: '1234567890', iban: IBAN, transactions: transactions(), brokenCamt: true }],
      },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);

  await c.call('runAccount', { id: 'giro' });
  assert.deepEqual(
    ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')),
    ['ERROR [giro] Die Umsätze der Bank sind nicht lesbar – keine Monatsdatei abgelegt (…7890).'],
  );
  assert.deepEqual(listing(dir), []);
  assert.equal(c.stderr, '');
});

test('without a product id, with an address that is not https, or for a bank without a known address, no bank is contacted and the log says why', async (t) => {
  const fake = await fakeFor(t, { users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: [] } } });
  const dirs = tempDirs(t);
  const cases = [
    [
      { ...fake.env, QUILLARO_FINTS_PRODUCT_ID: '' },
      'dkb',
      'ERROR [a] QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt – ohne registrierte FinTS-Produkt-ID wird keine Bank kontaktiert (siehe README).',
    ],
    [
      { ...fake.env, QUILLARO_FINTS_URL: fake.url.replace('https:', 'http:') },
      'ing',
      'ERROR [a] QUILLARO_FINTS_URL ist keine gültige https-Adresse.',
    ],
    [
      { ...fake.env, QUILLARO_FINTS_URL: '' },
      'vw-bank',
      'WARN [a] VW Bank bietet keinen FinTS-Zugang, nur die PSD2-Schnittstelle, die zugelassenen Drittanbietern vorbehalten ist – Kontoauszüge, die per E-Mail kommen, holt ein E-Mail-Postfach-Konto – simuliert.',
    ],
    [
      fake.env,
      'fyrst',
      'WARN [a] Für Fyrst ist die Bankleitzahl nicht eindeutig: die Konten liegen unter vielen Bankleitzahlen der Deutschen Bank, und weder die Institutsdaten noch der Benutzername sagen, welche gilt. Ein Fyrst-Konto lässt sich als „Andere Bank (FinTS)“ mit seiner IBAN anlegen – simuliert.',
    ],
  ];
  for (const [env, source, line] of cases) {
    const c = await EngineClient.start(dirs, env);
    t.after(() => c.child.kill());
    if (!fs.existsSync(dirs.configDir)) {
      await c.call('createConfig', { password: PASSWORD });
    }
    await c.call('unlock', { password: PASSWORD });
    await c.call('removeAccount', { id: 'a' }).catch(() => {});
    await addBank(c, 'a', { source });
    await c.call('runAccount', { id: 'a' });
    assert.ok(ofAccount(c, 'a').includes(line), `${source}: ${ofAccount(c, 'a').join(' | ')}`);
    c.child.kill();
  }
  assert.deepEqual(fake.requests, []);
});

test('while a run waits on a TAN the engine answers other calls; cancelling the question or the run, or locking, ends the wait, and a wrong answer is refused', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: {
        pin: PIN,
        tan: 'tan',
        accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }],
      },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await addBank(c, 'giro');

  for (const how of ['cancel', 'lock', 'cancelRun']) {
    const mark = c.lines.length;
    const run = c.request('runAccount', { id: 'giro' });
    const asked = await c.waitFor((m) => m.event === 'challenge' && c.lines.indexOf(m) >= mark);
    assert.equal(asked.payload.kind, 'tan');
    // Other calls are answered meanwhile.
    assert.equal((await c.call('listAccounts')).length, 1);
    await assert.rejects(c.call('answerChallenge', { id: asked.payload.id, tan: '' }), {
      message: 'Bitte eine gültige TAN eingeben.',
    });
    await assert.rejects(c.call('answerChallenge', { id: 'unbekannt', tan: '123456' }), {
      message: 'Diese Freigabe ist nicht mehr offen.',
    });
    if (how === 'cancel') await c.call('cancelChallenge', { id: asked.payload.id });
    else if (how === 'lock') await c.call('lock');
    else await c.call('cancelRun');
    await c.waitFor((m) => m.event === 'challenge-done' && m.payload.id === asked.payload.id);
    const reply = await run;
    assert.equal(reply.result, null);
    const since = c.lines.slice(mark);
    const logged = (level) =>
      since.filter((m) => m.event === 'log' && m.payload.level === level).map((m) => m.payload.message);
    // Cancelled by the user, the run or the question, is no error: an INFO line and the outcome "cancelled".
    assert.deepEqual(logged('ERROR'), [], how);
    const reason = how === 'cancelRun' ? 'Abruf abgebrochen.' : 'Freigabe abgebrochen.';
    assert.ok(logged('INFO').includes(how === 'cancelRun' ? '[giro] Abgebrochen.' : `[giro] ${reason}`), how);
    assert.deepEqual(
      since.filter((m) => m.event === 'account-done').map((m) => ending(m.payload)),
      [{ id: 'giro', outcome: 'cancelled', reason, filed: 0 }],
      how,
    );
    assert.deepEqual(since.find((m) => m.event === 'run-done').payload, {
      ok: 0,
      error: 0,
      halted: 0,
      needsApproval: 0,
      cancelled: 1,
      simulated: 0,
      filed: 0,
    });
    await assert.rejects(
      c.call('cancelChallenge', { id: asked.payload.id }),
      how === 'lock' ? { message: /gesperrt/ } : { message: 'Diese Freigabe ist nicht mehr offen.' },
    );
    if (how === 'lock') await c.call('unlock', { password: PASSWORD });
  }
  // The abandoned dialogs were ended.
  assert.deepEqual(fake.openDialogs(), []);
  assert.equal(fake.acked.size, 0);
});
