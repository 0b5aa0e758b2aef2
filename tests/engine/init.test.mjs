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
  r = runCli(dirs, ['init'], 'anderes Passwort\n');
  assert.equal(r.status, 1);
  assert.match(r.stderr, /--force/);
  assert.deepEqual(fs.readFileSync(path.join(dirs.configDir, 'config.enc')), before);

  r = runCli(dirs, ['init', '--force', '--yes'], 'anderes Passwort\n');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(await accountsWith(t, dirs, 'anderes Passwort'), []);
});

const configFile = (dirs) => path.join(dirs.configDir, 'config.enc');
const backups = (dirs) =>
  fs
    .readdirSync(dirs.configDir)
    .filter((n) => n.startsWith('config.enc.bak-'))
    .sort();

test('without a terminal --force alone replaces nothing; twice or with --yes it does and keeps the old file', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs, { demo: true });
  fs.chmodSync(configFile(dirs), 0o640);
  const first = fs.readFileSync(configFile(dirs));

  for (const args of [['--force'], ['--yes'], ['--demo', '--force']]) {
    const r = runCli(dirs, ['init', ...args], 'neues Passwort\n');
    assert.equal(r.status, 1, args.join(' '));
    assert.match(r.stderr, args.includes('--force') ? /--force zweimal oder --force --yes/ : /--force angeben/);
    assert.deepEqual(fs.readFileSync(configFile(dirs)), first);
    assert.deepEqual(backups(dirs), []);
  }

  let r = runCli(dirs, ['init', '--force', '--force'], 'zweites Passwort\n');
  assert.equal(r.status, 0, r.stderr);
  assert.deepEqual(await accountsWith(t, dirs, 'zweites Passwort'), []);
  // The backup has the rights the file had and still opens with the old password.
  const [firstBackup] = backups(dirs);
  assert.match(firstBackup, /^config\.enc\.bak-\d{8}T\d{6}Z(-\d+)?$/);
  assert.deepEqual(fs.readFileSync(path.join(dirs.configDir, firstBackup)), first);
  assert.equal(fs.statSync(path.join(dirs.configDir, firstBackup)).mode & 0o777, 0o640);
  assert.match(r.stdout, /öffnet weiter mit dem alten Master-Passwort/);
  const second = fs.readFileSync(configFile(dirs));
  // Replaced again (within one second): only the newest backup stays, and the
  // output names it and how to delete it.
  r = runCli(dirs, ['init', '--yes', '--force'], 'drittes Passwort\n');
  assert.equal(r.status, 0, r.stderr);
  const names = backups(dirs);
  assert.equal(names.length, 1);
  assert.deepEqual(fs.readFileSync(path.join(dirs.configDir, names[0])), second);
  const where = path.join(dirs.configDir, names[0]);
  assert.ok(r.stdout.includes(`Sicherung unter ${where}`), r.stdout);
  assert.ok(r.stdout.includes(`rm '${where}'`), r.stdout);
  fs.copyFileSync(where, configFile(dirs));
  assert.deepEqual(await accountsWith(t, dirs, 'zweites Passwort'), []);
});

test("a master password under 8 characters is refused by init and createConfig with the window's text", async (t) => {
  const dirs = tempDirs(t);
  const TEXT = 'Das Master-Passwort muss mindestens 8 Zeichen lang sein.';
  // Characters, not bytes: seven umlauts are still too short, eight are enough.
  for (const pw of ['x', 'kurz', '1234567', 'ääääääö']) {
    const r = runCli(dirs, ['init'], `${pw}\n`);
    assert.equal(r.status, 1, pw);
    assert.equal(r.stderr.trim(), TEXT);
  }
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  for (const pw of ['x', '1234567', '\u{1F600}'.repeat(7)]) {
    await assert.rejects(c.call('createConfig', { password: pw }), { message: TEXT }, pw);
  }
  assert.equal(fs.existsSync(configFile(dirs)), false);
  assert.equal(await c.call('createConfig', { password: 'ääääääöö' }), null);
  assert.equal(runCli(dirs, ['init', '--force', '--yes'], '12345678\n').status, 0);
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

test('init --demo creates demo accounts of every group, all with credentials, the real sources disabled as examples', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs, { demo: true });
  const list = await accountsWith(t, dirs, PASSWORD);
  const sources = new Set(list.map((a) => a.source));
  for (const s of ['dkb', 'gothaer', 'ovh', 'amazon']) assert.ok(sources.has(s), s);
  assert.ok(list.every((a) => a.hasCredentials));
  const examples = list.filter((a) => a.label.endsWith(' (Beispiel)'));
  assert.deepEqual(
    examples.map((a) => [a.source, a.disabled]),
    [
      ['dkb', true],
      ['ovh', true],
      ['ing', true],
    ],
  );
  assert.ok(list.some((a) => !a.disabled));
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

// Starts `init` on a pseudo-terminal and answers its prompts: each step
// waits until `prompt` (a pattern) has appeared once more than before, then
// types `text` (all of it in one write, as a paste does).
async function onTerminal(dirs, args, steps) {
  const child = spawn(
    'script',
    ['-qec', [process.execPath, CLI, 'init', ...args].map((a) => JSON.stringify(a)).join(' '), '/dev/null'],
    {
      env: engineEnv(dirs),
      stdio: ['pipe', 'pipe', 'pipe'],
    },
  );
  // A guard against a prompt that never comes or waits for ever, not a speed goal.
  const guard = setTimeout(() => child.kill(), 60_000);
  let out = '';
  child.stdout.on('data', (d) => (out += d));
  let done = false;
  const exited = new Promise((r) => child.on('close', (code) => ((done = true), r(code))));
  const seen = new Map();
  for (const [prompt, text] of steps) {
    const key = prompt.source;
    const count = (seen.get(key) ?? 0) + 1;
    seen.set(key, count);
    while (!done && (out.match(new RegExp(prompt.source, 'g')) || []).length < count)
      await new Promise((r) => setTimeout(r, 20));
    if (!done) child.stdin.write(text);
  }
  const code = await exited;
  clearTimeout(guard);
  return { code, out };
}

const NEW = /Neues Master-Passwort: /;
const AGAIN = /Master-Passwort wiederholen: /;

test(
  'init on a terminal: hidden answers, pasted at once or typed; too short or not alike asks again',
  { skip: !hasScript && 'no script(1)' },
  async (t) => {
    const dirs = tempDirs(t);
    // Both answers pasted in one go, with "\r\n" line ends.
    let r = await onTerminal(dirs, [], [[NEW, 'geheim-lang\r\ngeheim-lang\r\n']]);
    assert.equal(r.code, 0, r.out);
    assert.equal(r.out.includes('geheim'), false);
    assert.deepEqual(await accountsWith(t, dirs, 'geheim-lang'), []);

    const other = tempDirs(t);
    r = await onTerminal(
      other,
      [],
      [
        [NEW, 'kurz\r'],
        [NEW, 'geheimX1\r'],
        [AGAIN, 'geheimX2\r'],
        [NEW, 'geheimXX\x7f1\r'],
        [AGAIN, 'geheimX1\r'],
      ],
    );
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /mindestens 8 Zeichen/);
    assert.match(r.out, /stimmen nicht überein/);
    assert.equal(r.out.includes('geheim'), false);
    assert.deepEqual(await accountsWith(t, other, 'geheimX1'), []);

    // Three failed tries end without a configuration.
    const third = tempDirs(t);
    r = await onTerminal(
      third,
      [],
      [
        [NEW, 'a\r'],
        [NEW, 'b\r'],
        [NEW, 'c\r'],
      ],
    );
    assert.equal(r.code, 1, r.out);
    assert.equal(fs.existsSync(configFile(third)), false);
  },
);

test(
  'init --force on a terminal names the accounts lost and replaces only after "JA"',
  { skip: !hasScript && 'no script(1)' },
  async (t) => {
    const dirs = tempDirs(t);
    initConfig(dirs, { demo: true });
    const first = fs.readFileSync(configFile(dirs));
    const OLD = /Bisheriges Master-Passwort[^:]*: /;
    const CONFIRM = /„JA" eingeben: /;

    // Anything but "JA" (here "ja") replaces nothing.
    let r = await onTerminal(
      dirs,
      ['--force'],
      [
        [OLD, `${PASSWORD}\r`],
        [CONFIRM, 'ja\r'],
      ],
    );
    assert.equal(r.code, 1, r.out);
    assert.match(r.out, /7 Konten gehen verloren/);
    assert.match(r.out, /unverändert/);
    assert.equal(r.out.includes(PASSWORD), false);
    assert.deepEqual(fs.readFileSync(configFile(dirs)), first);
    assert.deepEqual(backups(dirs), []);

    // A forgotten password: the count is unknown, and "JA" still replaces, keeping the old file.
    r = await onTerminal(
      dirs,
      ['--force'],
      [
        [OLD, '\r'],
        [CONFIRM, 'JA\r'],
        [NEW, 'ganz neu!\r'],
        [AGAIN, 'ganz neu!\r'],
      ],
    );
    assert.equal(r.code, 0, r.out);
    assert.match(r.out, /Anzahl unbekannt/);
    assert.match(r.out, /JA/);
    assert.deepEqual(await accountsWith(t, dirs, 'ganz neu!'), []);
    const [backup] = backups(dirs);
    assert.deepEqual(fs.readFileSync(path.join(dirs.configDir, backup)), first);
    assert.equal(fs.statSync(path.join(dirs.configDir, backup)).mode & 0o777, 0o600);
  },
);
