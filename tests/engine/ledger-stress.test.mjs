// The run ledger under stress: engines in the middle of runs (one write per
// account through a lock helper kept for the run) and an engine writing each
// change at once (one flock(1) per write) race on one ledger while engines
// are killed with SIGKILL at random moments, mid-write included. Afterwards
// every write an engine confirmed is in the file, each run's write is whole
// (its two entries agree), no killed engine's lock helper lives on, no
// temporary file is left, and a run's engine started one process for all
// its writes.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { openLedger } from '../../src/engine/ledger.mjs';
import { tempDirs } from './engine-client.mjs';

const WORKER = fileURLToPath(new URL('./ledger-worker.mjs', import.meta.url));
const KILLS = 30;

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
};

class Worker {
  constructor(dir, session, name, mode) {
    this.name = name;
    this.confirmed = 0;
    /** @type {number | undefined} the counter after its first write */
    this.firstConfirmed = undefined;
    this.busy = 0;
    this.helper = undefined;
    this.spawns = undefined;
    this.child = spawn(
      process.execPath,
      [WORKER, dir, session.key.toString('hex'), session.salt.toString('hex'), name, mode],
      { stdio: ['pipe', 'pipe', 'inherit'] },
    );
    this.child.stdin.on('error', () => {});
    this.exited = new Promise((resolve) => this.child.on('exit', resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.confirmed !== undefined) {
        this.firstConfirmed ??= msg.confirmed;
        this.confirmed = Math.max(this.confirmed, msg.confirmed);
      }
      if (msg.busy) this.busy += 1;
      if (msg.helper !== undefined) this.helper = msg.helper;
      if (msg.spawns !== undefined) this.spawns = msg.spawns;
    });
  }

  kill() {
    this.child.kill('SIGKILL');
    return this.exited;
  }

  // Ends its loop after the write under way; resolves once it exited.
  stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

test(
  'runs and single writes racing on the ledger with kills lose no confirmed write and leave no lock behind',
  { timeout: 120_000 },
  async (t) => {
    const { configDir } = tempDirs(t);
    fs.mkdirSync(configDir, { mode: 0o700 });
    const session = { key: crypto.randomBytes(32), salt: crypto.randomBytes(16) };
    const names = ['lauf-a', 'lauf-b', 'lauf-c', 'einzeln'];
    const start = (name) => new Worker(configDir, session, name, name === 'einzeln' ? 'plain' : 'run');
    const workers = new Map(names.map((n) => [n, start(n)]));
    const everyone = [...workers.values()];
    t.after(() => everyone.forEach((w) => w.child.kill('SIGKILL')));
    // The highest counter each name had confirmed, over all its engines.
    const confirmed = new Map(names.map((n) => [n, 0]));
    const note = (w) => confirmed.set(w.name, Math.max(confirmed.get(w.name), w.confirmed));
    const helpers = [];

    for (let k = 0; k < KILLS; k++) {
      await new Promise((resolve) => setTimeout(resolve, 20 + Math.random() * 80));
      const name = names[k % 3];
      const victim = workers.get(name);
      await victim.kill();
      note(victim);
      if (victim.helper !== undefined) helpers.push(victim.helper);
      const next = start(name);
      workers.set(name, next);
      everyone.push(next);
    }
    // The last engines write a few times more before they stop (a loaded
    // machine may take a while to start them).
    const enough = Date.now() + 30_000;
    const few = (w) => w.firstConfirmed === undefined || w.confirmed - w.firstConfirmed < 5;
    while ([...workers.values()].some(few) && Date.now() < enough)
      await new Promise((resolve) => setTimeout(resolve, 50));
    for (const w of workers.values()) {
      await w.stop();
      note(w);
    }

    const ledger = await openLedger(configDir, session);
    const all = await ledger.all();
    const stats = { kills: KILLS, confirmed: Object.fromEntries(confirmed), onDisk: {}, busy: 0 };
    for (const name of names) {
      const n = all[name]?.n ?? 0;
      stats.onDisk[name] = n;
      assert.ok(n >= confirmed.get(name), `${name}: ${n} on disk, ${confirmed.get(name)} confirmed`);
      // A run writes both entries of an account in one go; a single write
      // killed between its two updates leaves the shared one behind by one.
      const shared = all.gemeinsam?.[name] ?? 0;
      if (name === 'einzeln') assert.ok(shared === n || shared === n - 1, `${name}: ${shared} against ${n}`);
      else assert.equal(shared, n, name);
    }
    for (const w of everyone) stats.busy += w.busy;
    t.diagnostic(JSON.stringify(stats));
    // Everyone got to write, the runs most of all.
    for (const name of names) assert.ok(stats.onDisk[name] > 0, name);

    // The run engines that ended by themselves took one lock helper for all
    // their writes (another only after a wait given up as busy).
    for (const w of workers.values()) {
      if (w.name === 'einzeln') {
        assert.ok(w.spawns >= w.confirmed, 'the single writes spawn flock(1) each');
        continue;
      }
      assert.ok(w.confirmed - (w.firstConfirmed ?? 0) >= 4, `${w.name} confirmed ${w.confirmed}`);
      assert.ok(w.spawns <= 1 + w.busy, `${w.name}: ${w.spawns} processes for its writes`);
    }
    // A killed engine's helper ends with it, and the lock with the helper.
    const deadline = Date.now() + 5000;
    while (helpers.some(alive) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
    assert.deepEqual(helpers.filter(alive), []);
    // One more write clears what killed writers left half written.
    await ledger.update('zuletzt', () => ({}));
    assert.deepEqual(fs.readdirSync(configDir).sort(), ['.ledger.enc.lock', 'ledger.enc']);
    ledger.close();
  },
);
