// The engine alone over a run of many accounts: N accounts (default 1,000;
// every tenth disabled) of sources it simulates, each with credentials, at
// QUILLARO_RUN_STEP_MS=0, "runAll" twice through the line protocol (the
// second with each account's history of the first in the ledger). Wall and
// CPU time of each run, and the ledger's size after it.
//   node bench/engine/run_many.mjs [accounts=1000]
// Prints one JSON line.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { CLI, EngineClient, PASSWORD } from '../../tests/engine/engine-client.mjs';

const count = Number(process.argv[2] ?? 1000);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-many-'));
const dirs = { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
const env = {
  ...process.env,
  QUILLARO_CONFIG_DIR: dirs.configDir,
  QUILLARO_DOCUMENTS_DIR: dirs.docsDir,
  QUILLARO_RUN_STEP_MS: '0',
};
const cpuMs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
};

fs.mkdirSync(dirs.configDir, { recursive: true, mode: 0o700 });
execFileSync(process.execPath, [CLI, 'init'], { env, input: `${PASSWORD}\n`, stdio: ['pipe', 'ignore', 'pipe'] });
// PROFILE=DIR: the engine writes a CPU profile into DIR (cpu_profile.mjs).
const profile = process.env.PROFILE
  ? {
      NODE_OPTIONS: `--import=${new URL('./cpu_profile.mjs', import.meta.url).pathname}`,
      BENCH_PROFILE_DIR: process.env.PROFILE,
    }
  : {};
const c = await EngineClient.start(dirs, { ...env, ...profile });
let result;
try {
  await c.call('unlock', { password: PASSWORD });
  const sources = ['gothaer', 'amazon', 'stadtwerke', 'n26'];
  for (let i = 0; i < count; i++) {
    const id = `konto-${i + 1}`;
    await c.call('addAccount', {
      account: {
        id,
        label: `Konto ${i + 1}`,
        source: sources[i % 4],
        credentials: { username: 'u', password: 'geheim-1' },
      },
    });
    if (i % 10 === 9) await c.call('setAccountOption', { id, field: 'disabled', value: 'true' });
  }
  const runs = [];
  for (let r = 0; r < 2; r++) {
    const cpu0 = cpuMs(c.child.pid);
    const t0 = performance.now();
    await c.call('runAll', {});
    runs.push({
      wall_ms: Math.round(performance.now() - t0),
      cpu_ms: cpuMs(c.child.pid) - cpu0,
      ledger_bytes: fs.statSync(path.join(dirs.configDir, 'ledger.enc')).size,
    });
  }
  result = { accounts: count, load: os.loadavg().map((x) => Math.round(x * 100) / 100), runs };
} finally {
  await c.stop();
  fs.rmSync(base, { recursive: true, force: true });
}
process.stdout.write(`${JSON.stringify(result)}\n`);
