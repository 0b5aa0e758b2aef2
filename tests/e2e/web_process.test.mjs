// When WebKit's web process ends (a crash, the out-of-memory killer): the
// window loads the UI again and the user can unlock, while the engine keeps
// running, but locked: the page shows the unlock screen, so the engine must not
// hold the configuration open behind it. A second end within ten seconds shows
// an error view whose "Neu laden" brings the UI back instead of a reload loop.
//
// WebDriver ends its session when the page's process dies, so this runs the
// product build and drives it with real key presses (xdotool); what the page
// does shows in the requests the engine receives.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { buildDir, eventually } from './lib/webdriver.mjs';
import { makeFixture } from './lib/fixture.mjs';

const TITLE = 'Quillaro · Tuka';
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Records every request; a configuration exists and "geheim" unlocks it. Its
// own state ("locked" or "unlocked") is in <root>/state after every change,
// and like the real engine it lists accounts only while unlocked.
const ENGINE = `
import { appendFileSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
const here = (name) => new URL('../' + name, import.meta.url);
appendFileSync(here('starts.log'), process.pid + '\\n');
const send = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
let unlocked = false;
const state = (open) => {
  unlocked = open;
  writeFileSync(here('state'), open ? 'unlocked' : 'locked');
};
state(false);
send({ event: 'ready' });
createInterface({ input: process.stdin })
  .on('line', (line) => {
    appendFileSync(here('requests.log'), line + '\\n');
    const { id, method, params } = JSON.parse(line);
    if (method === 'configExists') return send({ id, result: true });
    if (method === 'unlock') {
      if (params?.password !== 'geheim') return send({ id, error: 'Falsch' });
      state(true);
      return send({ id, result: null });
    }
    if (method === 'lock') state(false);
    if (method === 'listAccounts') return send(unlocked ? { id, result: [] } : { id, error: 'Konfiguration ist gesperrt.' });
    send({ id, result: null });
  })
  .on('close', () => process.exit(0));
`;

// Pids of the WebKit web processes among the descendants of `root`.
function webProcesses(root) {
  const parent = new Map();
  const name = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const close = stat.lastIndexOf(')');
      name.set(Number(entry), stat.slice(stat.indexOf('(') + 1, close));
      parent.set(Number(entry), Number(stat.slice(close + 2).split(' ')[1]));
    } catch {
      // gone meanwhile
    }
  }
  const below = (pid) => {
    for (let p = parent.get(pid); p; p = parent.get(p)) if (p === root) return true;
    return false;
  };
  return [...name].filter(([pid, comm]) => comm.startsWith('WebKitWebProces') && below(pid)).map(([pid]) => pid);
}

function startProgram(t) {
  const fixture = makeFixture({ engine: ENGINE });
  // No session bus: this launch never hands over to another instance.
  const env = { ...fixture.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(fixture.root, 'no-bus')}` };
  const child = spawn(path.join(buildDir(), 'quillaro-gui'), [], {
    cwd: fixture.cwd,
    env,
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  t.after(async () => {
    child.kill('SIGTERM');
    await exited;
    fixture.remove();
  });
  const calls = (method) => fixture.requests().filter((r) => r.method === method);
  return {
    fixture,
    calls,
    // Without the screens' read-only look-ups of what the engine knows.
    methods: () =>
      fixture
        .requests()
        .map((r) => r.method)
        .filter((m) => !['sources', 'lastRuns', 'initCommand', 'schedule'].includes(m)),
    engineState: () => readFileSync(path.join(fixture.root, 'state'), 'utf8'),
    stderr: () => stderr,
    recoveryLines: () => stderr.split('\n').filter((l) => l.includes('web process')),
    async killWebProcess() {
      const [pid] = await eventually(() => {
        const pids = webProcesses(child.pid);
        return pids.length === 1 && pids;
      }, 20000);
      process.kill(pid, 'SIGKILL');
      await eventually(() => !webProcesses(child.pid).includes(pid), 10000);
    },
    // Real key presses into the window (it has the keyboard focus on an X server without a window manager).
    keys(...args) {
      const [window] = execFileSync('xdotool', ['search', '--name', TITLE], { encoding: 'utf8' }).trim().split('\n');
      execFileSync('xdotool', ['windowfocus', '--sync', window]);
      execFileSync('xdotool', [...args], { encoding: 'utf8' });
    },
    async unlockWithKeys() {
      const lists = calls('listAccounts').length;
      // The unlock screen puts the keyboard focus into the password field.
      this.keys('type', '--delay', '50', 'geheim');
      this.keys('key', 'Return');
      await eventually(() => calls('unlock').some((r) => r.params.password === 'geheim'), 20000);
      // The dashboard of this unlock is shown (it lists the accounts after the
      // unlock's reply); list calls of an earlier unlock do not count.
      await eventually(() => calls('listAccounts').length > lists, 20000);
    },
  };
}

test('a killed web process brings the unlock screen back with the engine locked; unlocking works and the engine stays', async (t) => {
  const app = startProgram(t);
  await eventually(() => app.calls('configExists').length === 1, 30000);
  await sleep(500);
  await app.unlockWithKeys();
  assert.equal(app.engineState(), 'unlocked');
  const mark = app.methods().length;

  await app.killWebProcess();
  // The unlock page of the UI loaded again locks the engine it finds running,
  // then asks it for the configuration.
  await eventually(() => app.calls('configExists').length === 2, 30000);
  assert.deepEqual(app.methods().slice(mark), ['lock', 'configExists']);
  assert.equal(app.engineState(), 'locked');
  await sleep(500);
  await app.unlockWithKeys();
  assert.equal(app.engineState(), 'unlocked');

  const starts = app.fixture.starts();
  assert.equal(starts.length, 1, 'the engine was started again');
  process.kill(Number(starts[0]), 0); // still running
  assert.deepEqual(app.recoveryLines(), ['quillaro-gui: the web process crashed; loading the UI again']);
});

test('a second end within ten seconds shows the error view; "Neu laden" brings the UI back', async (t) => {
  const app = startProgram(t);
  await eventually(() => app.calls('configExists').length === 1, 30000);

  await app.killWebProcess();
  await eventually(() => app.calls('configExists').length === 2, 30000);
  await app.killWebProcess();
  await eventually(() => app.recoveryLines().length === 2, 10000);
  assert.equal(app.recoveryLines()[1], 'quillaro-gui: the web process crashed again; showing the error view');
  // The error view asks the engine nothing and does not reload by itself.
  await sleep(3000);
  assert.equal(app.calls('configExists').length, 2);

  // Its one button, "Neu laden", has the focus.
  app.keys('key', 'Return');
  await eventually(() => app.calls('configExists').length === 3, 30000);
  await sleep(500);
  await app.unlockWithKeys();
  assert.equal(app.fixture.starts().length, 1, 'the engine was started again');
});
