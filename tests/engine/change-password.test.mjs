// A new master password under kills: an engine changing it is killed at each
// step of the change and at random moments. After every round exactly one of
// the two passwords opens the configuration, the run ledger opens with the
// same one and holds every entry, and nothing is left that the other one
// opens.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { emptyData } from '../../src/engine/accounts.mjs';
import { openLedger } from '../../src/engine/ledger.mjs';
import * as store from '../../src/engine/store.mjs';
import { tempDirs } from './engine-client.mjs';

const WORKER = fileURLToPath(new URL('./rekey-worker.mjs', import.meta.url));
const STEPS = ['verified', 'ledger-written', 'committed', 'done', 'random', '-'];
const ROUNDS = STEPS.length * 3;

function change(configDir, from, to, killAt) {
  const child = spawn(process.execPath, [WORKER, configDir, killAt], { stdio: ['pipe', 'pipe', 'inherit'] });
  let out = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (out += d));
  child.stdin.end(`${from}\n${to}\n`);
  if (killAt === 'random') setTimeout(() => child.kill('SIGKILL'), Math.random() * 2500);
  return new Promise((resolve) =>
    child.on('close', (status, signal) => resolve({ out, killed: signal === 'SIGKILL' })),
  );
}

async function opens(dir, password) {
  try {
    return await store.openConfig(dir, password);
  } catch (err) {
    if (err.code === 'BADPASS') return null;
    throw err;
  }
}

test(
  'changePassword killed at every step: always exactly one password, the ledger whole',
  { timeout: 300_000 },
  async (t) => {
    const { configDir } = tempDirs(t);
    const passwords = ['erstes Passwort 1', 'zweites Passwort 2'];
    const data = { ...emptyData(), accounts: [{ id: 'a', label: 'A', source: 'ovh', disabled: false }] };
    const session = await store.createConfig(configDir, passwords[0], data);
    const entries = { a: { lastRun: { at: 1, outcome: 'ok', filed: 2 } }, b: { fints: { systemId: 'x'.repeat(40) } } };
    const ledger = await openLedger(configDir, session);
    for (const [id, entry] of Object.entries(entries)) await ledger.update(id, () => entry);
    ledger.close();
    store.dropSession(session);

    let current = 0;
    const seen = { committed: 0, kept: 0 };
    for (let round = 0; round < ROUNDS; round += 1) {
      const killAt = STEPS[round % STEPS.length];
      const r = await change(configDir, passwords[current], passwords[1 - current], killAt);
      assert.ok(
        killAt === '-' ? r.out.endsWith('ok\n') : r.killed || r.out.endsWith('ok\n'),
        `round ${round}: ${r.out}`,
      );
      const [before, after] = [
        await opens(configDir, passwords[current]),
        await opens(configDir, passwords[1 - current]),
      ];
      assert.ok((before === null) !== (after === null), `round ${round} (${killAt}): exactly one password opens`);
      const winner = before ?? after;
      if (after !== null) {
        current = 1 - current;
        seen.committed += 1;
      } else seen.kept += 1;
      assert.deepEqual(winner.data, data, `round ${round}: the accounts are whole`);
      const l = await openLedger(configDir, winner.session, { saltOnDisk: store.saltOnDisk });
      assert.deepEqual(await l.all(), entries, `round ${round} (${killAt}): the ledger is whole`);
      l.close();
      store.dropSession(winner.session);
      const visible = fs.readdirSync(configDir).filter((n) => !n.startsWith('.'));
      assert.deepEqual(visible.sort(), ['config.enc', 'ledger.enc'], `round ${round}: nothing else is left`);
      const hidden = fs.readdirSync(configDir).filter((n) => n.startsWith('.') && !n.endsWith('.lock'));
      assert.deepEqual(hidden, [], `round ${round}: no temporary file is left`);
    }
    t.diagnostic(`rounds ${ROUNDS}: ${seen.committed} changed, ${seen.kept} kept the old password`);
    assert.ok(seen.committed > 0 && seen.kept > 0);
  },
);
