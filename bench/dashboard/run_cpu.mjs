// What a run of many accounts costs the window, against what it costs the
// engine: the real engine (src/cli.mjs behind a thin wrapper that counts its
// output) with N accounts (default 1,000; every tenth disabled) of sources it
// simulates, each with credentials, at QUILLARO_RUN_STEP_MS=5, in the real
// window (WebDriver build, Xvfb). For "Alle holen" shown two ways — the log
// tab (where the page goes by itself) and "Konten" clicked right after the
// start, so the cards are on screen while the events arrive — from the click
// until "Alle holen" is back:
//   CPU time (user + system, /proc) of the web process, the host and the
//   engine, and the web process's against the engine's;
//   the engine's output in bytes and in lines over 10 kB (a whole account
//   list is ~150 kB at 1,000 accounts);
//   the longest gap between animation frames in the page.
//   DISPLAY=:94 QUILLARO_BUILD_DIR=build node bench/dashboard/run_cpu.mjs [accounts=1000] [runs=1]
// BENCH_ENGINE_SRC runs another engine (its src/ folder). Prints one JSON line.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { pathToFileURL } from 'node:url';
import { CLI, EngineClient, PASSWORD } from '../../tests/engine/engine-client.mjs';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';

const count = Number(process.argv[2] ?? 1000);
const runs = Number(process.argv[3] ?? 1);
const engineSrc = process.env.BENCH_ENGINE_SRC ?? path.dirname(CLI);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const TICK_MS = 10;

const fixture = makeFixture({
  engine: `
import { writeFileSync } from 'node:fs';
const counts = new URL('../engine-output.json', import.meta.url);
let bytes = 0;
let big = 0;
const write = process.stdout.write.bind(process.stdout);
process.stdout.write = (chunk, ...rest) => {
  const n = Buffer.byteLength(chunk);
  bytes += n;
  if (n > 10_000) big += 1;
  return write(chunk, ...rest);
};
setInterval(() => writeFileSync(counts, JSON.stringify({ bytes, big })), 100).unref();
await import(${JSON.stringify(pathToFileURL(path.join(engineSrc, 'cli.mjs')).href)});
`,
});
const dirs = { configDir: path.join(fixture.root, 'cfg'), docsDir: path.join(fixture.root, 'docs') };
const env = {
  ...fixture.env,
  QUILLARO_CONFIG_DIR: dirs.configDir,
  QUILLARO_DOCUMENTS_DIR: dirs.docsDir,
  QUILLARO_RUN_STEP_MS: '5',
};

// The configuration: N accounts added through the engine itself.
fs.mkdirSync(dirs.configDir, { recursive: true, mode: 0o700 });
{
  const { execFileSync } = await import('node:child_process');
  execFileSync(process.execPath, [path.join(engineSrc, 'cli.mjs'), 'init'], {
    env,
    input: `${PASSWORD}\n`,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const setup = await EngineClient.start(dirs, env);
  await setup.call('unlock', { password: PASSWORD });
  const sources = ['gothaer', 'amazon', 'stadtwerke', 'n26'];
  for (let i = 0; i < count; i++) {
    await setup.call('addAccount', {
      account: {
        id: `konto-${i + 1}`,
        label: `Konto ${i + 1}`,
        source: sources[i % sources.length],
        folder: `Ordner ${i + 1}`,
        credentials: { username: `nutzer${i}`, password: 'geheim-123' },
      },
    });
    if (i % 10 === 9) await setup.call('setAccountOption', { id: `konto-${i + 1}`, field: 'disabled', value: 'true' });
  }
  await setup.stop();
}

// user + system CPU of a process so far, ms.
function cpuMs(pid) {
  const fields = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
  return (Number(fields[11]) + Number(fields[12])) * TICK_MS;
}
const children = (pid) =>
  fs
    .readdirSync(`/proc/${pid}/task`)
    .flatMap((t) => fs.readFileSync(`/proc/${pid}/task/${t}/children`, 'utf8').trim().split(' ').filter(Boolean))
    .map(Number);
const nameOf = (pid) => fs.readFileSync(`/proc/${pid}/comm`, 'utf8').trim();
const cmdOf = (pid) => fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8');
// The host is the process of the WebDriver build whose working folder is the fixture's.
function processes() {
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/cwd`) !== fixture.cwd) continue;
      if (!cmdOf(entry).includes('quillaro-gui-webdriver')) continue;
    } catch {
      continue;
    }
    const host = Number(entry);
    const kids = children(host);
    const engine = kids.find((k) => cmdOf(k).includes('cli.mjs'));
    // The web process runs inside WebKit's sandbox (bwrap), below the host.
    const below = (pid) => children(pid).flatMap((k) => [k, ...below(k)]);
    const web = below(host).find((k) => nameOf(k).startsWith('WebKitWebProces'));
    if (web === undefined || engine === undefined)
      throw new Error(`children of the host: ${kids.map((k) => `${k} ${nameOf(k)}`).join(', ')}`);
    return { host, engine, web };
  }
  throw new Error('host not found');
}
const output = () => JSON.parse(fs.readFileSync(path.join(fixture.root, 'engine-output.json'), 'utf8'));

const PROBE = `
  const s = window.__probe = { maxGap: 0, last: performance.now(), stop: false };
  const frame = (t) => { s.maxGap = Math.max(s.maxGap, t - s.last); s.last = t; if (!s.stop) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);`;

const session = await startSession({ cwd: fixture.cwd, env });
const until = async (script, limit = 600_000) => {
  const t0 = Date.now();
  while (Date.now() - t0 < limit) {
    if (await session.execute(script).catch(() => false)) return;
    await sleep(50);
  }
  throw new Error('never: ' + script);
};
const tab = (name) =>
  `[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim().startsWith('${name}')).click();`;

try {
  await session.waitFor('input[type="password"]');
  await session.execute(
    `const i = document.querySelector('input[type="password"]'); i.value = arguments[0];
    i.dispatchEvent(new Event('input', { bubbles: true }));
    document.querySelector('button[type="submit"]').click();`,
    PASSWORD,
  );
  await until(`return document.querySelectorAll('.card').length === ${count};`);
  await sleep(1000);
  const pids = processes();
  const results = [];
  for (let r = 0; r < runs; r++) {
    for (const shown of ['log', 'accounts']) {
      await session.execute(tab('Konten'));
      await until(`return document.querySelectorAll('.card').length === ${count};`);
      await sleep(500);
      const before = {
        web: cpuMs(pids.web),
        host: cpuMs(pids.host),
        engine: cpuMs(pids.engine),
        ...output(),
        t: Date.now(),
      };
      await session.execute(
        `${PROBE}
        [...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === 'Alle holen').click();
        if (arguments[0] === 'accounts') setTimeout(() => { ${tab('Konten')} }, 0);`,
        shown,
      );
      await sleep(500);
      await until(
        `return [...document.querySelectorAll('header button')].some((b) => b.textContent.trim() === 'Alle holen' && !b.disabled);`,
      );
      // What the page does once the run is over counts too.
      await sleep(1000);
      const maxGap = await session.execute(`window.__probe.stop = true; return Math.round(window.__probe.maxGap);`);
      const after = {
        web: cpuMs(pids.web),
        host: cpuMs(pids.host),
        engine: cpuMs(pids.engine),
        ...output(),
        t: Date.now(),
      };
      const cpu = (k) => after[k] - before[k];
      results.push({
        shown,
        wall_ms: after.t - before.t,
        cpu_ms: { web: cpu('web'), host: cpu('host'), engine: cpu('engine') },
        web_to_engine: Math.round((cpu('web') / cpu('engine')) * 100) / 100,
        engine_output_bytes: after.bytes - before.bytes,
        engine_lines_over_10kB: after.big - before.big,
        max_frame_gap_ms: maxGap,
      });
    }
  }
  console.log(
    JSON.stringify({ accounts: count, load: os.loadavg().map((x) => Math.round(x * 100) / 100), runs: results }),
  );
} finally {
  await session.close();
  fixture.remove();
}
