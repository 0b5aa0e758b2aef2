// "createConfig": the window's way to create the configuration, spoken to a
// real engine process, and the exclusive creation underneath it.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { emptyData } from '../../src/engine/accounts.mjs';
import { demoAccounts } from '../../src/engine/init.mjs';
import * as store from '../../src/engine/store.mjs';
import { EngineClient, PASSWORD, initConfig, tempDirs } from './engine-client.mjs';

const LOCKED = 'Konfiguration ist gesperrt. Bitte zuerst entsperren.';
const EXISTS = 'Es gibt bereits eine Konfiguration.';
const SECRET = 'Geheim-7f3a-Zebra';

async function engine(t, dirs) {
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  return c;
}

const file = (dirs) => path.join(dirs.configDir, 'config.enc');
// Everything in the header after magic and version: salt, then N, r, p.
const kdfParams = (buf) => [buf.readUInt32BE(21), buf.readUInt32BE(25), buf.readUInt32BE(29)];
// The lock file stays beside the configuration for good; anything else is a leftover.
const leftovers = (dirs) =>
  fs.readdirSync(dirs.configDir).filter((n) => n !== 'config.enc' && n !== '.config.enc.lock');

test('creates the configuration as init does and leaves the engine locked', async (t) => {
  const dirs = tempDirs(t);
  const c = await engine(t, dirs);
  assert.equal(await c.call('createConfig', { password: SECRET }), null);

  assert.equal(await c.call('configExists'), true);
  await assert.rejects(c.call('listAccounts'), { message: LOCKED });
  await assert.rejects(c.call('addAccount', { account: { id: 'a', label: 'A', source: 'dkb' } }), { message: LOCKED });
  assert.equal(fs.statSync(file(dirs)).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dirs.configDir).mode & 0o777, 0o700);
  assert.deepEqual(leftovers(dirs), []);

  // Same file format and key derivation as a configuration made by init.
  const byInit = tempDirs(t);
  initConfig(byInit);
  assert.deepEqual(kdfParams(fs.readFileSync(file(dirs))), kdfParams(fs.readFileSync(file(byInit))));
  assert.deepEqual(fs.readFileSync(file(dirs)).subarray(0, 5), fs.readFileSync(file(byInit)).subarray(0, 5));

  await assert.rejects(c.call('unlock', { password: PASSWORD }), { message: 'Falsches Master-Passwort.' });
  assert.equal(await c.call('unlock', { password: SECRET }), null);
  assert.deepEqual(await c.call('listAccounts'), []);
});

test('with demo: true it adds the demo accounts of init --demo', async (t) => {
  const dirs = tempDirs(t);
  const c = await engine(t, dirs);
  await c.call('createConfig', { password: SECRET, demo: true });
  await c.call('unlock', { password: SECRET });
  const ids = (await c.call('listAccounts')).map((a) => a.id);
  assert.deepEqual(
    ids,
    demoAccounts().map((a) => a.id),
  );
});

test('never overwrites an existing configuration, locked or unlocked', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs, { demo: true });
  const before = fs.readFileSync(file(dirs));
  const c = await engine(t, dirs);

  await assert.rejects(c.call('createConfig', { password: SECRET }), { message: EXISTS });
  await c.call('unlock', { password: PASSWORD });
  await assert.rejects(c.call('createConfig', { password: SECRET, demo: true }), { message: EXISTS });
  assert.deepEqual(fs.readFileSync(file(dirs)), before);
  // Still unlocked with the old password, and the lock rule holds as before.
  assert.equal((await c.call('listAccounts')).length, demoAccounts().length);
  await c.call('lock');
  await assert.rejects(c.call('listAccounts'), { message: LOCKED });
  await assert.rejects(c.call('unlock', { password: SECRET }), { message: 'Falsches Master-Passwort.' });
});

test('two windows creating at the same instant: exactly one configuration wins', async (t) => {
  const dirs = tempDirs(t);
  const [a, b] = await Promise.all([engine(t, dirs), engine(t, dirs)]);
  const results = await Promise.allSettled([
    a.call('createConfig', { password: 'erstes Passwort' }),
    b.call('createConfig', { password: 'zweites Passwort' }),
  ]);
  const won = results.findIndex((r) => r.status === 'fulfilled');
  assert.notEqual(won, -1);
  assert.deepEqual(results[1 - won], { status: 'rejected', reason: new Error(EXISTS) });
  const winner = ['erstes Passwort', 'zweites Passwort'][won];
  assert.equal(await a.call('unlock', { password: winner }), null);
  assert.deepEqual(leftovers(dirs), []);
});

test('exclusive creation refuses at the last step when another file appeared meanwhile', async (t) => {
  // Both pass the existence check, derive their keys side by side, and only
  // then meet at the file itself.
  const dirs = tempDirs(t);
  const results = await Promise.allSettled(
    ['eins eins', 'zwei zwei'].map((pw) => store.createConfig(dirs.configDir, pw, emptyData(), { exclusive: true })),
  );
  assert.deepEqual(results.map((r) => r.status).sort(), ['fulfilled', 'rejected']);
  const lost = results.find((r) => r.status === 'rejected').reason;
  assert.equal(lost.code, 'EXISTS');
  assert.equal(lost.message, EXISTS);
  assert.deepEqual(leftovers(dirs), []);
});

test('refuses bad parameters without creating anything', async (t) => {
  const dirs = tempDirs(t);
  const c = await engine(t, dirs);
  for (const [params, message] of [
    [null, 'Bitte das Master-Passwort angeben.'],
    [{}, 'Bitte das Master-Passwort angeben.'],
    [{ password: '' }, 'Bitte das Master-Passwort angeben.'],
    [{ password: 12345678 }, 'Bitte das Master-Passwort angeben.'],
    [{ password: SECRET, demo: 'true' }, 'Ungültige Parameter: "demo" muss true oder false sein.'],
    [[SECRET], 'Ungültige Parameter: ein Objekt wird erwartet.'],
    ['text', 'Ungültige Parameter: ein Objekt wird erwartet.'],
  ]) {
    await assert.rejects(c.call('createConfig', params), { message }, JSON.stringify(params));
  }
  assert.equal(await c.call('configExists'), false);
});

test('the password appears in no output line and no log, also when creating fails', async (t) => {
  const dirs = tempDirs(t);
  const c = await engine(t, dirs);
  await c.call('createConfig', { password: SECRET, demo: true });
  await assert.rejects(c.call('createConfig', { password: SECRET }), { message: EXISTS });
  await assert.rejects(c.call('createConfig', { password: SECRET, demo: 1 }));

  // A configuration folder that cannot be made: the failure names the folder, not the password.
  const blocked = tempDirs(t);
  fs.mkdirSync(blocked.base, { recursive: true });
  fs.writeFileSync(blocked.configDir, 'eine Datei, kein Ordner');
  const d = await engine(t, blocked);
  await assert.rejects(
    d.call('createConfig', { password: SECRET }),
    /^Error: Konfiguration konnte nicht angelegt werden: /,
  );

  for (const client of [c, d]) {
    await client.stop();
    assert.ok(!client.raw.join('\n').includes(SECRET));
    assert.ok(!client.stderr.includes(SECRET));
  }
});
