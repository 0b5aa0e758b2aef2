// A new user's first start, from the installed tree as the desktop starts it:
// `cmake --install` into a scratch prefix, the program started in the working
// directory that the installed desktop entry names, an empty configuration
// folder. The first screen names the installed command and has focus on its
// set-up button; the configuration is created in the window, then unlocked,
// and the empty dashboard shows; the `quillaro` command sees it appear.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import {
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  readlinkSync,
  realpathSync,
  rmSync,
  statSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { App, PASSWORD } from './journeys/app.mjs';
import { expectFocus, focusWindow, keys } from './journeys/keyboard.mjs';
import { buildDir, eventually, startSession } from './lib/webdriver.mjs';

function install() {
  const root = realpathSync(mkdtempSync(path.join(tmpdir(), 'quillaro-installed-')));
  const prefix = path.join(root, 'prefix');
  // The product as packaged, and beside it the build that WebDriver can drive.
  for (const extra of [[], ['--component', 'webdriver']]) {
    execFileSync('cmake', ['--install', buildDir(), '--prefix', prefix, ...extra], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  }
  const entry = readFileSync(path.join(prefix, 'share/applications/app.quillaro.Gui.desktop'), 'utf8');
  const workdir = entry.match(/^Path=(.*)$/m)[1];
  const configDir = path.join(root, 'config');
  mkdirSync(configDir);
  const env = {
    ...process.env,
    QUILLARO_CONFIG_DIR: configDir,
    QUILLARO_DOCUMENTS_DIR: path.join(root, 'documents'),
  };
  return { root, prefix, workdir, configDir, env };
}

// The child of `pid` that runs the engine script, with the script's full path.
function engineChild(pid) {
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid !== pid) continue;
      const argv = readFileSync(`/proc/${name}/cmdline`, 'utf8').split('\0');
      const script = argv.find((a) => a.endsWith('cli.mjs'));
      if (script) return { pid: Number(name), argv, script: path.resolve(readlinkSync(`/proc/${name}/cwd`), script) };
    } catch {
      // gone meanwhile
    }
  }
  return null;
}

test("from the menu to the dashboard: create the configuration in the installed program's window", async (t) => {
  const inst = install();
  t.after(() => rmSync(inst.root, { recursive: true, force: true }));
  const { prefix, workdir, env } = inst;
  assert.ok(workdir.startsWith(`${prefix}/`), `the entry's working directory ${workdir} lies outside the prefix`);
  const installedEngine = path.join(prefix, 'share/quillaro-gui/src/cli.mjs');
  const quillaro = (...args) => spawnSync(path.join(prefix, 'bin/quillaro'), args, { env, encoding: 'utf8' });

  assert.equal(quillaro('exists').status, 1);

  // The packaged program, started as the desktop entry starts it, runs the installed engine.
  // No session bus: a program already running in this session must not take
  // over the start.
  const product = spawn(path.join(prefix, 'bin/quillaro-gui'), [], {
    cwd: workdir,
    env: { ...env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${inst.root}/no-bus` },
    stdio: 'ignore',
  });
  t.after(() => product.exitCode === null && product.kill());
  const engine = await eventually(() => engineChild(product.pid));
  assert.deepEqual([engine.script, engine.argv.at(-2)], [installedEngine, 'rpc']);
  // Neither the window's process nor its engine may dump core (soft and hard limit 0).
  for (const pid of [product.pid, engine.pid]) {
    const limit = readFileSync(`/proc/${pid}/limits`, 'utf8')
      .split('\n')
      .find((l) => l.startsWith('Max core file size'));
    assert.deepEqual(limit.split(/\s+/).slice(4, 6), ['0', '0'], limit);
  }
  product.kill();

  // The same steps in the WebDriver build of the installed tree.
  const session = await startSession({
    cwd: workdir,
    env,
    binary: path.join(prefix, 'bin/quillaro-gui-webdriver'),
  });
  t.after(() => session.close());
  const app = new App({ cwd: workdir, root: inst.root }, session);

  await app.until(`return $('.hint');`);
  // Installed, the hint names the command that works here.
  assert.equal(await app.query(`return $('.hint code').textContent.trim();`), 'quillaro init');
  // "Konfiguration anlegen" has focus: Enter, a real key press, opens the set-up.
  await focusWindow(app);
  await expectFocus(app, 'button "Konfiguration anlegen"', 'first screen');
  keys('Return');
  await app.until(`return document.activeElement === $('#new-pw');`);
  await app.fill('#new-pw', PASSWORD);
  await app.fill('#new-pw-repeat', PASSWORD.slice(0, -1));
  await app.click('form button[type=submit]', 'Anlegen');
  assert.equal((await app.look('form .error')).text, 'Die beiden Passwörter stimmen nicht überein.');
  assert.equal(quillaro('exists').status, 1);

  await app.fill('#new-pw-repeat', PASSWORD);
  await app.click('form button[type=submit]', 'Anlegen');
  // The unlock form takes over, its field focused; the configuration exists now.
  await app.until(`return $('#pw') && document.activeElement === $('#pw') && !$('.hint');`);
  const exists = quillaro('exists');
  assert.equal(exists.status, 0);
  assert.equal(exists.stdout.trim(), path.join(inst.configDir, 'config.enc'));
  assert.equal(statSync(path.join(inst.configDir, 'config.enc')).mode & 0o777, 0o600);

  await session.type(await session.find('#pw'), `${PASSWORD}\uE007`);
  await app.waitForUrl('quillaro://app/dashboard');
  await app.until(`return $('.empty')?.textContent.startsWith('Noch keine Konten');`);
  assert.equal(await app.query(`return $$('.card').length;`), 0);
});
