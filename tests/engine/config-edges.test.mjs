// The configuration file's edges: far too large, a header scrypt refuses,
// something else than a file at its place, a save beyond the size bound.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, initConfig, tempDirs, unlockedInProcess, accountIdsOnDisk } from './engine-client.mjs';

const CORRUPT = 'Die Konfigurationsdatei ist beschädigt oder hat ein unbekanntes Format.';

const account = (id) => ({ id, label: id, source: 'dkb', folder: 'DKB', credentials: {} });
const configFile = (dirs) => path.join(dirs.configDir, 'config.enc');

test('a file far above any real configuration is refused as damaged without being read', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  // The real header in front, then (sparse) bulk: nothing but its size is wrong.
  const header = fs.readFileSync(configFile(dirs)).subarray(0, 45);
  fs.writeFileSync(configFile(dirs), header);
  fs.truncateSync(configFile(dirs), 2 * 1024 ** 3);
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: CORRUPT });
  assert.equal(await c.call('configExists'), true);
});

test('scrypt parameters scrypt itself refuses make a damaged file, not an internal error', async (t) => {
  const dirs = tempDirs(t);
  fs.mkdirSync(dirs.configDir, { mode: 0o700 });
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  for (const [N, r] of [
    [2 ** 21, 1],
    [2 ** 16, 1],
    [2 ** 20, 1],
  ]) {
    const buf = crypto.randomBytes(45 + 64);
    buf.write('QLRC', 0, 'ascii');
    buf.writeUInt8(1, 4);
    buf.writeUInt32BE(N, 21);
    buf.writeUInt32BE(r, 25);
    buf.writeUInt32BE(1, 29);
    fs.writeFileSync(configFile(dirs), buf);
    await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: CORRUPT }, `N=${N} r=${r}`);
  }
});

test('a save that would make the file larger than the bound is refused and changes nothing', async (t) => {
  const dirs = tempDirs(t);
  // In the engine itself: a request line this long may meet the line bound first.
  const { engine } = await unlockedInProcess(dirs);
  const before = fs.readFileSync(configFile(dirs));
  const huge = { id: 'gross', label: 'gross', source: 'dkb', credentials: { notiz: 'x'.repeat(17 * 1024 * 1024) } };
  await assert.rejects(engine.call('addAccount', { account: huge }), {
    message: 'Die Konfiguration würde zu groß (über 16 MiB) und wurde nicht gespeichert.',
  });
  assert.deepEqual(fs.readFileSync(configFile(dirs)), before);
  assert.deepEqual(await engine.call('listAccounts'), []);
  await engine.call('addAccount', { account: account('klein') });
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['klein']);
});

test("odd things at the configuration's place: a clear text each, nothing hangs, configExists and createConfig agree", async (t) => {
  const dirs = tempDirs(t);
  const cases = [
    [
      'a dangling link',
      (f) => fs.symlinkSync(path.join(dirs.base, 'gibt-es-nicht.enc'), f),
      /ist ein symbolischer Link auf .*gibt-es-nicht\.enc, das es nicht gibt/,
    ],
    ['a folder', (f) => fs.mkdirSync(f), /ist keine gewöhnliche Datei, sondern ein Ordner/],
    ['a pipe', (f) => spawnSync('mkfifo', [f]), /ist keine gewöhnliche Datei, sondern eine Pipe/],
  ];
  fs.mkdirSync(dirs.configDir, { mode: 0o700 });
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  for (const [what, make, text] of cases) {
    const f = configFile(dirs);
    make(f);
    assert.equal(await c.call('configExists'), true, what);
    await assert.rejects(
      c.call('createConfig', { password: PASSWORD }),
      { message: 'Es gibt bereits eine Konfiguration.' },
      what,
    );
    await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: text }, what);
    fs.rmSync(f, { recursive: true });
  }
  // Cleared away, creating and unlocking work.
  assert.equal(await c.call('configExists'), false);
  await c.call('createConfig', { password: PASSWORD });
  await c.call('unlock', { password: PASSWORD });
});
