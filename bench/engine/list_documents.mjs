// "listDocuments" over one account folder of N documents (default 40,000) as
// a run files them: statements named "{date}_Kontoauszug_{year}-{n}_{last
// four}.pdf", each recorded in the run ledger with its date and filing time.
// Timed through the engine's line protocol as the window calls it, from
// writing the request line to reading its reply, for the default limit (the
// newest 500) and for every file, with the folder warm in the kernel's cache
// as a later call finds it, and once more right after a document was added
// (nothing of the last listing can be used again). Beside it, the floor the goal is set against: a
// bare synchronous readdir of the folder and an lstat of the 500 shown, in
// this process, without protocol or JSON.
//   node bench/engine/list_documents.mjs [files=40000] [rounds=7]
// Prints one JSON line of medians (ms), the ratio to the floor and the reply sizes.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import { openLedger } from '../../src/engine/ledger.mjs';
import { openConfig } from '../../src/engine/store.mjs';
import { CLI, EngineClient, PASSWORD } from '../../tests/engine/engine-client.mjs';

const files = Number(process.argv[2] ?? 40_000);
const rounds = Number(process.argv[3] ?? 7);
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round = (x) => Math.round(x * 10) / 10;

const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-docs-'));
const dirs = { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
const folder = path.join(dirs.docsDir, 'Bank');
fs.mkdirSync(folder, { recursive: true });
execFileSync(process.execPath, [CLI, 'init'], {
  env: { ...process.env, QUILLARO_CONFIG_DIR: dirs.configDir },
  input: `${PASSWORD}\n`,
  stdio: ['pipe', 'ignore', 'pipe'],
});

// One statement a day per bank account, 40 bank accounts of one login, the
// newest yesterday.
const records = {};
const day = 86_400_000;
const now = Date.now();
for (let i = 0; i < files; i += 1) {
  const four = String(1000 + (i % 40));
  const at = new Date(now - (Math.floor(i / 40) + 1) * day);
  const date = at.toISOString().slice(0, 10);
  const name = `${date}_Kontoauszug_${date.slice(0, 4)}-${String(Math.floor(i / 40) + 1).padStart(3, '0')}_${four}.pdf`;
  const file = path.join(folder, name);
  fs.writeFileSync(file, '%PDF-1.4\n');
  fs.utimesSync(file, at, at);
  records[name] = { date, filed: at.getTime() + 3_600_000 };
}

const engine = await EngineClient.start(dirs);
let result;
try {
  await engine.call('unlock', { password: PASSWORD });
  await engine.call('addAccount', { account: { id: 'bank', label: 'Bank', source: 'dkb', folder: 'Bank' } });
  // What the runs recorded, written as a run writes it.
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  await ledger.update('bank', (entry) => ({ ...(entry ?? {}), documents: records }));
  ledger.close();

  let shown = [];
  const timed = async (params) => {
    const start = performance.now();
    const reply = await engine.request('listDocuments', params);
    const ms = performance.now() - start;
    if (reply.error) throw new Error(reply.error);
    if (params.limit === undefined) shown = reply.result.documents.map((d) => d.name);
    return { ms, bytes: JSON.stringify(reply).length, count: reply.result.documents.length };
  };
  // The floor: reading the folder's names and looking at the 500 rows shown.
  const floor = () => {
    const start = performance.now();
    const names = fs.readdirSync(folder, { withFileTypes: true });
    for (const name of shown) fs.lstatSync(path.join(folder, name));
    return { ms: performance.now() - start, count: names.length };
  };

  const figures = { newest500: [], changed500: [], all: [], floor: [] };
  let sizes = {};
  // Warm-up: the engine's code, the ledger and the folder's pages.
  await timed({ id: 'bank' });
  floor();
  for (let r = 0; r < rounds; r += 1) {
    // A document added since the last listing (as after a run, or by hand):
    // nothing of the last listing can be used again.
    fs.writeFileSync(path.join(folder, `Nachtrag ${r}.pdf`), '%PDF-1.4\n');
    const d = await timed({ id: 'bank' });
    const a = await timed({ id: 'bank' });
    const c = floor();
    const b = await timed({ id: 'bank', limit: 100_000 });
    figures.changed500.push(d.ms);
    figures.newest500.push(a.ms);
    figures.floor.push(c.ms);
    figures.all.push(b.ms);
    sizes = {
      newest500: { documents: a.count, replyBytes: a.bytes },
      all: { documents: b.count, replyBytes: b.bytes },
    };
  }
  const ms = {
    changed500: round(median(figures.changed500)),
    newest500: round(median(figures.newest500)),
    all: round(median(figures.all)),
    floorReaddirLstatShown: round(median(figures.floor)),
  };
  result = {
    files,
    rounds,
    load: os.loadavg().map((x) => Math.round(x * 100) / 100),
    ms,
    ratioNewest500ToFloor: Math.round((ms.newest500 / ms.floorReaddirLstatShown) * 100) / 100,
    ratioChanged500ToFloor: Math.round((ms.changed500 / ms.floorReaddirLstatShown) * 100) / 100,
    sizes,
  };
} finally {
  await engine.stop();
  fs.rmSync(base, { recursive: true, force: true });
}
console.log(JSON.stringify(result));
