// The configuration's save lock: held by a live process, by a killed one,
// unavailable, or something else than a file at its place.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { mock, test } from 'node:test';
import { initConfig, tempDirs, unlockedInProcess, unlockedOn, accountIdsOnDisk } from './engine-client.mjs';

const CHANGED = /in einem anderen Fenster geändert/;

const account = (id) => ({ id, label: id, source: 'dkb', folder: 'DKB', credentials: {} });
const configFile = (dirs) => path.join(dirs.configDir, 'config.enc');

test('the save lock: a live holder makes a save fail as busy, a killed one blocks nothing, old lock contents mean nothing', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const lockFile = path.join(dirs.configDir, '.config.enc.lock');
  // What an older version left behind: a lock naming an exited process.
  fs.writeFileSync(lockFile, '2147483646\nabc\n');
  const c = await unlockedOn(t, dirs);
  await c.call('addAccount', { account: account('x') });

  // Another process holds the lock (flock(1) holding it, its command not).
  const holder = spawn('flock', ['-o', lockFile, 'sleep', '600'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await assert.rejects(c.call('addAccount', { account: account('y') }), {
    message: 'Die Konfiguration wird gerade in einem anderen Fenster gespeichert. Bitte noch einmal versuchen.',
  });
  // Killed while holding it: the kernel drops the lock and saving goes on.
  holder.kill('SIGKILL');
  await new Promise((resolve) => holder.on('exit', resolve));
  await c.call('addAccount', { account: account('y') });
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['x', 'y']);
  assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
});

test('where the lock file cannot be opened, the save goes ahead with a warning and still refuses a changed file', async (t) => {
  const dirs = tempDirs(t);
  const { engine, logs } = await unlockedInProcess(dirs);
  const realOpen = fsp.open;
  mock.method(fsp, 'open', async (file, ...rest) => {
    if (path.basename(String(file)) === '.config.enc.lock') {
      throw Object.assign(new Error('EACCES: permission denied'), { code: 'EACCES' });
    }
    return realOpen(file, ...rest);
  });
  t.after(() => mock.restoreAll());

  assert.equal(await engine.call('addAccount', { account: account('eins') }), null);
  const warnings = logs.filter(([e, p]) => e === 'log' && p.level === 'WARN').map(([, p]) => p.message);
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /nicht gesperrt werden \(EACCES: permission denied\); sie wird ohne Sperre gespeichert/);
  // Another window saves meanwhile: the hash check still refuses.
  const other = await unlockedOn(t, dirs);
  await other.call('addAccount', { account: account('zwei') });
  await assert.rejects(engine.call('addAccount', { account: account('drei') }), { message: CHANGED });
  mock.restoreAll();
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['eins', 'zwei']);
});

test("odd things at the lock file's place: a clear text instead of blaming another window, saving works once cleared", async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const lockFile = path.join(dirs.configDir, '.config.enc.lock');
  const c = await unlockedOn(t, dirs);
  const cases = [
    ['a folder', () => fs.mkdirSync(lockFile), 'ein Ordner'],
    ['a dangling link', () => fs.symlinkSync(path.join(dirs.base, 'nirgends'), lockFile), 'ein symbolischer Link'],
    ['a link to a file', () => fs.symlinkSync(configFile(dirs), lockFile), 'ein symbolischer Link'],
    ['a pipe', () => spawnSync('mkfifo', [lockFile]), 'eine Pipe'],
  ];
  for (const [i, [what, make, kind]] of cases.entries()) {
    fs.rmSync(lockFile, { force: true });
    make();
    await assert.rejects(
      c.call('addAccount', { account: account(`n${i}`) }),
      {
        message: `Die Sperrdatei ${lockFile} ist keine gewöhnliche Datei, sondern ${kind}. Bitte diesen Eintrag entfernen; danach kann wieder gespeichert werden.`,
      },
      what,
    );
    fs.rmSync(lockFile, { recursive: true });
    await c.call('addAccount', { account: account(`n${i}`) });
  }
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['n0', 'n1', 'n2', 'n3']);
  assert.equal(fs.existsSync(path.join(dirs.base, 'nirgends')), false, 'a link is never followed');
});
