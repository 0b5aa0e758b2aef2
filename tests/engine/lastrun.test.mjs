// Each account's last run is remembered in the run ledger: its time, outcome
// and the documents it filed survive locking and a restart of the engine,
// follow a renamed account, go with a removed one, and stay out of the
// configuration (an edit made meanwhile in another engine still saves).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { pdfBytes, startOvhFake } from './ovh-fake.mjs';

const KEYS = { appKey: 'ak-7Qm2xLr9Vd', appSecret: 'as-Pz4kW8nJc1Hy6Tb3', consumerKey: 'ck-Ue5gR0sXa2Lq9Mw7' };
const BILLS = [
  { id: 'FR4100001', date: '2024-01-31', amount: '11.90 €', pdf: 'ok' },
  { id: 'FR4100002', date: '2024-02-29', amount: '23.80 €', pdf: 'ok' },
];
const CREDS = { username: 'u', password: 'p' };

const account = (id, source, credentials) => ({ id, label: id, source, folder: id, credentials });

test('the last run of each account: outcome and documents filed, kept across lock and restart', async (t) => {
  const fake = await startOvhFake({ keys: KEYS, bills: BILLS });
  t.after(() => fake.close());
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  for (const a of [account('o', 'ovh', KEYS), account('d', 'gothaer', CREDS), account('n', 'n26', {})]) {
    await c.call('addAccount', { account: a });
  }
  assert.deepEqual(await c.call('lastRuns'), {});

  const before = Date.now();
  await c.call('runAll', {});
  const after = Date.now();
  const runs = await c.call('lastRuns');
  assert.deepEqual(Object.keys(runs).sort(), ['d', 'n', 'o']);
  for (const run of Object.values(runs)) assert.ok(run.at >= before && run.at <= after, JSON.stringify(run));
  const outcomes = Object.fromEntries(Object.entries(runs).map(([id, r]) => [id, [r.outcome, r.filed]]));
  assert.deepEqual(outcomes, { o: ['ok', 2], d: ['simulated', 0], n: ['error', 0] });
  assert.deepEqual(fs.readFileSync(path.join(dirs.docsDir, 'o', '2024-01-31_FR4100001.pdf')), pdfBytes('FR4100001'));

  // The note is not in the configuration: it survives lock and restart.
  await c.call('lock');
  await assert.rejects(c.call('lastRuns'), /gesperrt/);
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(await c.call('lastRuns'), runs);
  c.child.kill();
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(await c.call('lastRuns'), runs);

  // A second run of OVH files nothing new, and says so.
  await c.call('runAccount', { id: 'o' });
  const again = await c.call('lastRuns');
  assert.deepEqual([again.o.outcome, again.o.filed], ['ok', 0]);
  assert.ok(again.o.at >= runs.o.at);
  assert.deepEqual(again.d, runs.d);

  // Renamed, the account keeps its note; removed, the note goes.
  await c.call('renameAccount', { oldId: 'd', newId: 'dkb-giro' });
  await c.call('removeAccount', { id: 'n' });
  assert.deepEqual(Object.keys(await c.call('lastRuns')).sort(), ['dkb-giro', 'o']);
  assert.deepEqual((await c.call('lastRuns'))['dkb-giro'], runs.d);
});

test("a run's note never collides with an edit made in another engine meanwhile", async (t) => {
  const dirs = tempDirs(t);
  const first = await startUnlocked(t, dirs);
  await first.call('addAccount', { account: account('d', 'gothaer', CREDS) });
  const second = await EngineClient.start(dirs);
  t.after(() => second.child.kill());
  await second.call('unlock', { password: PASSWORD });
  // The second engine's run notes its outcome; the first one then edits.
  await second.call('runAccount', { id: 'd' });
  await first.call('setAccountOption', { id: 'd', field: 'label', value: 'Girokonto' });
  assert.equal((await first.call('lastRuns')).d.outcome, 'simulated');
  assert.equal((await first.call('listAccounts'))[0].label, 'Girokonto');
});
