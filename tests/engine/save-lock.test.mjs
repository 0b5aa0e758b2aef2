// The save lock under stress: three engines saving at once, engines killed
// with SIGKILL in the middle of a save, stale leftovers of earlier versions
// and dead writers in the folder, and engines in PID namespaces of their own
// (where the machine allows them). After every round each change an engine
// confirmed is in the file and each change it refused is not; at the end no
// temporary file of a killed engine is left.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { test } from 'node:test';
import { emptyData } from '../../src/engine/accounts.mjs';
import * as store from '../../src/engine/store.mjs';
import { readConfigWithKey } from './config-crypt.mjs';
import { PASSWORD, tempDirs } from './engine-client.mjs';

const WORKER = fileURLToPath(new URL('./save-worker.mjs', import.meta.url));
const ROUNDS = 200;
const ENGINES = 3;
// A pid above any pid_max: the owner named in a stale lock has exited.
const DEAD_PID = 2147483646;
const REFUSED = /in einem anderen Fenster (geändert|gespeichert)/;

// How to start a process in a PID namespace of its own here, or why not.
function namespaceLauncher() {
  let why = '';
  for (const args of [
    ['--pid', '--fork', '--kill-child'],
    ['--user', '--map-root-user', '--pid', '--fork', '--kill-child'],
  ]) {
    const r = spawnSync('unshare', [...args, 'true'], { encoding: 'utf8' });
    if (r.status === 0) return { args };
    why = r.error?.message ?? r.stderr.trim();
  }
  return { why };
}

class Saver {
  constructor(configDir, unshareArgs) {
    this.inNamespace = unshareArgs !== undefined;
    this.child = this.inNamespace
      ? // unshare's own complaints about its killed child are of no interest here.
        spawn('unshare', [...unshareArgs, process.execPath, WORKER, configDir], { stdio: ['pipe', 'pipe', 'ignore'] })
      : spawn(process.execPath, [WORKER, configDir], { stdio: ['pipe', 'pipe', 'inherit'] });
    this.pending = new Map();
    this.child.stdin.on('error', () => {});
    this.ready = new Promise((resolve) => (this.onReady = resolve));
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.ready) this.onReady();
      else this.pending.get(msg.seq)?.(msg);
    });
  }

  async start(secret) {
    this.child.stdin.write(`${JSON.stringify(secret)}\n`);
    await this.ready;
  }

  save(seq, id) {
    return new Promise((resolve) => {
      this.pending.set(seq, resolve);
      this.child.stdin.write(`${JSON.stringify({ seq, id })}\n`);
    });
  }

  // SIGKILL for the engine itself (inside a namespace: its pid 1, seen from here).
  kill() {
    let pid = this.child.pid;
    if (this.inNamespace) {
      const kids = fs.readFileSync(`/proc/${pid}/task/${pid}/children`, 'utf8').trim();
      if (kids !== '') pid = Number(kids.split(' ')[0]);
    }
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // Gone already.
    }
    for (const resolve of this.pending.values()) resolve({ killed: true });
    this.pending.clear();
    this.pending.set = () => this.pending; // replies still in the pipe are ignored
    return new Promise((resolve) => (this.child.exitCode !== null ? resolve() : this.child.on('exit', resolve)));
  }
}

// Leftovers as dead writers and older versions leave them: a lock naming an
// exited process, its private copy, and a temporary file.
function plantLeftovers(dir) {
  const hex = () => crypto.randomBytes(6).toString('hex');
  fs.writeFileSync(path.join(dir, '.config.enc.lock'), `${DEAD_PID}\n${hex()}\n`);
  fs.writeFileSync(path.join(dir, `.config.enc.lock.${DEAD_PID}.${hex()}`), `${DEAD_PID}\n${hex()}\n`);
  fs.writeFileSync(path.join(dir, `.config.enc.${DEAD_PID}.${hex()}.tmp`), crypto.randomBytes(64));
}

test(
  'three engines saving with kills and stale leftovers lose no confirmed change',
  { timeout: 300_000 },
  async (t) => {
    const dirs = tempDirs(t);
    const session = await store.createConfig(dirs.configDir, PASSWORD, emptyData());
    const secret = {
      key: session.key.toString('hex'),
      salt: session.salt.toString('hex'),
      ...session.params,
    };
    const ns = namespaceLauncher();
    if (ns.args === undefined) t.diagnostic(`PID namespaces skipped: unshare is not allowed here (${ns.why})`);
    // The first engine runs here, the others each in a PID namespace of their own.
    const started = [];
    t.after(() => started.forEach((s) => s.child.kill('SIGKILL')));
    const launch = async (i) => {
      const s = new Saver(dirs.configDir, i > 0 ? ns.args : undefined);
      started.push(s);
      await s.start(secret);
      return s;
    };
    const savers = [];
    for (let i = 0; i < ENGINES; i++) savers.push(await launch(i));
    // A killed engine is replaced by one started in advance, so rounds do not
    // wait for a process to start; it reads the file at its start and is thus
    // behind by its first save, as a window unlocked long ago would be.
    const spares = savers.map((_, i) => launch(i));

    const stats = { rounds: ROUNDS, engines: ENGINES, kills: 0, confirmed: 0, refused: 0, lost: 0 };
    let seq = 0;
    for (let round = 0; round < ROUNDS; round++) {
      if (round % 2 === 0) plantLeftovers(dirs.configDir);
      const ids = savers.map((_, i) => `e${i}-r${round}`);
      const outcomes = savers.map((s, i) => s.save(seq++, ids[i]));
      // Every fourth round one engine (each in turn) dies in the middle of its save.
      const victim = round % 4 === 1 ? (round >> 2) % ENGINES : -1;
      if (victim >= 0) {
        await new Promise((resolve) => setTimeout(resolve, Math.random() * 25));
        await savers[victim].kill();
        stats.kills++;
      }
      const results = await Promise.all(outcomes);
      const { data } = readConfigWithKey(path.join(dirs.configDir, 'config.enc'), session.key);
      const onDisk = new Set(data.accounts.map((a) => a.id));
      for (const [i, r] of results.entries()) {
        if (r.killed) continue;
        if (r.ok) {
          stats.confirmed++;
          if (!onDisk.has(ids[i])) stats.lost++;
        } else {
          stats.refused++;
          assert.match(r.error, REFUSED, `round ${round}`);
          assert.ok(!onDisk.has(ids[i]), `round ${round}: ${ids[i]} was refused but is in the file`);
        }
      }
      if (victim >= 0) {
        savers[victim] = await spares[victim];
        spares[victim] = launch(victim);
      }
    }
    t.diagnostic(JSON.stringify({ ...stats, pidNamespaces: ns.args !== undefined }));
    // One more save clears what killed engines and the planted leftovers left.
    plantLeftovers(dirs.configDir);
    for (let i = 0; ; i++) {
      const r = await savers[0].save(seq++, `zuletzt-${i}`);
      if (r.ok) break;
    }
    assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
    assert.equal(stats.lost, 0, JSON.stringify(stats));
    // The rounds did save: most of them confirmed a change.
    assert.ok(stats.confirmed >= ROUNDS / 2, JSON.stringify(stats));
  },
);
