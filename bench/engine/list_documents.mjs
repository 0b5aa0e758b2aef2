// "listDocuments" over one account folder of N files (default 10,000), through
// the engine's line protocol as the window calls it: the time from writing the
// request line to reading its reply, for the default limit (the newest 500)
// and for every file, with the folder warm in the kernel's cache as a later
// call finds it. Beside it, the floor: the same work done
// by a bare synchronous loop of readdir + lstat + sort in this process.
//   node bench/engine/list_documents.mjs [files=10000] [rounds=7]
// Prints one JSON line of medians (ms) and the reply sizes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { CLI, EngineClient, PASSWORD } from '../../tests/engine/engine-client.mjs';

const files = Number(process.argv[2] ?? 10_000);
const rounds = Number(process.argv[3] ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-docs-'));
const dirs = { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
const folder = path.join(dirs.docsDir, 'Bank');
fs.mkdirSync(folder, { recursive: true });
for (let i = 0; i < files; i += 1) {
  const file = path.join(folder, `${String(i).padStart(6, '0')}_Kontoauszug.pdf`);
  fs.writeFileSync(file, '%PDF-1.4\n');
  fs.utimesSync(file, 1_700_000_000 + i, 1_700_000_000 + i);
}
execFileSync(process.execPath, [CLI, 'init'], {
  env: { ...process.env, QUILLARO_CONFIG_DIR: dirs.configDir },
  input: `${PASSWORD}\n`,
  stdio: ['pipe', 'ignore', 'pipe'],
});

const engine = await EngineClient.start(dirs);
let result;
try {
  await engine.call('unlock', { password: PASSWORD });
  await engine.call('addAccount', { account: { id: 'bank', label: 'Bank', source: 'dkb', folder: 'Bank' } });

  const timed = async (params) => {
    const start = performance.now();
    const reply = await engine.request('listDocuments', params);
    const ms = performance.now() - start;
    if (reply.error) throw new Error(reply.error);
    return { ms, bytes: JSON.stringify(reply).length, count: reply.result.documents.length };
  };
  // A plain synchronous loop: what listing costs without the protocol, the
  // JSON reply and the engine's batching (which keeps it answering meanwhile).
  const floor = async () => {
    const start = performance.now();
    const names = fs.readdirSync(folder, { withFileTypes: true }).filter((e) => e.isFile());
    const stats = names.map((e) => fs.lstatSync(path.join(folder, e.name)));
    const order = stats.map((s, i) => [s.mtimeMs, i]).sort((a, b) => b[0] - a[0]);
    return { ms: performance.now() - start, count: order.length };
  };

  const figures = { newest500: [], all: [], floor: [] };
  let sizes = {};
  // Warm-up: the engine's code and the folder's pages.
  await timed({ id: 'bank' });
  await floor();
  for (let r = 0; r < rounds; r += 1) {
    const a = await timed({ id: 'bank' });
    const b = await timed({ id: 'bank', limit: 100_000 });
    const c = await floor();
    figures.newest500.push(a.ms);
    figures.all.push(b.ms);
    figures.floor.push(c.ms);
    sizes = {
      newest500: { documents: a.count, replyBytes: a.bytes },
      all: { documents: b.count, replyBytes: b.bytes },
    };
  }
  result = {
    files,
    rounds,
    load: os.loadavg().map((x) => Math.round(x * 100) / 100),
    ms: {
      newest500: Math.round(median(figures.newest500) * 10) / 10,
      all: Math.round(median(figures.all) * 10) / 10,
      floorReaddirLstatSort: Math.round(median(figures.floor) * 10) / 10,
    },
    sizes,
  };
} finally {
  await engine.stop();
  fs.rmSync(base, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
