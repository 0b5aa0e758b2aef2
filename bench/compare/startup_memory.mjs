// Cold start and memory of quillaro-gui against WebKitGTK's MiniBrowser showing
// the same built UI from a local static origin. Needs an X display (Xvfb) with
// nothing else on it, and a build (QUILLARO_BUILD_DIR, default build):
//   Xvfb :94 -screen 0 1280x1024x24 & DISPLAY=:94 node bench/compare/startup_memory.mjs [runs=10]
//
// Cold start: process spawn → the first frame in which the page is painted
// (paint_probe.c: the page's background colour appears in the window's content
// area). The same event for both: the UI's style sheet and root layout are in
// place. For quillaro-gui also spawn → the unlock card painted (after the
// engine's "ready"); MiniBrowser has no bridge, so its page stops at the
// start banner and never shows the card.
// The steps in between, for quillaro-gui: the engine is the real one
// (BENCH_ENGINE_SRC, default src/) behind a thin wrapper that notes when its
// process started, when it wrote "ready", and when the first "configExists"
// came in and was answered (Date.now(), the probe's clock).
// Memory: 3 s after the page is painted, the PSS (smaps_rollup) of the process
// and all its descendants (WebKitWebProcess, WebKitNetworkProcess, bwrap), the
// engine's node process counted apart.
// Both run with WebKit's DMA-BUF renderer off (the host switches it off for
// itself; MiniBrowser gets the variable), so both draw the same way.
import { spawn, execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { serve } from './static_server.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const repo = path.resolve(here, '../..');
const runs = Number(process.argv[2] ?? 10);
// BENCH_ONLY=quillaro-gui (or MiniBrowser) runs one side alone, e.g. to compare settings.
const only = process.env.BENCH_ONLY;
// BENCH_EXE names another executable (e.g. an older build, for before/after figures).
const exe = process.env.BENCH_EXE
  ? path.resolve(process.env.BENCH_EXE)
  : path.join(path.resolve(process.env.QUILLARO_BUILD_DIR ?? path.join(repo, 'build')), 'quillaro-gui');
const engineSrc = path.resolve(process.env.BENCH_ENGINE_SRC || path.join(repo, 'src'));
const miniBrowser = '/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const probe = path.join(tmpdir(), 'quillaro-paint-probe');
execFileSync('cc', ['-O2', '-o', probe, path.join(here, 'paint_probe.c'), '-lX11']);

// A stand-in engine with a configuration, so the unlock card shows its form.
const root = mkdtempSync(path.join(tmpdir(), 'quillaro-bench-'));
const cwd = path.join(root, 'a', 'b');
mkdirSync(cwd, { recursive: true });
mkdirSync(path.join(root, 'src'));
const marksFile = path.join(root, 'marks');
// The wrapper the host starts as ../../src/cli.mjs: notes the engine's steps,
// then runs the real engine in the same process.
writeFileSync(
  path.join(root, 'src', 'cli.mjs'),
  `
import { appendFileSync } from 'node:fs';
const mark = (name, t = Date.now()) => appendFileSync(${JSON.stringify(marksFile)}, name + ' ' + Math.round(t) + '\\n');
mark('engine', performance.timeOrigin);
const write = process.stdout.write.bind(process.stdout);
let asked, answered = false;
process.stdout.write = (chunk, ...rest) => {
  const text = String(chunk);
  if (text.startsWith('{"event":"ready"')) mark('ready');
  if (asked !== undefined && !answered && text.startsWith('{"id":' + asked + ',')) { answered = true; mark('answered'); }
  return write(chunk, ...rest);
};
await import(${JSON.stringify(pathToFileURL(path.join(engineSrc, 'cli.mjs')).href)});
process.stdin.on('data', (data) => {
  const m = asked === undefined && /"id":(\\d+),"method":"configExists"/.exec(String(data));
  if (m) { asked = m[1]; mark('asked'); }
});
`,
);
const env = { ...process.env, QUILLARO_CONFIG_DIR: path.join(root, 'config') };
execFileSync(process.execPath, [path.join(engineSrc, 'cli.mjs'), 'init'], {
  env,
  input: 'bench-passwort\n',
  stdio: ['pipe', 'ignore', 'ignore'],
});
// BENCH_UI_DIR serves another build of the UI to MiniBrowser (e.g. to compare bundle layouts).
const server = await serve(process.env.BENCH_UI_DIR || undefined);
const url = `http://127.0.0.1:${server.address().port}/`;

function children() {
  const map = new Map();
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      const stat = readFileSync(`/proc/${e}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!map.has(ppid)) map.set(ppid, []);
      map.get(ppid).push(Number(e));
    } catch {
      // The process ended while it was looked at.
    }
  }
  return map;
}
function tree(pid) {
  const map = children();
  const out = [];
  const walk = (p) => {
    out.push(p);
    for (const c of map.get(p) ?? []) walk(c);
  };
  walk(pid);
  return out;
}
const comm = (pid) => {
  try {
    return readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
  } catch {
    return '?';
  }
};
// PSS shares each page among all processes that map it, other programs' WebKit
// processes on the machine included; USS (private pages) does not, so it shows
// the effect of a setting with less noise on a shared machine.
function memKiB(pid) {
  try {
    const t = readFileSync(`/proc/${pid}/smaps_rollup`, 'utf8');
    const field = (name) => Number(new RegExp(`^${name}:\\s+(\\d+)`, 'm').exec(t)?.[1] ?? 0);
    return { pss: field('Pss'), uss: field('Private_Clean') + field('Private_Dirty') };
  } catch {
    return { pss: 0, uss: 0 };
  }
}

async function once(kind) {
  let p, marks;
  // A window of the run before may still be on the screen (its processes are
  // ending): the probe would see its page at once. Wait until it is gone.
  for (let tries = 0; ; tries++) {
    p = spawn(probe, ['60'], { stdio: ['ignore', 'pipe', 'inherit'] });
    const seen = (marks = {});
    p.stdout.on('data', (d) => {
      for (const [, k, t] of String(d).matchAll(/(\w+) (\d+)/g)) seen[k] = Number(t);
    });
    await sleep(100);
    if (!marks.page || tries === 50) break;
    p.kill();
    await sleep(200);
  }
  rmSync(marksFile, { force: true });
  const begin = Date.now();
  const app =
    kind === 'quillaro-gui'
      ? spawn(exe, [], { cwd, env, stdio: 'ignore' })
      : spawn(miniBrowser, [url], { env: { ...env, WEBKIT_DISABLE_DMABUF_RENDERER: '1' }, stdio: 'ignore' });
  while (!marks.page && p.exitCode === null) await sleep(20);
  if (kind === 'quillaro-gui') while (!marks.card && p.exitCode === null) await sleep(20);
  const painted = marks.page ? marks.page - begin : NaN;
  const card = marks.card ? marks.card - begin : NaN;
  await sleep(3000);
  // The engine's steps, in ms after the spawn (NaN where one did not happen).
  const steps = {};
  if (kind === 'quillaro-gui' && existsSync(marksFile)) {
    for (const [, k, t] of readFileSync(marksFile, 'utf8').matchAll(/(\w+) (\d+)/g)) steps[k] ??= Number(t) - begin;
  }
  let pss = 0,
    uss = 0,
    engine = 0;
  const procs = {};
  for (const pid of tree(app.pid)) {
    const name = comm(pid);
    const kib = memKiB(pid);
    if (name === 'node') {
      engine += kib.pss;
      continue;
    }
    pss += kib.pss;
    uss += kib.uss;
    procs[name] = (procs[name] ?? 0) + kib.pss;
  }
  p.kill();
  app.kill('SIGTERM');
  await new Promise((r) => (app.exitCode !== null ? r() : app.once('exit', r)));
  await sleep(1000);
  return {
    kind,
    painted,
    card,
    pss_kib: pss,
    uss_kib: uss,
    engine_kib: engine,
    procs,
    engine_started: steps.engine ?? NaN,
    ready_written: steps.ready ?? NaN,
    config_asked: steps.asked ?? NaN,
    config_answered: steps.answered ?? NaN,
  };
}

const results = { 'quillaro-gui': [], MiniBrowser: [] };
for (let i = 0; i < runs; i++) {
  for (const kind of i % 2 ? ['MiniBrowser', 'quillaro-gui'] : ['quillaro-gui', 'MiniBrowser']) {
    if (only && kind !== only) continue;
    const r = await once(kind);
    results[kind].push(r);
    console.error(JSON.stringify(r));
  }
}
const median = (xs) => {
  const s = xs.filter(Number.isFinite).sort((a, b) => a - b);
  return s[Math.floor((s.length - 1) / 2)];
};
const summary = {};
for (const [kind, rs] of Object.entries(results)) {
  summary[kind] = {
    painted_ms: median(rs.map((r) => r.painted)),
    card_ms: median(rs.map((r) => r.card)),
    engine_started_ms: median(rs.map((r) => r.engine_started)),
    ready_written_ms: median(rs.map((r) => r.ready_written)),
    config_asked_ms: median(rs.map((r) => r.config_asked)),
    config_answered_ms: median(rs.map((r) => r.config_answered)),
    pss_kib: median(rs.map((r) => r.pss_kib)),
    uss_kib: median(rs.map((r) => r.uss_kib)),
    engine_pss_kib: median(rs.map((r) => r.engine_kib)),
  };
}
if (!only) summary.ratio_painted = +(summary['quillaro-gui'].painted_ms / summary.MiniBrowser.painted_ms).toFixed(3);
if (!only) summary.ratio_card = +(summary['quillaro-gui'].card_ms / summary.MiniBrowser.painted_ms).toFixed(3);
// The same ratios run by run (each program's figure against the other's of the same round).
if (!only) {
  const per = (key) => results['quillaro-gui'].map((r, i) => +(r[key] / results.MiniBrowser[i]?.painted).toFixed(3));
  summary.ratios_painted_by_run = per('painted');
  summary.ratios_card_by_run = per('card');
}
if (!only) summary.ratio_pss = +(summary['quillaro-gui'].pss_kib / summary.MiniBrowser.pss_kib).toFixed(3);
if (!only) summary.ratio_uss = +(summary['quillaro-gui'].uss_kib / summary.MiniBrowser.uss_kib).toFixed(3);
summary.load_average = readFileSync('/proc/loadavg', 'utf8').split(' ').slice(0, 3).join(' ');
console.log(JSON.stringify(summary, null, 1));
server.close();
rmSync(root, { recursive: true, force: true });
