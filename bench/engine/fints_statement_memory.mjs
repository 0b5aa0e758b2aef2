// The engine's memory while it fetches one large statement from the local
// FinTS bank (tests/engine/fints-fake.mjs): a PDF of N MiB (default 90) in
// one HKEKA answer, approved in the bank's app. Reads the engine's peak
// resident size (VmHWM) once it is unlocked and idle, resets it, runs the
// account and reads it again.
//   node bench/engine/fints_statement_memory.mjs [MiB=90]
// Prints one JSON line: the statement's size, the engine's resident size
// before, its peak during the run, and the peak above the idle size as a
// multiple of the statement's size.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { CLI, EngineClient, PASSWORD } from '../../tests/engine/engine-client.mjs';
import { startFintsFake } from '../../tests/engine/fints-fake.mjs';

const mib = Number(process.argv[2] ?? 90);
const MiB = 1024 * 1024;

const status = (pid, key) => {
  const line = fs
    .readFileSync(`/proc/${pid}/status`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith(`${key}:`));
  return Number(line.split(/\s+/)[1]) * 1024;
};
// Resets the peak resident size the kernel keeps for the process.
const resetPeak = (pid) => fs.writeFileSync(`/proc/${pid}/clear_refs`, '5');

const pdf = Buffer.concat([Buffer.from('%PDF-1.4\n'), crypto.randomBytes(mib * MiB - 16), Buffer.from('\n%%EOF\n')]);
const iban = 'DE02120300001234567890';
const fake = await startFintsFake({
  users: {
    kunde1: {
      pin: 'Pin-48213',
      tan: 'decoupled',
      accounts: [{ number: '1234567890', iban, statements: [{ year: 2024, number: 1, date: '2024-01-31', pdf }] }],
    },
  },
});
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-fints-'));
const dirs = { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
execFileSync(process.execPath, [CLI, 'init'], {
  env: { ...process.env, QUILLARO_CONFIG_DIR: dirs.configDir },
  input: `${PASSWORD}\n`,
  stdio: ['pipe', 'ignore', 'pipe'],
});

const engine = await EngineClient.start(dirs, { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '60000' });
const approver = setInterval(() => fake.waitingApprovals().forEach((r) => fake.approve(r)), 50);
let result;
try {
  await engine.call('unlock', { password: PASSWORD });
  await engine.call('addAccount', {
    account: {
      id: 'giro',
      label: 'Giro',
      source: 'dkb',
      folder: 'Bank',
      credentials: { username: 'kunde1', password: 'Pin-48213' },
    },
  });
  const pid = engine.child.pid;
  const idle = status(pid, 'VmRSS');
  resetPeak(pid);
  await engine.call('runAccount', { id: 'giro' });
  const peak = status(pid, 'VmHWM');
  const filed = fs.readdirSync(path.join(dirs.docsDir, 'Bank'));
  const whole = filed.length === 1 && fs.readFileSync(path.join(dirs.docsDir, 'Bank', filed[0])).equals(pdf);
  result = {
    statementMiB: mib,
    idleMiB: Math.round(idle / MiB),
    peakMiB: Math.round(peak / MiB),
    aboveIdleMiB: Math.round((peak - idle) / MiB),
    perStatement: Number(((peak - idle) / pdf.length).toFixed(2)),
    filedWhole: whole,
  };
} finally {
  clearInterval(approver);
  await engine.stop();
  await fake.close();
  fs.rmSync(base, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
