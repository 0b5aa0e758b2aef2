// Simulated fetch runs: events, their order, folders, and requests served
// while a run goes on.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { ending, startUnlocked, tempDirs } from './engine-client.mjs';

// The events of the conversation, reduced to names (and ids), in order.
const trace = (c) =>
  c.lines
    .filter(
      (m) => m.event === 'account-start' || m.event === 'account-done' || m.event === 'run-done' || m.id !== undefined,
    )
    .map((m) => (m.event ? `${m.event}${m.payload?.id ? `:${m.payload.id}` : ''}` : `reply:${m.id}`));

test('runAll of the demo: start/done per enabled account, disabled skipped, every enabled account runs cleanly', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { demo: true });
  const accounts = await c.call('listAccounts');
  const enabled = accounts.filter((a) => !a.disabled).map((a) => a.id);
  const disabled = accounts.filter((a) => a.disabled);
  assert.ok(enabled.length >= 4 && disabled.length >= 1);
  // The demo's accounts of real sources are examples, disabled: no demo run reaches a real provider.
  const real = new Set((await c.call('sources')).filter((s) => s.real).map((s) => s.key));
  for (const a of accounts.filter((x) => real.has(x.source))) {
    assert.equal(a.disabled, true, a.id);
    assert.match(a.label, /\(Beispiel\)$/, a.id);
  }

  const firstRunLine = c.lines.length;
  const reply = await c.request('runAll', {});
  assert.equal(reply.result, null);
  const run = trace({ lines: c.lines.slice(firstRunLine) });
  assert.deepEqual(run, [
    ...enabled.flatMap((id) => [`account-start:${id}`, `account-done:${id}`]),
    'run-done',
    `reply:${reply.id}`,
  ]);

  const logs = c.events('log').map((e) => e.payload);
  for (const l of logs) assert.deepEqual(Object.keys(l).sort(), ['level', 'message']);
  assert.deepEqual([...new Set(logs.map((l) => l.level))].sort(), ['DEBUG', 'INFO', 'WARN']);
  for (const id of enabled)
    assert.ok(
      logs.some((l) => l.message.includes(`[${id}]`)),
      id,
    );
  for (const a of disabled) {
    assert.ok(logs.some((l) => l.message.includes(`[${a.id}]`) && l.message.includes('deaktiviert')));
    assert.equal(fs.existsSync(path.join(dirs.docsDir, a.folder)), false);
  }
  assert.deepEqual(
    c.events('account-done').map((e) => ending(e.payload)),
    enabled.map((id) => ({ id, outcome: 'simulated', filed: 0 })),
  );
  // Each carries the account's record as "listAccounts" has it, credentials left out.
  const listed = new Map((await c.call('listAccounts')).map((a) => [a.id, a]));
  for (const e of c.events('account-done')) assert.deepEqual(e.payload.account, listed.get(e.payload.id));
  assert.deepEqual(c.events('run-done')[0].payload, {
    ok: 0,
    error: 0,
    halted: 0,
    needsApproval: 0,
    cancelled: 0,
    simulated: enabled.length,
    filed: 0,
  });
  for (const id of enabled) {
    const st = fs.statSync(path.join(dirs.docsDir, accounts.find((a) => a.id === id).folder));
    assert.ok(st.isDirectory());
    assert.equal(st.mode & 0o777, 0o700);
  }
});

test('runAccount runs one account into its sub-folder; a second run meanwhile is refused; reads are served during a run', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { QUILLARO_RUN_STEP_MS: '150' } });
  await c.call('addAccount', {
    account: {
      id: 'g',
      label: 'G',
      source: 'gothaer',
      folder: 'Bank/Giro',
      credentials: { username: 'u', password: 'p' },
    },
  });

  const run = c.request('runAccount', { id: 'g' });
  await c.waitFor((m) => m.event === 'account-start');
  await assert.rejects(c.call('runAll', {}), { message: 'Es läuft bereits ein Abruf.' });
  await assert.rejects(c.call('runAccount', { id: 'g' }), { message: 'Es läuft bereits ein Abruf.' });
  const list = await c.request('listAccounts');
  await c.call('setAccountOption', { id: 'g', field: 'label', value: 'Giro' });
  const done = await run;
  assert.equal(done.result, null);
  // The list and the edit were answered before the run ended.
  assert.ok(c.lines.indexOf(list) < c.lines.indexOf(done));
  assert.deepEqual(
    trace(c).filter((x) => !x.startsWith('reply')),
    ['account-start:g', 'account-done:g', 'run-done'],
  );
  assert.ok(fs.statSync(path.join(dirs.docsDir, 'Bank', 'Giro')).isDirectory());
  // The run is over, so a new one may start.
  await c.call('runAccount', { id: 'g' });
  assert.equal(c.events('run-done').length, 2);
});

test('runAccount of a disabled account logs the skip and still ends with run-done', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', {
    account: { id: 'd', label: 'D', source: 'ing', folder: 'ING', credentials: { username: 'u', password: 'p' } },
  });
  await c.call('setAccountOption', { id: 'd', field: 'disabled', value: 'true' });
  await c.call('runAccount', { id: 'd' });
  assert.equal(c.events('account-start').length, 0);
  assert.equal(c.events('run-done').length, 1);
  assert.ok(
    c.events('log').some((e) => e.payload.message.includes('[d]') && e.payload.message.includes('deaktiviert')),
  );
  assert.equal(fs.existsSync(path.join(dirs.docsDir, 'ING')), false);
});

test('cancelRun stops a run of several accounts: the current one at its next step, no later one starts', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { demo: true, env: { QUILLARO_RUN_STEP_MS: '60' } });
  // Without a run there is nothing to stop, and that is no error.
  assert.equal(await c.call('cancelRun'), null);
  const enabled = (await c.call('listAccounts')).filter((a) => !a.disabled).map((a) => a.id);
  assert.ok(enabled.length >= 4);

  const run = c.request('runAll', {});
  // Cancel while the second account is between two of its steps.
  await c.waitFor((m) => m.event === 'account-start' && m.payload.id === enabled[1]);
  assert.equal(await c.call('cancelRun'), null);
  assert.equal((await run).result, null);

  assert.deepEqual(
    trace(c).filter((x) => !x.startsWith('reply')),
    [
      `account-start:${enabled[0]}`,
      `account-done:${enabled[0]}`,
      `account-start:${enabled[1]}`,
      `account-done:${enabled[1]}`,
      'run-done',
    ],
  );
  const messages = c.events('log').map((e) => e.payload.message);
  const second = messages.filter((m) => m.startsWith(`[${enabled[1]}] `));
  assert.equal(second.at(-1), `[${enabled[1]}] Abgebrochen.`);
  assert.equal(second.includes(`[${enabled[1]}] Fertig.`), false);
  for (const id of enabled.slice(2))
    assert.equal(
      messages.some((m) => m.startsWith(`[${id}] `)),
      false,
      id,
    );
  const end = messages.slice(messages.indexOf('Abruf abgebrochen.'));
  const skipped = (await c.call('listAccounts')).filter((a) => a.disabled).length;
  // Disabled accounts before the cancel were skipped; those after it are not counted.
  const skippedBefore = messages.filter((m) => m.endsWith('Übersprungen: Konto ist deaktiviert.')).length;
  assert.ok(skippedBefore <= skipped);
  assert.deepEqual(end, [
    'Abruf abgebrochen.',
    `Abruf beendet: 0 erfolgreich, 1 simuliert, 0 mit Fehler, ${skippedBefore} übersprungen, 1 abgebrochen, ${enabled.length - 2} nicht begonnen.`,
  ]);
  assert.deepEqual(
    c.events('account-done').map((e) => [e.payload.outcome, e.payload.reason]),
    [
      ['simulated', undefined],
      ['cancelled', 'Abruf abgebrochen.'],
    ],
  );

  // The next run is not affected by the earlier cancel.
  const mark = c.lines.length;
  await c.call('runAll', {});
  assert.equal(c.lines.slice(mark).filter((m) => m.event === 'account-start').length, enabled.length);
  assert.equal(await c.call('cancelRun'), null);
});

test('a provider module that cannot load fails only its own accounts; the engine starts and serves without it', async (t) => {
  const dirs = tempDirs(t);
  const hook = new URL('./broken-module.mjs', import.meta.url).href;
  const c = await startUnlocked(t, dirs, {
    env: { NODE_OPTIONS: `--import=${hook}`, QUILLARO_TEST_BROKEN_MODULE: '/providers/ovh.mjs' },
  });
  assert.equal(await c.call('configExists'), true);
  const creds = { appKey: 'ak', appSecret: 'as', consumerKey: 'ck' };
  await c.call('addAccount', {
    account: { id: 'ovh', label: 'OVH', source: 'ovh', folder: 'OVH', credentials: creds },
  });
  const others = ['gothaer', 'amazon'];
  for (const id of others) {
    await c.call('addAccount', {
      account: { id, label: id, source: id, folder: id, credentials: { username: 'u', password: 'p' } },
    });
  }

  const reply = await c.request('runAll', {});
  assert.equal(reply.result, null);
  const logs = c.events('log').map((e) => e.payload);
  assert.ok(
    logs.some(
      (l) =>
        l.level === 'ERROR' &&
        l.message === '[ovh] Die Anbindung für OVH konnte nicht geladen werden: /providers/ovh.mjs ist beschädigt',
    ),
    JSON.stringify(logs),
  );
  assert.deepEqual(ending(c.events('account-done')[0].payload), {
    id: 'ovh',
    outcome: 'error',
    reason: 'Die Anbindung für OVH konnte nicht geladen werden.',
    filed: 0,
  });
  // The simulated accounts ran as ever and got their folders.
  for (const id of others) assert.ok(fs.statSync(path.join(dirs.docsDir, id)).isDirectory(), id);
  assert.equal(c.events('run-done').length, 1);
});
