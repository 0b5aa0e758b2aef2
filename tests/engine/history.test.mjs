// What the run ledger keeps of each account's runs: the last run (time,
// outcome, reason, documents filed) and the last 20 runs with their log
// lines, bounded; kept across locking and a restart, following a renamed
// account, gone with a removed one, and never in the configuration (an edit
// made meanwhile in another engine still saves). The documents the user has
// not seen yet are counted there too.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import {
  accountHistory,
  HISTORY_RUNS,
  HISTORY_TEXT_MAX,
  lastRuns,
  recordRun,
  RUN_LINES,
  RunLines,
} from '../../src/engine/history.mjs';
import { openLedger } from '../../src/engine/ledger.mjs';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { pdfBytes } from './ovh-fake.mjs';
import { fakeFor, KEYS } from './ovh-run.mjs';

const BILLS = [
  { id: 'FR4100001', date: '2024-01-31', amount: '11.90 €', pdf: 'ok' },
  { id: 'FR4100002', date: '2024-02-29', amount: '23.80 €', pdf: 'ok' },
];
const CREDS = { username: 'u', password: 'p' };

const account = (id, source, credentials) => ({ id, label: id, source, folder: id, credentials });

async function scratchLedger(t) {
  const { configDir } = tempDirs(t);
  fs.mkdirSync(configDir, { mode: 0o700 });
  const ledger = await openLedger(configDir, { key: crypto.randomBytes(32), salt: crypto.randomBytes(16) });
  t.after(() => ledger.close());
  return ledger;
}

const lines = (n, text = 'Zeile') =>
  Array.from({ length: n }, (_, i) => ({ ts: 1000 + i, level: 'INFO', message: `${text} ${i}` }));

test("a run's lines: up to 500 kept as they came, beyond that the newest with a note of how many were left out", () => {
  for (const [count, first, last] of [
    [0, undefined, undefined],
    [RUN_LINES, 'Zeile 0', `Zeile ${RUN_LINES - 1}`],
    [RUN_LINES + 1, '… 2 frühere Zeilen ausgelassen.', `Zeile ${RUN_LINES}`],
    [10_007, `… ${10_007 - RUN_LINES + 1} frühere Zeilen ausgelassen.`, 'Zeile 10006'],
  ]) {
    const kept = new RunLines();
    for (const l of lines(count)) kept.add(l.level, l.message, l.ts);
    const list = kept.list();
    assert.equal(list.length, Math.min(count, RUN_LINES), `${count} lines`);
    assert.equal(list[0]?.message, first);
    assert.equal(list.at(-1)?.message, last);
    if (count > RUN_LINES) assert.equal(list[1].message, `Zeile ${count - RUN_LINES + 1}`);
  }
});

test('the history keeps the newest 20 runs, newest first, in one update with the last run; the provider keys stay', async (t) => {
  const ledger = await scratchLedger(t);
  await ledger.update('giro', () => ({ fints: { systemId: 'S-1' } }));
  for (let i = 0; i < HISTORY_RUNS + 5; i += 1) {
    const outcome = i % 2 === 0 ? 'ok' : 'error';
    await recordRun(ledger, {
      id: 'giro',
      at: 1_000 + i,
      outcome,
      reason: outcome === 'error' ? `Grund ${i}.` : undefined,
      filed: i,
      lines: lines(2, `Lauf ${i}`),
    });
  }
  const runs = await accountHistory(ledger, 'giro');
  assert.equal(runs.length, HISTORY_RUNS);
  assert.deepEqual(
    runs.map((r) => r.at),
    Array.from({ length: HISTORY_RUNS }, (_, i) => 1_000 + HISTORY_RUNS + 4 - i),
  );
  assert.deepEqual(runs[0], {
    at: 1_024,
    outcome: 'ok',
    filed: 24,
    lines: lines(2, 'Lauf 24'),
  });
  assert.deepEqual(runs[1].reason, 'Grund 23.');
  const entry = await ledger.get('giro');
  assert.deepEqual(entry.fints, { systemId: 'S-1' });
  assert.deepEqual(entry.lastRun, { at: 1_024, outcome: 'ok', filed: 24 });
  assert.deepEqual(await lastRuns(ledger, ['giro', 'other']), {
    giro: { at: 1_024, outcome: 'ok', filed: 24, unseen: 0, halted: false },
  });
});

test('runs beyond what the history may hold in text lose their lines, oldest first, never their outcome', async (t) => {
  const ledger = await scratchLedger(t);
  const long = (i) => lines(RUN_LINES, `${'x'.repeat(990)} ${i}`);
  const perRun = long(0).reduce((n, l) => n + l.message.length, 0);
  const whole = Math.floor(HISTORY_TEXT_MAX / perRun);
  for (let i = 0; i < whole + 3; i += 1) {
    await recordRun(ledger, { id: 'chatty', at: i, outcome: 'error', reason: 'Grund.', filed: 0, lines: long(i) });
  }
  const runs = await accountHistory(ledger, 'chatty');
  assert.equal(runs.length, whole + 3);
  assert.deepEqual(
    runs.map((r) => r.lines.length),
    [...Array(whole).fill(RUN_LINES), 0, 0, 0],
  );
  assert.ok(runs.every((r) => r.outcome === 'error' && r.reason === 'Grund.'));
});

test('each run of the engine ends in the account history: outcome, reason, documents, its own lines; kept across lock and restart, on rename, gone on removal', async (t) => {
  const fake = await fakeFor(t, { bills: BILLS });
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  for (const a of [account('o', 'ovh', KEYS), account('d', 'gothaer', CREDS), account('n', 'n26', {})]) {
    await c.call('addAccount', { account: a });
  }
  assert.deepEqual(await c.call('lastRuns'), {});
  assert.deepEqual(await c.call('accountHistory', { id: 'o' }), []);
  await assert.rejects(c.call('accountHistory', { id: 'fehlt' }), { message: 'Konto "fehlt" nicht gefunden.' });

  const before = Date.now();
  await c.call('runAll', {});
  const after = Date.now();
  const runs = await c.call('lastRuns');
  assert.deepEqual(Object.keys(runs).sort(), ['d', 'n', 'o']);
  for (const run of Object.values(runs)) assert.ok(run.at >= before && run.at <= after, JSON.stringify(run));
  const seen = Object.fromEntries(
    Object.entries(runs).map(([id, r]) => [id, [r.outcome, r.reason, r.filed, r.unseen, r.halted]]),
  );
  assert.deepEqual(seen, {
    o: ['ok', undefined, 2, 2, false],
    d: ['simulated', undefined, 0, 0, false],
    n: ['error', 'Keine Zugangsdaten hinterlegt.', 0, 0, false],
  });
  assert.deepEqual(fs.readFileSync(path.join(dirs.docsDir, 'o', '2024-01-31_FR4100001.pdf')), pdfBytes('FR4100001'));

  const [first] = await c.call('accountHistory', { id: 'n' });
  assert.deepEqual(
    first.lines.map((l) => `${l.level} ${l.message}`),
    [
      'INFO Starte Abruf (Quelle: n26) …',
      'WARN N26 bietet keine offene Schnittstelle für Kundendokumente – Kontoauszüge, die per E-Mail kommen, holt ein E-Mail-Postfach-Konto – simuliert.',
      'ERROR Keine Zugangsdaten hinterlegt – Anmeldung nicht möglich.',
    ],
  );
  assert.ok(first.lines.every((l) => l.ts >= before && l.ts <= after));
  const history = {
    o: await c.call('accountHistory', { id: 'o' }),
    d: await c.call('accountHistory', { id: 'd' }),
  };
  // No other account's line reached an account's history.
  assert.ok(history.o[0].lines.some((l) => l.message === 'Abgelegt: 2024-01-31_FR4100001.pdf (11.90 €)'));
  assert.ok(!history.o[0].lines.some((l) => /gothaer|n26/.test(l.message)));

  // Kept outside the configuration: it survives lock and restart.
  await c.call('lock');
  await assert.rejects(c.call('lastRuns'), /gesperrt/);
  await assert.rejects(c.call('accountHistory', { id: 'o' }), /gesperrt/);
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(await c.call('lastRuns'), runs);
  c.child.kill();
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(await c.call('lastRuns'), runs);
  assert.deepEqual(await c.call('accountHistory', { id: 'o' }), history.o);

  // A second run of OVH files nothing new; it heads the history.
  await c.call('runAccount', { id: 'o' });
  const again = await c.call('accountHistory', { id: 'o' });
  assert.deepEqual(
    again.map((r) => [r.outcome, r.filed]),
    [
      ['ok', 0],
      ['ok', 2],
    ],
  );
  assert.deepEqual(again[1], history.o[0]);

  // Renamed, the account keeps its history; removed, it goes.
  await c.call('renameAccount', { oldId: 'd', newId: 'gothaer-kv' });
  await c.call('removeAccount', { id: 'n' });
  assert.deepEqual(Object.keys(await c.call('lastRuns')).sort(), ['gothaer-kv', 'o']);
  assert.deepEqual((await c.call('lastRuns'))['gothaer-kv'], runs.d);
  assert.deepEqual(await c.call('accountHistory', { id: 'gothaer-kv' }), history.d);
  await c.call('addAccount', { account: account('n', 'n26', {}) });
  assert.deepEqual(await c.call('accountHistory', { id: 'n' }), []);
});

test('documents not seen yet: counted per account across runs, restart and lock, until the user opens the list', async (t) => {
  const fake = await fakeFor(t, { bills: BILLS });
  const dirs = tempDirs(t);
  let c = await startUnlocked(t, dirs, { env: fake.env });
  await c.call('addAccount', { account: account('o', 'ovh', KEYS) });
  await c.call('runAccount', { id: 'o' });
  assert.equal((await c.call('lastRuns')).o.unseen, 2);
  // A later run that files nothing leaves the count.
  await c.call('runAccount', { id: 'o' });
  assert.equal((await c.call('lastRuns')).o.unseen, 2);
  c.child.kill();
  c = await EngineClient.start(dirs, fake.env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  assert.equal((await c.call('lastRuns')).o.unseen, 2);

  assert.equal(await c.call('documentsSeen', { id: 'o' }), null);
  assert.equal((await c.call('lastRuns')).o.unseen, 0);
  await assert.rejects(c.call('documentsSeen', { id: 'fehlt' }), { message: 'Konto "fehlt" nicht gefunden.' });
  // Filed again (here: removed by hand and fetched anew), the documents count from the new mark.
  fs.rmSync(path.join(dirs.docsDir, 'o', '2024-02-29_FR4100002.pdf'));
  await c.call('runAccount', { id: 'o' });
  const { filed, unseen } = (await c.call('lastRuns')).o;
  assert.deepEqual({ filed, unseen }, { filed: 1, unseen: 1 });
  await c.call('lock');
  await c.call('unlock', { password: PASSWORD });
  assert.equal((await c.call('lastRuns')).o.unseen, 1);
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
  assert.equal((await first.call('accountHistory', { id: 'd' })).length, 1);
  assert.equal((await first.call('listAccounts'))[0].label, 'Girokonto');
});
