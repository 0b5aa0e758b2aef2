// The command line: init (piped and on a terminal), --demo, --force, help.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { CLI, EngineClient, PASSWORD, engineEnv, initConfig, runCli, tempDirs } from './engine-client.mjs';

async function accountsWith(t, dirs, password) {
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  await c.call('unlock', { password });
  return c.call('listAccounts');
}

test('init reads the password from piped stdin and refuses to overwrite without --force', async (t) => {
  const dirs = tempDirs(t);
  let r = runCli(dirs, ['exists']);
  assert.equal(r.status, 1);
  r = runCli(dirs, ['init'], 'erstes Passwort\r\nzweite Zeile wird ignoriert\n');
  assert.equal(r.status, 0, r.stderr);
  assert.equal(runCli(dirs, ['exists']).status, 0);
  assert.deepEqual(await accountsWith(t, dirs, 'erstes Passwort'), []);

  const before = fs.readFileSync(path.join(dirs.configDir, 'config.enc'));
  r = runCli(dirs, ['init'], 'anderes\n');
  assert.equal(r.status, 1);
  assert.match(r.stderr, /--force/);
  assert.deepEqual(fs.readFileSync(path.join(dirs.configDir, 'config.enc')), before);

  r = runCli(dirs, ['init', '--force'], 'anderes\n');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(await accountsWith(t, dirs, 'anderes'), []);
});

test('init refuses an empty password and unknown options', (t) => {
  const dirs = tempDirs(t);
  for (const input of ['', '\n', '\r\n']) {
    const r = runCli(dirs, ['init'], input);
    assert.equal(r.status, 1, JSON.stringify(input));
    assert.match(r.stderr, /nicht leer/);
  }
  assert.equal(runCli(dirs, ['init', '--bogus'], 'x\n').status, 2);
  assert.equal(fs.existsSync(path.join(dirs.configDir, 'config.enc')), false);
});

test('init --demo creates demo accounts of every group, one without credentials and one disabled', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs, { demo: true });
  const list = await accountsWith(t, dirs, PASSWORD);
  const sources = new Set(list.map((a) => a.source));
  for (const s of ['dkb', 'gothaer', 'ovh', 'amazon']) assert.ok(sources.has(s), s);
  assert.ok(list.some((a) => !a.hasCredentials));
  assert.ok(list.some((a) => a.disabled));
  assert.ok(list.find((a) => a.id === 'dkb-giro'));
});

test('--help prints the usage; an unknown command fails', (t) => {
  const dirs = tempDirs(t);
  const help = runCli(dirs, ['--help']);
  assert.equal(help.status, 0);
  assert.match(help.stdout, /init \[--demo\] \[--force\]/);
  assert.match(help.stdout, /rpc/);
  const bad = runCli(dirs, ['zaubern']);
  assert.equal(bad.status, 2);
  assert.match(bad.stderr, /Unbekannter Befehl: zaubern/);
});

// On a terminal the password is asked twice and never echoed. `script`
// (util-linux) gives the process a pseudo-terminal.
const hasScript = spawnSync('script', ['--version']).status === 0;

test('init on a terminal asks twice without echo', { skip: !hasScript && 'no script(1)' }, async (t) => {
  const dirs = tempDirs(t);
  const typed = async (lines) => {
    const child = spawn('script', ['-qec', `${JSON.stringify(process.execPath)} ${JSON.stringify(CLI)} init`, '/dev/null'], {
      env: engineEnv(dirs),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    let out = '';
    child.stdout.on('data', (d) => (out += d));
    const exited = new Promise((r) => child.on('close', r));
    let done = false;
    exited.then(() => (done = true));
    for (const [i, line] of lines.entries()) {
      // Wait for each prompt before typing, as a user would.
      while (!done && (out.match(/Passwort[^:]*: /g) || []).length <= i) await new Promise((r) => setTimeout(r, 20));
      if (!done) child.stdin.write(line);
    }
    const code = await exited;
    return { code, out };
  };
  let r = await typed(['geheim1\r', 'geheim2\r']);
  assert.notEqual(r.code, 0);
  assert.match(r.out, /stimmen nicht überein/);
  assert.equal(fs.existsSync(path.join(dirs.configDir, 'config.enc')), false);

  r = await typed(['geheimX\x7f\r', 'geheim\r']);
  assert.equal(r.code, 0, r.out);
  assert.equal(r.out.includes('geheim'), false);
  assert.deepEqual(await accountsWith(t, dirs, 'geheim'), []);
});
