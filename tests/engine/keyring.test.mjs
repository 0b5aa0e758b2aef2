// The master password in the desktop's keyring, against a real GNOME keyring
// daemon on a private bus: stored from the window, used by `run`, following
// a new master password, removed when turned off; never on a command line,
// in an environment or in any output.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { CLI, EngineClient, engineEnv, initConfig, PASSWORD, tempDirs } from './engine-client.mjs';
import { startBus, startKeyring } from './session-bus.mjs';

const NEW_PASSWORD = 'Neues Master-Passwort 2027';

// secret-tool behind a stand-in that notes its arguments and environment.
function watchedSecretTool(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(dir, 'secret-tool.log');
  fs.writeFileSync(
    path.join(bin, 'secret-tool'),
    `#!/bin/sh\n{ echo "ARGV $*"; env; } >> '${log}'\nexec /usr/bin/secret-tool "$@"\n`,
    { mode: 0o755 },
  );
  return { bin, log: () => fs.readFileSync(log, 'utf8') };
}

test('stored, used by run, following a new password, removed when off; never in argv, environment or output', async (t) => {
  const dirs = tempDirs(t);
  const bus = await startBus(t);
  const keyring = await startKeyring(t, bus);
  const tool = watchedSecretTool(dirs.base);
  const env = { ...keyring, PATH: `${tool.bin}:${process.env.PATH}`, XDG_CONFIG_HOME: path.join(dirs.base, 'xdg') };
  initConfig(dirs);
  const c = await EngineClient.start(dirs, env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.call('addAccount', {
    account: { id: 'kv', label: 'KV', source: 'gothaer', credentials: { username: 'u', password: 'p' } },
  });
  const run = () =>
    spawnSync(process.execPath, [CLI, 'run', '--all'], { env: engineEnv(dirs, env), input: '', encoding: 'utf8' });

  assert.equal((await c.call('schedule')).keyring.available, true);
  assert.equal(run().status, 3, 'nothing stored yet');
  await assert.rejects(c.call('setKeyring', { enabled: true, password: 'falsch-falsch' }), /Falsches Master-Passwort/);
  const on = await c.call('setKeyring', { enabled: true, password: PASSWORD });
  assert.equal(on.keyring.enabled, true);
  const first = run();
  assert.equal(first.status, 0, first.stderr);
  assert.match(first.stdout, /\[kv\] Fertig\./);

  await c.call('changePassword', { oldPassword: PASSWORD, newPassword: NEW_PASSWORD });
  const second = run();
  assert.equal(second.status, 0, `the keyring follows the new password: ${second.stderr}`);

  const off = await c.call('setKeyring', { enabled: false });
  assert.equal(off.keyring.enabled, false);
  assert.equal(run().status, 3, 'the entry is gone');

  const seen = [tool.log(), c.raw.join('\n'), c.stderr, first.stdout, first.stderr, second.stdout, second.stderr].join(
    '\n',
  );
  assert.match(tool.log(), /^ARGV store /m);
  assert.match(tool.log(), /^ARGV clear /m);
  for (const secret of [PASSWORD, NEW_PASSWORD]) assert.equal(seen.includes(secret), false, 'a password leaked');
});

test('changePassword: the old password no longer opens, the run ledger moves along, and its refusals', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs, { demo: true });
  const c = await EngineClient.start(dirs, { DBUS_SESSION_BUS_ADDRESS: '' });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.call('runAccount', { id: 'gothaer-kv' });
  const before = await c.call('lastRuns');
  const refusals = [
    [{ oldPassword: 'falsch-falsch', newPassword: NEW_PASSWORD }, /bisherige Master-Passwort stimmt nicht/],
    [{ oldPassword: PASSWORD, newPassword: 'kurz' }, /mindestens 8 Zeichen/],
    [{ oldPassword: PASSWORD, newPassword: PASSWORD }, /dasselbe wie das bisherige/],
    [{ oldPassword: PASSWORD }, /neue Master-Passwort angeben/],
  ];
  for (const [params, message] of refusals) await assert.rejects(c.call('changePassword', params), message);
  await c.call('changePassword', { oldPassword: PASSWORD, newPassword: NEW_PASSWORD });
  // The engine stays unlocked under the new key and keeps saving.
  await c.call('setAccountOption', { id: 'gothaer-kv', field: 'label', value: 'Gothaer' });
  await c.stop();

  const w = await EngineClient.start(dirs, { DBUS_SESSION_BUS_ADDRESS: '' });
  t.after(() => w.child.kill());
  await assert.rejects(w.call('unlock', { password: PASSWORD }), /Falsches Master-Passwort/);
  await w.call('unlock', { password: NEW_PASSWORD });
  assert.deepEqual(await w.call('lastRuns'), before);
  assert.equal((await w.call('listAccounts')).find((a) => a.id === 'gothaer-kv').label, 'Gothaer');
  assert.deepEqual(
    fs
      .readdirSync(dirs.configDir)
      .filter((n) => !n.startsWith('.'))
      .sort(),
    ['config.enc', 'ledger.enc'],
  );
});
