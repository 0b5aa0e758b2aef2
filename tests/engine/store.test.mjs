// The configuration file's safety: two engines on one file, a save whose
// directory flush fails, the key derivation's cost and limits, and the
// folder's rights.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { mock, test } from 'node:test';
import { writeConfigWithParams } from './config-crypt.mjs';
import {
  EngineClient,
  PASSWORD,
  initConfig,
  tempDirs,
  unlockedInProcess,
  unlockedOn,
  accountIdsOnDisk,
} from './engine-client.mjs';

const CHANGED = /in einem anderen Fenster geändert/;
const CORRUPT = 'Die Konfigurationsdatei ist beschädigt oder hat ein unbekanntes Format.';

const account = (id) => ({ id, label: id, source: 'dkb', folder: 'DKB', credentials: {} });
const configFile = (dirs) => path.join(dirs.configDir, 'config.enc');

// A configuration file in the engine's format with the given scrypt
// parameters, as an older version (or a crafted file) would have.
function writeConfig(file, params, data, password = PASSWORD) {
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  writeConfigWithParams(file, params, data, password);
}

function headerParams(file) {
  const buf = fs.readFileSync(file);
  return {
    salt: buf.subarray(5, 21).toString('hex'),
    N: buf.readUInt32BE(21),
    r: buf.readUInt32BE(25),
    p: buf.readUInt32BE(29),
  };
}

test('two engines on one file: the second change fails with a clear text and nothing is lost', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const a = await unlockedOn(t, dirs);
  const b = await unlockedOn(t, dirs);

  await a.call('addAccount', { account: account('from-a') });
  const before = fs.readFileSync(configFile(dirs));
  await assert.rejects(b.call('addAccount', { account: account('from-b') }), { message: CHANGED });
  // File and the second engine's state are as they were.
  assert.deepEqual(fs.readFileSync(configFile(dirs)), before);
  assert.deepEqual(await b.call('listAccounts'), []);
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['from-a']);

  // Unlocking again reads the current file; then the change goes through.
  await b.call('unlock', { password: PASSWORD });
  await b.call('addAccount', { account: account('from-b') });
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['from-a', 'from-b']);
  // The first engine now holds an old view: its next change fails as well.
  await assert.rejects(a.call('removeAccount', { id: 'from-a' }), { message: CHANGED });
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['from-a', 'from-b']);
  assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
});

test('two engines saving at the same instant: every change they confirmed is in the file', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const engines = [await unlockedOn(t, dirs), await unlockedOn(t, dirs)];
  const confirmed = [];
  let refused = 0;
  for (let round = 0; round < 12; round++) {
    // Both ask at once; whichever fails reads the file again before the next round.
    const outcomes = await Promise.allSettled(
      engines.map((c, i) => c.call('addAccount', { account: account(`e${i}-${round}`) })),
    );
    for (const [i, o] of outcomes.entries()) {
      if (o.status === 'fulfilled') confirmed.push(`e${i}-${round}`);
      else {
        assert.match(o.reason.message, CHANGED);
        refused++;
        await engines[i].call('unlock', { password: PASSWORD });
      }
    }
  }
  const onDisk = await accountIdsOnDisk(t, dirs);
  assert.deepEqual([...onDisk].sort(), [...confirmed].sort());
  assert.ok(confirmed.length >= 12, `${confirmed.length} confirmed, ${refused} refused`);
});

test('a failing directory flush after the rename is a saved change with a warning, not a failure', async (t) => {
  const dirs = tempDirs(t);
  const { engine, logs } = await unlockedInProcess(dirs);

  const realOpen = fsp.open;
  // Opening the folder (for its flush) works; flushing it fails.
  mock.method(fsp, 'open', async (file, ...rest) => {
    const handle = await realOpen(file, ...rest);
    if (path.resolve(String(file)) !== path.resolve(dirs.configDir)) return handle;
    return {
      sync: () => Promise.reject(Object.assign(new Error('EIO: i/o error, fsync'), { code: 'EIO' })),
      close: () => handle.close(),
    };
  });
  t.after(() => mock.restoreAll());

  assert.equal(await engine.call('addAccount', { account: account('eins') }), null);
  assert.equal(await engine.call('addAccount', { account: account('zwei') }), null);
  mock.restoreAll();
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['eins', 'zwei']);
  const warnings = logs.filter(([e, p]) => e === 'log' && p.level === 'WARN').map(([, p]) => p.message);
  assert.equal(warnings.length, 2);
  assert.match(warnings[0], /gespeichert.*EIO/);
});

test('new files use scrypt N=2^17, r=8, p=1; an older file keeps working and moves to it at its next save', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const { N, r, p } = headerParams(configFile(dirs));
  assert.deepEqual({ N, r, p }, { N: 2 ** 17, r: 8, p: 1 });

  fs.rmSync(configFile(dirs));
  writeConfig(
    configFile(dirs),
    { N: 2 ** 14, r: 8, p: 1 },
    { version: 1, accounts: [{ id: 'alt', label: 'Alt', source: 'ing', disabled: false }] },
  );
  const old = headerParams(configFile(dirs));
  const c = await unlockedOn(t, dirs);
  assert.deepEqual(
    (await c.call('listAccounts')).map((a) => a.id),
    ['alt'],
  );
  assert.deepEqual(headerParams(configFile(dirs)), old, 'unlocking alone writes nothing');
  await c.call('addAccount', { account: account('neu') });
  await c.call('setAccountOption', { id: 'neu', field: 'label', value: 'Neu' });
  const now = headerParams(configFile(dirs));
  assert.deepEqual({ N: now.N, r: now.r, p: now.p }, { N: 2 ** 17, r: 8, p: 1 });
  assert.notEqual(now.salt, old.salt);
  assert.deepEqual(await accountIdsOnDisk(t, dirs), ['alt', 'neu']);
});

test('headers asking scrypt for more than 256 MiB are refused at once as damaged', async (t) => {
  const dirs = tempDirs(t);
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  // The ciphertext is never reached, so random bytes stand in for it.
  const crafted = (N, r, p) => {
    const buf = crypto.randomBytes(4 + 1 + 16 + 12 + 12 + 64);
    buf.write('QLRC', 0, 'ascii');
    buf.writeUInt8(1, 4);
    buf.writeUInt32BE(N, 21);
    buf.writeUInt32BE(r, 25);
    buf.writeUInt32BE(p, 29);
    return buf;
  };
  fs.mkdirSync(dirs.configDir, { mode: 0o700 });
  for (const [N, r, p] of [
    [2 ** 20, 16, 1],
    [2 ** 18, 8, 2],
    [2 ** 21, 2, 1],
    [2 ** 17, 8, 3],
    [2 ** 31, 1, 1],
  ]) {
    fs.writeFileSync(configFile(dirs), crafted(N, r, p));
    await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: CORRUPT }, `N=${N} r=${r} p=${p}`);
  }
  // At the limit (exactly 256 MiB) the header is taken, and only the password fails.
  fs.writeFileSync(configFile(dirs), crafted(2 ** 18, 8, 1));
  await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: 'Falsches Master-Passwort.' });
});

test('a configuration folder open to others is narrowed to its owner on unlock', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  assert.equal(fs.statSync(dirs.configDir).mode & 0o777, 0o700);
  fs.chmodSync(dirs.configDir, 0o755);
  const c = await unlockedOn(t, dirs);
  assert.equal(fs.statSync(dirs.configDir).mode & 0o777, 0o700);
  assert.equal(fs.statSync(configFile(dirs)).mode & 0o777, 0o600);
  await c.stop();
});
