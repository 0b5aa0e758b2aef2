// FinTS, one login with N statements (default 500), against the local bank
// (tests/engine/fints-fake.mjs) in this process: the engine's run of one
// bank account ("runAccount" through its line protocol; the TAN of the login
// typed at once) beside the plain script (fints_plain.mjs: the same requests
// with the same library), in alternating rounds, each against a bank of its
// own with all N statements new. Without and with receipts (RECEIPTS=1: the
// bank hands a statement out until it has its receipt). Wall time of the
// fetch (the engine: request to reply; the script: its own clock, start-up
// left out), CPU time of the fetching process, requests, dialogs and
// connections the bank saw.
//   node bench/engine/fints_statements.mjs [statements=500] [rounds=3]
// PROFILE=DIR writes the engine's CPU profile into DIR. Prints one JSON line
// of medians.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';
import { EngineClient, initConfig, PASSWORD } from '../../tests/engine/engine-client.mjs';
import { BLZ, startFintsFake, statementPdf } from '../../tests/engine/fints-fake.mjs';
import { addBank, approver, IBAN, PIN } from '../../tests/engine/fints-helpers.mjs';
import { alternating, sideBySide } from './side_by_side.mjs';

const count = Number(process.argv[2] ?? 500);
const rounds = Number(process.argv[3] ?? 3);
const receipts = process.env.RECEIPTS === '1';
const cpuMs = (pid) => {
  const f = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(f[11]) + Number(f[12])) * 10;
};
const profile = process.env.PROFILE
  ? {
      NODE_OPTIONS: `--import=${new URL('./cpu_profile.mjs', import.meta.url).pathname}`,
      BENCH_PROFILE_DIR: process.env.PROFILE,
    }
  : {};

const statements = Array.from({ length: count }, (_, i) => ({
  year: 2020 + Math.floor(i / 100),
  number: (i % 100) + 1,
  date: `${2020 + Math.floor(i / 100)}-${String((i % 12) + 1).padStart(2, '0')}-28`,
  pdf: statementPdf(`st-${i}`),
}));
const bank = () =>
  startFintsFake({
    receipts,
    users: {
      kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, statements }] },
    },
  });
const seen = (fake) => ({
  requests: fake.requests.length,
  dialogs: new Set(fake.requests.map((r) => r.dialogId)).size,
  connections: fake.connections().opened,
  acked: fake.acked.size,
});

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-fints-'));
let n = 0;

async function engineRun() {
  n += 1;
  const fake = await bank();
  const dirs = { base, configDir: path.join(base, `cfg-${n}`), docsDir: path.join(base, `docs-${n}`) };
  initConfig(dirs);
  const c = await EngineClient.start(dirs, { ...fake.env, ...profile });
  try {
    await c.call('unlock', { password: PASSWORD });
    const folder = await addBank(c, 'giro');
    const user = approver(c, fake);
    const cpu0 = cpuMs(c.child.pid);
    const t0 = performance.now();
    await c.call('runAccount', { id: 'giro' });
    const ms = performance.now() - t0;
    const cpu = cpuMs(c.child.pid) - cpu0;
    user.stop();
    const files = fs.readdirSync(path.join(dirs.docsDir, folder)).length;
    if (files !== count) throw new Error(`engine filed ${files} of ${count}`);
    return { ms, cpuMs: cpu, ...seen(fake) };
  } finally {
    await c.stop();
    await fake.close();
  }
}

async function plainRun() {
  n += 1;
  const fake = await bank();
  const dir = path.join(base, `plain-${n}`);
  fs.mkdirSync(dir);
  try {
    const child = spawn(
      process.execPath,
      [new URL('./fints_plain.mjs', import.meta.url).pathname, fake.url, BLZ.dkb, 'kunde1', PIN, fake.productId, dir],
      { env: { ...process.env, NODE_EXTRA_CA_CERTS: fake.caFile }, stdio: ['pipe', 'pipe', 'inherit'] },
    );
    let result;
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      if (line === 'tan?') child.stdin.write(`${fake.lastTan}\n`);
      else result = JSON.parse(line);
    });
    await new Promise((resolve) => child.on('close', resolve));
    if (result?.files !== count) throw new Error(`plain script filed ${result?.files}`);
    return { ms: result.ms, cpuMs: result.cpuMs, ...seen(fake) };
  } finally {
    await fake.close();
  }
}

let result;
try {
  const figures = await alternating(rounds, engineRun, plainRun);
  result = {
    statements: count,
    receipts,
    rounds,
    load: os.loadavg().map((x) => Math.round(x * 100) / 100),
    ...sideBySide(figures, (first) => ({
      requests: first.requests,
      dialogs: first.dialogs,
      connections: first.connections,
      receiptsTaken: first.acked,
    })),
  };
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}
process.stdout.write(`${JSON.stringify(result)}\n`);
