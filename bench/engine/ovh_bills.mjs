// OVH, N bills (default 5,000), against the local fake of OVH's API
// (tests/engine/ovh-fake.mjs) in this process: the engine's run of one OVH
// account ("runAccount" through its line protocol, pacing off as in the
// tests) beside the plain script (ovh_plain.mjs: the same requests with the
// same libraries and a keep-alive agent), in alternating rounds, each into
// an empty folder. Wall time of the fetch (the engine: request to reply; the
// script: its own clock, start-up left out), CPU time of the fetching process,
// connections and requests the fake saw.
//   node bench/engine/ovh_bills.mjs [bills=5000] [rounds=3]
// With PACED=N: one engine run of N bills with OVH's default pacing (a burst
// of 60 calls, then one a second) against the time that pacing requires.
// PROFILE=DIR writes the engine's CPU profile into DIR. Prints one JSON line
// of medians.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { EngineClient, initConfig, PASSWORD } from '../../tests/engine/engine-client.mjs';
import { startOvhFake } from '../../tests/engine/ovh-fake.mjs';
import { KEYS } from '../../tests/engine/ovh-run.mjs';
import { alternating, sideBySide } from './side_by_side.mjs';

const count = Number(process.argv[2] ?? 5000);
const rounds = Number(process.argv[3] ?? 3);
const paced = process.env.PACED === undefined ? undefined : Number(process.env.PACED);
const TICK_MS = 1000 / 100; // USER_HZ

// user + system CPU of a process so far, in ms.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}

const bills = Array.from({ length: paced ?? count }, (_, i) => ({
  id: `FR${String(i + 1).padStart(7, '0')}`,
  date: `2024-${String((i % 12) + 1).padStart(2, '0')}-15`,
  amount: '11.90 €',
  pdf: 'ok',
}));
const fake = await startOvhFake({ keys: KEYS, bills });
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-ovh-'));
const dirs = { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
initConfig(dirs);
const env = paced === undefined ? fake.env : { ...fake.env, QUILLARO_OVH_INTERVAL_MS: '', QUILLARO_OVH_BURST: '' };
// PROFILE=DIR: the engine writes a CPU profile into DIR (cpu_profile.mjs).
const profile = process.env.PROFILE
  ? {
      NODE_OPTIONS: `--import=${new URL('./cpu_profile.mjs', import.meta.url).pathname}`,
      BENCH_PROFILE_DIR: process.env.PROFILE,
    }
  : {};
const engine = await EngineClient.start(dirs, { ...env, ...profile });
await engine.call('unlock', { password: PASSWORD });

const seen = () => ({ requests: fake.requests.length, connections: fake.connections().opened });
const since = (a) => {
  const b = seen();
  return { requests: b.requests - a.requests, connections: b.connections - a.connections };
};

let n = 0;
async function engineRun() {
  n += 1;
  const id = `ovh-${n}`;
  await engine.call('addAccount', { account: { id, label: id, source: 'ovh', folder: id, credentials: KEYS } });
  const before = seen();
  const cpu0 = cpuMs(engine.child.pid);
  const t0 = performance.now();
  await engine.call('runAccount', { id });
  const ms = performance.now() - t0;
  const cpu = cpuMs(engine.child.pid) - cpu0;
  const files = fs.readdirSync(path.join(dirs.docsDir, id)).length;
  if (files !== bills.length) throw new Error(`engine filed ${files} of ${bills.length}`);
  return { ms, cpuMs: cpu, ...since(before) };
}

async function plainRun() {
  n += 1;
  const dir = path.join(base, `plain-${n}`);
  fs.mkdirSync(dir);
  const before = seen();
  const child = spawn(process.execPath, [new URL('./ovh_plain.mjs', import.meta.url).pathname, fake.endpoint, dir], {
    env: { ...process.env, NODE_EXTRA_CA_CERTS: fake.caFile },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  child.stdin.end(JSON.stringify(KEYS));
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  await new Promise((resolve) => child.on('close', resolve));
  const r = JSON.parse(out);
  if (r.files !== bills.length) throw new Error(`plain script filed ${r.files}`);
  return { ms: r.ms, cpuMs: r.cpuMs, ...since(before) };
}

let result;
try {
  if (paced !== undefined) {
    const r = await engineRun();
    // Calls: /auth/time, /me/bill and one per bill; the first 60 at once.
    const calls = 2 + bills.length;
    const required = Math.max(0, calls - 60) * 1000;
    result = {
      bills: bills.length,
      calls,
      requiredMs: required,
      ...r,
      ms: Math.round(r.ms),
      ratio: Math.round((r.ms / required) * 1000) / 1000,
    };
  } else {
    const figures = await alternating(rounds, engineRun, plainRun);
    result = {
      bills: bills.length,
      rounds,
      load: os.loadavg().map((x) => Math.round(x * 100) / 100),
      ...sideBySide(figures, (first) => ({ requests: first.requests, connections: first.connections })),
    };
  }
} finally {
  await engine.stop();
  await fake.close();
  fs.rmSync(base, { recursive: true, force: true });
}
process.stdout.write(`${JSON.stringify(result)}\n`);
