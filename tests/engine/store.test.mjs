// The configuration file's safety: two engines on one file, a save whose
// directory flush fails, the key derivation's cost and limits, and the
// folder's rights.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { mock, test } from 'node:test';
import { Engine } from '../../src/engine/engine.mjs';
import { EngineClient, PASSWORD, initConfig, tempDirs } from './engine-client.mjs';

const CHANGED = /in einem anderen Fenster geändert/;
const CORRUPT = 'Die Konfigurationsdatei ist beschädigt oder hat ein unbekanntes Format.';

const account = (id) => ({ id, label: id, source: 'dkb', folder: 'DKB', credentials: {} });
const configFile = (dirs) => path.join(dirs.configDir, 'config.enc');

async function started(t, dirs) {
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  return c;
}

async function idsOnDisk(t, dirs) {
  const c = await started(t, dirs);
  const ids = (await c.call('listAccounts')).map((a) => a.id);
  await c.stop();
  return ids;
}

// Writes a configuration file in the engine's format with the given scrypt
// parameters, as an older version (or a crafted file) would have.
function writeConfig(file, { N, r, p }, data, password = PASSWORD) {
  const salt = crypto.randomBytes(16);
  const nonce = crypto.randomBytes(12);
  const header = Buffer.alloc(4 + 1 + 16 + 12 + 12);
  header.write('QLRC', 0, 'ascii');
  header.writeUInt8(1, 4);
  salt.copy(header, 5);
  header.writeUInt32BE(N, 21);
  header.writeUInt32BE(r, 25);
  header.writeUInt32BE(p, 29);
  nonce.copy(header, 33);
  const key = crypto.scryptSync(password, salt, 32, { N, r, p, maxmem: 256 * N * r * p + 32 * 1024 * 1024 });
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce);
  cipher.setAAD(header);
  const body = Buffer.concat([cipher.update(JSON.stringify(data), 'utf8'), cipher.final()]);
  fs.mkdirSync(path.dirname(file), { recursive: true, mode: 0o700 });
  fs.writeFileSync(file, Buffer.concat([header, body, cipher.getAuthTag()]), { mode: 0o600 });
}

function headerParams(file) {
  const buf = fs.readFileSync(file);
  return { salt: buf.subarray(5, 21).toString('hex'), N: buf.readUInt32BE(21), r: buf.readUInt32BE(25), p: buf.readUInt32BE(29) };
}

test('two engines on one file: the second change fails with a clear text and nothing is lost', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const a = await started(t, dirs);
  const b = await started(t, dirs);

  await a.call('addAccount', { account: account('from-a') });
  const before = fs.readFileSync(configFile(dirs));
  await assert.rejects(b.call('addAccount', { account: account('from-b') }), { message: CHANGED });
  // File and the second engine's state are as they were.
  assert.deepEqual(fs.readFileSync(configFile(dirs)), before);
  assert.deepEqual(await b.call('listAccounts'), []);
  assert.deepEqual(await idsOnDisk(t, dirs), ['from-a']);

  // Unlocking again reads the current file; then the change goes through.
  await b.call('unlock', { password: PASSWORD });
  await b.call('addAccount', { account: account('from-b') });
  assert.deepEqual(await idsOnDisk(t, dirs), ['from-a', 'from-b']);
  // The first engine now holds an old view: its next change fails as well.
  await assert.rejects(a.call('removeAccount', { id: 'from-a' }), { message: CHANGED });
  assert.deepEqual(await idsOnDisk(t, dirs), ['from-a', 'from-b']);
  assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
});

test('two engines saving at the same instant: every change they confirmed is in the file', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const engines = [await started(t, dirs), await started(t, dirs)];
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
  const onDisk = await idsOnDisk(t, dirs);
  assert.deepEqual([...onDisk].sort(), [...confirmed].sort());
  assert.ok(confirmed.length >= 12, `${confirmed.length} confirmed, ${refused} refused`);
});

test('the save lock: a live holder makes a save fail as busy, a killed one blocks nothing, old lock contents mean nothing', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const lockFile = path.join(dirs.configDir, '.config.enc.lock');
  // What an older version left behind: a lock naming an exited process.
  fs.writeFileSync(lockFile, '2147483646\nabc\n');
  const c = await started(t, dirs);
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
  assert.deepEqual(await idsOnDisk(t, dirs), ['x', 'y']);
  assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
});

test('where the lock file cannot be opened, the save goes ahead with a warning and still refuses a changed file', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const logs = [];
  const engine = new Engine({ configDir: dirs.configDir, documentsRoot: dirs.docsDir, stepMs: 1, emit: (e, p) => logs.push([e, p]) });
  await engine.unlock({ password: PASSWORD });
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
  const other = await started(t, dirs);
  await other.call('addAccount', { account: account('zwei') });
  await assert.rejects(engine.call('addAccount', { account: account('drei') }), { message: CHANGED });
  mock.restoreAll();
  assert.deepEqual(await idsOnDisk(t, dirs), ['eins', 'zwei']);
});

test('a failing directory flush after the rename is a saved change with a warning, not a failure', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const logs = [];
  const engine = new Engine({ configDir: dirs.configDir, documentsRoot: dirs.docsDir, stepMs: 1, emit: (e, p) => logs.push([e, p]) });
  await engine.unlock({ password: PASSWORD });

  const realOpen = fsp.open;
  // Opening the folder (for its flush) works; flushing it fails.
  mock.method(fsp, 'open', async (file, ...rest) => {
    const handle = await realOpen(file, ...rest);
    if (path.resolve(String(file)) !== path.resolve(dirs.configDir)) return handle;
    return { sync: () => Promise.reject(Object.assign(new Error('EIO: i/o error, fsync'), { code: 'EIO' })), close: () => handle.close() };
  });
  t.after(() => mock.restoreAll());

  assert.equal(await engine.call('addAccount', { account: account('eins') }), null);
  assert.equal(await engine.call('addAccount', { account: account('zwei') }), null);
  mock.restoreAll();
  assert.deepEqual(await idsOnDisk(t, dirs), ['eins', 'zwei']);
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
  writeConfig(configFile(dirs), { N: 2 ** 14, r: 8, p: 1 }, { version: 1, accounts: [{ id: 'alt', label: 'Alt', source: 'ing', disabled: false }] });
  const old = headerParams(configFile(dirs));
  const c = await started(t, dirs);
  assert.deepEqual((await c.call('listAccounts')).map((a) => a.id), ['alt']);
  assert.deepEqual(headerParams(configFile(dirs)), old, 'unlocking alone writes nothing');
  await c.call('addAccount', { account: account('neu') });
  await c.call('setAccountOption', { id: 'neu', field: 'label', value: 'Neu' });
  const now = headerParams(configFile(dirs));
  assert.deepEqual({ N: now.N, r: now.r, p: now.p }, { N: 2 ** 17, r: 8, p: 1 });
  assert.notEqual(now.salt, old.salt);
  assert.deepEqual(await idsOnDisk(t, dirs), ['alt', 'neu']);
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
  for (const [N, r, p] of [[2 ** 20, 16, 1], [2 ** 18, 8, 2], [2 ** 21, 2, 1], [2 ** 17, 8, 3], [2 ** 31, 1, 1]]) {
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
  const c = await started(t, dirs);
  assert.equal(fs.statSync(dirs.configDir).mode & 0o777, 0o700);
  assert.equal(fs.statSync(configFile(dirs)).mode & 0o777, 0o600);
  await c.stop();
});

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
  for (const [N, r] of [[2 ** 21, 1], [2 ** 16, 1], [2 ** 20, 1]]) {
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

test('odd things at the configuration\'s place: a clear text each, nothing hangs, configExists and createConfig agree', async (t) => {
  const dirs = tempDirs(t);
  const cases = [
    ['a dangling link', (f) => fs.symlinkSync(path.join(dirs.base, 'gibt-es-nicht.enc'), f), /ist ein symbolischer Link auf .*gibt-es-nicht\.enc, das es nicht gibt/],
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
    await assert.rejects(c.call('createConfig', { password: PASSWORD }), { message: 'Es gibt bereits eine Konfiguration.' }, what);
    await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: text }, what);
    fs.rmSync(f, { recursive: true });
  }
  // Cleared away, creating and unlocking work.
  assert.equal(await c.call('configExists'), false);
  await c.call('createConfig', { password: PASSWORD });
  await c.call('unlock', { password: PASSWORD });
});

test('odd things at the lock file\'s place: a clear text instead of blaming another window, saving works once cleared', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const lockFile = path.join(dirs.configDir, '.config.enc.lock');
  const c = await started(t, dirs);
  const cases = [
    ['a folder', () => fs.mkdirSync(lockFile), 'ein Ordner'],
    ['a dangling link', () => fs.symlinkSync(path.join(dirs.base, 'nirgends'), lockFile), 'ein symbolischer Link'],
    ['a link to a file', () => fs.symlinkSync(configFile(dirs), lockFile), 'ein symbolischer Link'],
    ['a pipe', () => spawnSync('mkfifo', [lockFile]), 'eine Pipe'],
  ];
  for (const [i, [what, make, kind]] of cases.entries()) {
    fs.rmSync(lockFile, { force: true });
    make();
    await assert.rejects(c.call('addAccount', { account: account(`n${i}`) }), {
      message: `Die Sperrdatei ${lockFile} ist keine gewöhnliche Datei, sondern ${kind}. Bitte diesen Eintrag entfernen; danach kann wieder gespeichert werden.`,
    }, what);
    fs.rmSync(lockFile, { recursive: true });
    await c.call('addAccount', { account: account(`n${i}`) });
  }
  assert.deepEqual(await idsOnDisk(t, dirs), ['n0', 'n1', 'n2', 'n3']);
  assert.equal(fs.existsSync(path.join(dirs.base, 'nirgends')), false, 'a link is never followed');
});

test('a save that would make the file larger than the bound is refused and changes nothing', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  // In the engine itself: a request line this long may meet the line bound first.
  const engine = new Engine({ configDir: dirs.configDir, documentsRoot: dirs.docsDir, stepMs: 1, emit: () => {} });
  await engine.unlock({ password: PASSWORD });
  const before = fs.readFileSync(configFile(dirs));
  const huge = { id: 'gross', label: 'gross', source: 'dkb', credentials: { notiz: 'x'.repeat(17 * 1024 * 1024) } };
  await assert.rejects(engine.call('addAccount', { account: huge }), { message: 'Die Konfiguration würde zu groß (über 16 MiB) und wurde nicht gespeichert.' });
  assert.deepEqual(fs.readFileSync(configFile(dirs)), before);
  assert.deepEqual(await engine.call('listAccounts'), []);
  await engine.call('addAccount', { account: account('klein') });
  assert.deepEqual(await idsOnDisk(t, dirs), ['klein']);
});
