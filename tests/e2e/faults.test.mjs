// The host under faults, as the page sees them: an event burst, an engine that
// stops reading its input, refused opener schemes, secrets kept out of the
// host's error output, and the stand-in engine killed during a run.
import { test, describe, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, mkdirSync, readdirSync, readFileSync, rmSync, symlinkSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession, eventually } from './lib/webdriver.mjs';
import { makeFixture, invoke } from './lib/fixture.mjs';

const repo = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');

// Pids of running node processes whose command line names `script`.
function enginePids(script) {
  const pids = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const argv = readFileSync(`/proc/${entry}/cmdline`, 'utf8').split('\0');
      if (argv.includes(script) && argv.includes('rpc')) pids.push(Number(entry));
    } catch {
      // gone meanwhile
    }
  }
  return pids;
}

function kill(pid, signal = 'SIGKILL') {
  try {
    process.kill(pid, signal);
  } catch {
    // already gone
  }
}

// Runs an async function body in the page with H (the bridge), listen() and emit().
function inPage(session, body, ...args) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const args = Array.from(arguments).slice(0, -1);
     const H = window.__HOST_INTERNALS__;
     const listen = (event, onEvent) =>
       H.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler: H.transformCallback(onEvent) });
     const emit = (event, payload) => H.invoke('plugin:event|emit', { event, payload });
     (async () => { ${body} })().then(done, (e) => done({ failed: String(e) }));`,
    ...args,
  );
}

// "burst" {n}: n events {"event":"tick","payload":i} in one go, then the reply.
// "stopReading": replies, then never reads its input again.
const ENGINE = `
import { createInterface } from 'node:readline';
setTimeout(() => process.exit(0), 240000);
const send = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
const lines = createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const { id, method, params } = JSON.parse(line);
  if (method === 'burst') {
    let text = '';
    for (let i = 0; i < params.n; i++) text += '{"event":"tick","payload":' + i + '}\\n';
    process.stdout.write(text);
    return send({ id, result: params.n });
  }
  if (method === 'stopReading') {
    lines.pause();
    process.stdin.pause();
    process.stdin.removeAllListeners('data');
    return send({ id, result: null });
  }
  if (method === 'unlock') return send({ id, error: 'Falsches Master-Passwort.' });
  send({ id, result: params });
});
send({ event: 'ready' });
`;

describe('with a scripted engine', () => {
  let fixture;
  let session;

  before(async () => {
    fixture = makeFixture({ engine: ENGINE });
    session = await startSession({ cwd: fixture.cwd, env: fixture.env });
    await invoke(session, 'rpc_start');
  });

  after(async () => {
    await session?.close();
    for (const pid of enginePids(`${fixture.cwd}/../../src/cli.mjs`)) kill(pid);
    fixture?.remove();
  });

  test('nothing the host writes to its error output carries a request or a page message', async () => {
    const marker = 'Qx7-marker-Passw0rt-\u00e4\u00df';
    const r = await inPage(
      session,
      `const [marker] = args;
       const unlock = await H.invoke('rpc_call', { method: 'unlock', params: { password: marker } }).catch(String);
       const post = (m) => window.webkit.messageHandlers.quillaroBridge.postMessage(m);
       post(JSON.stringify({ cmd: 'rpc_call', args: { method: 'unlock', params: { password: marker } }, callback: 1, error: 2 }));
       post(JSON.stringify({ key: marker, cmd: 'rpc_call', args: { method: 'unlock', params: { password: marker } }, callback: 1, error: 2 }));
       post('{"password":"' + marker + '"');
       const bad = await H.invoke('rpc_call', { method: { password: marker } }).catch(String);
       await H.invoke('rpc_call', { method: 'echo', params: 'flush' });
       return { unlock, bad };`,
      marker,
    );
    assert.equal(r.unlock, 'Falsches Master-Passwort.');
    assert.match(r.bad, /^invalid args `method` for command `rpc_call`: /);
    // The three dropped messages were logged (so the output was captured) ...
    await eventually(() => (session.stderr().match(/bridge dropped a page message/g) ?? []).length >= 3);
    // ... and neither they nor the calls left the marker in it.
    assert.ok(!session.stderr().includes(marker), 'the marker appears in the host error output');
    assert.ok(!session.stderr().includes('Qx7-marker'));
  });

  test('the opener refuses other schemes with an error naming the URL and opens nothing', async () => {
    for (const url of ['file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,<b>x</b>', 'ftp://example.org/f']) {
      assert.deepEqual(await invoke(session, 'plugin:opener|open_url', { url }), {
        ok: false,
        error: `Not allowed to open URL ${url}`,
      });
    }
    assert.deepEqual(fixture.opened(), []);
  });

  test('100,000 events in a burst all reach the page in order, and calls go on meanwhile', async () => {
    const n = 100000;
    const r = await inPage(
      session,
      `const [n] = args;
       let count = 0, outOfOrder = 0;
       await listen('rpc:tick', (e) => { if (e.payload !== count) outOfOrder++; count++; });
       const burst = H.invoke('rpc_call', { method: 'burst', params: { n } });
       // A call and a subscription made while the events pour in are answered too.
       const echo = await H.invoke('rpc_call', { method: 'echo', params: 'during' });
       const other = await listen('rpc:other', () => {});
       const replied = await burst;
       // The reply follows the last event; give the page's queue one more round trip.
       await H.invoke('rpc_call', { method: 'echo', params: 'flush' });
       return { count, outOfOrder, echo, replied, listened: typeof other };`,
      n,
    );
    assert.deepEqual(r, { count: n, outOfOrder: 0, echo: 'during', replied: n, listened: 'number' });
  });

  test('an engine that stops reading holds up only the calls to it', async () => {
    assert.deepEqual(await invoke(session, 'rpc_call', { method: 'stopReading' }), { ok: true, value: null });
    const r = await inPage(
      session,
      `// Enough large requests to fill the pipe, the writer and the queue of 64.
       const big = 'p'.repeat(64 * 1024);
       const settled = [];
       for (let i = 0; i < 80; i++) {
         H.invoke('rpc_call', { method: 'echo', params: big }).then(() => settled.push(i), () => settled.push(i));
       }
       // Host commands that do not need the engine are still answered.
       const id = await listen('rpc:later', () => {});
       await H.invoke('plugin:event|unlisten', { event: 'rpc:later', eventId: id });
       const start = await H.invoke('rpc_start');
       let seen = null;
       await listen('test/alive', (e) => { seen = e.payload; });
       await emit('test/alive', 'yes');
       await new Promise((resolve) => setTimeout(resolve, 200));
       return { id: typeof id, start, seen, settled: settled.length };`,
    );
    assert.deepEqual(r, { id: 'number', start: null, seen: 'yes', settled: 0 });
    // The window itself still answers.
    assert.match(await session.title(), /Quillaro$/);
  });
});

describe('with the stand-in engine', () => {
  const password = 'kill-test-pw';
  let root;
  let session;
  let script;

  before(async () => {
    root = mkdtempSync(path.join(tmpdir(), 'quillaro-faults-'));
    const cwd = path.join(root, 'a', 'b');
    mkdirSync(cwd, { recursive: true });
    symlinkSync(path.join(repo, 'src'), path.join(root, 'src'));
    script = `${cwd}/../../src/cli.mjs`; // as the host joins it, unresolved
    const env = {
      ...process.env,
      QUILLARO_CONFIG_DIR: path.join(root, 'config'),
      QUILLARO_DOCUMENTS_DIR: path.join(root, 'documents'),
      QUILLARO_RUN_STEP_MS: '400',
      QUILLARO_OVH_ENDPOINT: 'https://127.0.0.1:9/1.0', // never the real API
      QUILLARO_FINTS_URL: 'https://127.0.0.1:9/fints', // nor a real bank
    };
    execFileSync(process.execPath, [path.join(repo, 'src', 'cli.mjs'), 'init', '--demo'], {
      env,
      input: `${password}\n${password}\n`,
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    session = await startSession({ cwd, env });
  });

  after(async () => {
    await session?.close();
    for (const pid of enginePids(script)) kill(pid);
    rmSync(root, { recursive: true, force: true });
  });

  test('the engine killed during "runAll": waiting calls fail, the banner shows, the window goes on', async () => {
    // Unlock through the form, as a user would.
    await session.waitFor('input[type="password"]');
    await session.execute(
      `const input = document.querySelector('input[type="password"]');
       input.value = arguments[0];
       input.dispatchEvent(new Event('input', { bubbles: true }));`,
      password,
    );
    await session.click(await session.waitFor('button[type="submit"]:not([disabled])'));
    await session.waitFor('.run-btn');

    // A "runAll" waits on the engine; the kill comes once the run has begun.
    await session.execute(
      `window.__faults = { started: false, results: [] };
       const H = window.__HOST_INTERNALS__;
       H.invoke('plugin:event|listen', { event: 'rpc:account-start', target: { kind: 'Any' },
         handler: H.transformCallback(() => { window.__faults.started = true; }) });
       H.invoke('rpc_call', { method: 'runAll', params: {} }).then(
         (v) => window.__faults.results.push(['ok', v]),
         (e) => window.__faults.results.push(['error', String(e)]));`,
    );
    await eventually(() => session.execute('return window.__faults.started'));
    const pids = enginePids(script);
    assert.equal(pids.length, 1);
    kill(pids[0]);

    const results = await eventually(async () => {
      const got = await session.execute('return window.__faults.results');
      return got.length === 1 && got;
    });
    assert.deepEqual(results, [['error', 'Antwort verloren: channel closed']]);
    const banner = await session.waitFor('main > .error');
    assert.equal(await session.text(banner), 'Node-Subprozess wurde beendet.');

    // The window stays usable: a run started from the dashboard ends at once
    // with the button back, the log tab opens, host commands are answered.
    const runAll = `return [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === 'Alle holen')`;
    await session.click(Object.values(await session.execute(runAll))[0]);
    await eventually(() => session.execute(`${runAll} ?.disabled === false`));
    const after = await invoke(session, 'rpc_call', { method: 'listAccounts' });
    assert.equal(after.ok, false);
    assert.match(after.error, /^(Antwort verloren|Send-Fehler): channel closed$/);
    assert.deepEqual(await invoke(session, 'plugin:event|emit', { event: 'still/alive' }), { ok: true, value: null });
    const logTab = await session.execute(
      `return [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Log'))?.getAttribute('aria-selected')`,
    );
    assert.equal(logTab, 'true');
  });
});
