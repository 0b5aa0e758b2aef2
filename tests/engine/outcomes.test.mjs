// How each account's run ends, from real causes against the local bank and
// OVH fake: its outcome and reason in "account-done", the run's summary in
// "run-done" and its last log line; a halted account is not fetched again
// until its credentials are set anew.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { ending, startUnlocked, tempDirs } from './engine-client.mjs';
import { addBank, fakeFor as bankFor, IBAN, listing, PIN, STATEMENTS } from './fints-helpers.mjs';
import { addOvh, BILLS, fakeFor as ovhFor, KEYS } from './ovh-run.mjs';

const account = [{ number: '1234567890', iban: IBAN, statements: STATEMENTS.slice(0, 1) }];
const NONE = { ok: 0, error: 0, halted: 0, needsApproval: 0, cancelled: 0, simulated: 0, filed: 0 };

/** The engine's environment for both fakes at once: their two certificates in one file. */
function bothFakes(t, bank, ovh) {
  const dir = tempDirs(t).base;
  fs.mkdirSync(dir, { recursive: true });
  const ca = path.join(dir, 'ca.pem');
  fs.writeFileSync(ca, Buffer.concat([fs.readFileSync(bank.caFile), fs.readFileSync(ovh.caFile)]));
  return { ...bank.env, ...ovh.env, NODE_EXTRA_CA_CERTS: ca };
}

const since = (c, mark) => c.lines.slice(mark);
const done = (lines) => lines.filter((m) => m.event === 'account-done').map((m) => ending(m.payload));
const logged = (lines, id) =>
  lines
    .filter((m) => m.event === 'log' && m.payload.message.startsWith(`[${id}] `))
    .map((m) => `${m.payload.level} ${m.payload.message}`);

test('each outcome from its cause, with its reason, and the run summed up', async (t) => {
  const bank = await bankFor(t, {
    users: {
      kunde1: { pin: PIN, tan: 'decoupled', accounts: account },
      kunde2: { pin: PIN, tan: 'tan', accounts: account },
    },
  });
  const ovh = await ovhFor(t);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: bothFakes(t, bank, ovh) });
  await addBank(c, 'giro', { pin: 'Falsch-7731' });
  await addOvh(c, 'ovh-bad', { ...KEYS, appKey: 'ak-unknown-0000' });
  await c.call('addAccount', {
    account: {
      id: 'sim',
      label: 'Sim',
      source: 'gothaer',
      folder: 'Sim',
      credentials: { username: 'u', password: 'p' },
    },
  });
  await addOvh(c, 'ovh-ok');
  await addBank(c, 'tan', { username: 'kunde2' });

  const mark = c.lines.length;
  const run = c.request('runAll', {});
  // The user cancels the bank's question.
  const asked = await c.waitFor((m) => m.event === 'challenge');
  await c.call('cancelChallenge', { id: asked.payload.id });
  assert.equal((await run).result, null);

  const lines = since(c, mark);
  assert.deepEqual(done(lines), [
    { id: 'giro', outcome: 'halted', reason: 'Die Bank hat die PIN abgelehnt.', filed: 0 },
    { id: 'ovh-bad', outcome: 'error', reason: 'OVH lehnt den Application Key ab.', filed: 0 },
    { id: 'sim', outcome: 'simulated', filed: 0 },
    { id: 'ovh-ok', outcome: 'ok', filed: BILLS.length },
    { id: 'tan', outcome: 'cancelled', reason: 'Freigabe abgebrochen.', filed: 0 },
  ]);
  assert.deepEqual(lines.find((m) => m.event === 'run-done').payload, {
    ...NONE,
    ok: 1,
    error: 1,
    halted: 1,
    cancelled: 1,
    simulated: 1,
    filed: BILLS.length,
  });
  const summary = lines.filter((m) => m.event === 'log').at(-1).payload;
  assert.deepEqual(summary, {
    level: 'INFO',
    message: 'Abruf beendet: 1 erfolgreich, 1 simuliert, 1 mit Fehler, 0 übersprungen, 1 angehalten, 1 abgebrochen.',
  });
  // The halt is an ERROR line; the user's own cancel is none.
  assert.ok(logged(lines, 'giro').some((l) => l.startsWith('ERROR [giro] Die Bank hat die PIN abgelehnt')));
  assert.deepEqual(
    logged(lines, 'tan').filter((l) => !l.startsWith('INFO') && !l.startsWith('DEBUG')),
    [],
  );
  assert.ok(logged(lines, 'tan').includes('INFO [tan] Freigabe abgebrochen.'));
});

test('a halted account is not fetched again, by no run, until new credentials lift the halt', async (t) => {
  const bank = await bankFor(t, { users: { kunde1: { pin: PIN, tan: 'decoupled', accounts: account } } });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: bank.env });
  const wrong = 'Falsch-7731';
  const dir = path.join(dirs.docsDir, await addBank(c, 'giro', { pin: wrong }));
  await c.call('runAccount', { id: 'giro' });
  const first = await c.call('lastRuns');
  assert.deepEqual([first.giro.outcome, first.giro.halted], ['halted', true]);

  for (const method of ['runAccount', 'runAll']) {
    const mark = c.lines.length;
    await c.call(method, method === 'runAll' ? {} : { id: 'giro' });
    const lines = since(c, mark);
    assert.deepEqual(done(lines), [
      { id: 'giro', outcome: 'halted', reason: 'Die Bank hat die PIN abgelehnt.', filed: 0 },
    ]);
    assert.deepEqual(lines.find((m) => m.event === 'run-done').payload, { ...NONE, halted: 1 });
    assert.deepEqual(logged(lines, 'giro'), [
      'ERROR [giro] Die Bank hat die PIN abgelehnt – bitte Zugangsdaten prüfen. Weitere Abrufe dieses Kontos sind angehalten.',
      'INFO [giro] Nicht abgerufen: angehalten, bis die Zugangsdaten neu gesetzt sind.',
    ]);
  }
  assert.equal(bank.timesPinSent(wrong), 1, 'the refused PIN was sent again');
  // Not fetched, so no new run is noted: the card and the history keep the one that halted.
  assert.deepEqual(await c.call('lastRuns'), first);
  assert.equal((await c.call('accountHistory', { id: 'giro' })).length, 1);

  // Other edits leave the halt; new credentials lift it, and the account runs again.
  await c.call('setAccountOption', { id: 'giro', field: 'label', value: 'Giro' });
  assert.equal((await c.call('lastRuns')).giro.halted, true);
  await c.call('setCredentials', { id: 'giro', credentials: { username: 'kunde1', password: PIN } });
  assert.equal((await c.call('lastRuns')).giro.halted, false);
  const approve = setInterval(() => bank.waitingApprovals().forEach((r) => bank.approve(r)), 100);
  t.after(() => clearInterval(approve));
  await c.call('runAccount', { id: 'giro' });
  const again = await c.call('lastRuns');
  assert.deepEqual([again.giro.outcome, again.giro.filed, again.giro.halted], ['ok', 1, false]);
  assert.deepEqual(listing(dir), [`${STATEMENTS[0].date}_Kontoauszug_2024-001_7890.pdf`]);
  assert.deepEqual(
    (await c.call('accountHistory', { id: 'giro' })).map((r) => r.outcome),
    ['ok', 'halted'],
  );
});
