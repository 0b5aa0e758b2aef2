// The schedule: when its runs are due, the systemd units it writes (checked
// by systemd-analyze), enabling and disabling them through the window's
// engine, and the timer's command run as the timer runs it: documents filed
// with the window closed, one notification, and a click on it opening the
// window.
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { emptyData } from '../../src/engine/accounts.mjs';
import { demoAccounts } from '../../src/engine/init.mjs';
import { nextDue, nextSlot, onCalendar } from '../../src/engine/schedule.mjs';
import * as store from '../../src/engine/store.mjs';
import { unitFiles, unitWord } from '../../src/engine/systemd.mjs';
import { EngineClient, initConfig, PASSWORD, tempDirs } from './engine-client.mjs';
import { addOvh, fakeFor as ovhFake, listing } from './ovh-run.mjs';
import { startBus, startKeyring, startNotifications } from './session-bus.mjs';

const at = (text) => new Date(text).getTime();
const daily = { mode: 'daily', time: '07:30', weekday: 1, accounts: null, since: 0 };
const weekly = (weekday) => ({ ...daily, mode: 'weekly', weekday });

test('the next slot of a schedule, in local time', () => {
  // 2024-05-15 is a Wednesday.
  const cases = [
    [daily, '2024-05-15T06:00:00', '2024-05-15T07:30:00'],
    [daily, '2024-05-15T07:30:00', '2024-05-16T07:30:00'],
    [daily, '2024-05-31T23:59:00', '2024-06-01T07:30:00'],
    [weekly(3), '2024-05-15T07:00:00', '2024-05-15T07:30:00'],
    [weekly(3), '2024-05-15T08:00:00', '2024-05-22T07:30:00'],
    [weekly(1), '2024-05-15T08:00:00', '2024-05-20T07:30:00'],
    [weekly(7), '2024-05-15T08:00:00', '2024-05-19T07:30:00'],
  ];
  for (const [schedule, after, expected] of cases) {
    assert.equal(
      nextSlot(schedule, at(after)).getTime(),
      at(expected),
      `${schedule.mode} ${schedule.weekday} ${after}`,
    );
  }
  assert.equal(nextSlot({ ...daily, mode: 'off' }, Date.now()), null);
  // A slot missed since the last run is due (in the past); a schedule set
  // after today's slot starts tomorrow.
  assert.equal(
    nextDue({ ...daily, since: at('2024-05-10T12:00:00') }, at('2024-05-13T07:31:00')).getTime(),
    at('2024-05-14T07:30:00'),
  );
  assert.equal(nextDue({ ...daily, since: at('2024-05-15T09:00:00') }, undefined).getTime(), at('2024-05-16T07:30:00'));
  assert.equal(onCalendar(daily), '*-*-* 07:30:00');
  assert.equal(onCalendar(weekly(7)), 'Sun *-*-* 07:30:00');
});

// The words of a unit's ExecStart= and Environment= lines, unquoted.
function unquote(word) {
  return word.slice(1, -1).replace(/\\(.)/g, '$1').replace(/%%/g, '%').replace(/\$\$/g, '$');
}
function parseService(text) {
  const words = (line) => line.match(/"(?:[^"\\]|\\.)*"/g).map(unquote);
  const exec = words(/^ExecStart=(.*)$/m.exec(text)[1]);
  const env = Object.fromEntries(
    [...text.matchAll(/^Environment=(.*)$/gm)].map((m) => {
      const [pair] = words(m[1]);
      const eq = pair.indexOf('=');
      return [pair.slice(0, eq), pair.slice(eq + 1)];
    }),
  );
  return { exec, env };
}

test('the units pass systemd-analyze verify, odd characters in paths included', (t) => {
  const dirs = tempDirs(t);
  const odd = path.join(dirs.base, 'Mein "Ordner" 100% $HOME');
  fs.mkdirSync(odd, { recursive: true });
  const units = path.join(dirs.base, 'units');
  const runtime = path.join(dirs.base, 'run');
  fs.mkdirSync(units);
  fs.mkdirSync(runtime, { mode: 0o700 });
  for (const schedule of [daily, weekly(5)]) {
    const { service, timer } = unitFiles(schedule, { env: { QUILLARO_CONFIG_DIR: odd, QUILLARO_DOCUMENTS_DIR: odd } });
    assert.match(timer, /^Persistent=true$/m);
    assert.match(timer, new RegExp(`^OnCalendar=${onCalendar(schedule).replace(/\*/g, '\\*')}$`, 'm'));
    assert.match(service, /^After=network-online\.target$/m);
    const parsed = parseService(service);
    assert.deepEqual(parsed.exec.slice(-2), ['run', '--scheduled']);
    assert.equal(parsed.env.QUILLARO_CONFIG_DIR, odd);
    fs.writeFileSync(path.join(units, 'quillaro-run.service'), service);
    fs.writeFileSync(path.join(units, 'quillaro-run.timer'), timer);
    const r = spawnSync(
      'systemd-analyze',
      ['--user', 'verify', path.join(units, 'quillaro-run.timer'), path.join(units, 'quillaro-run.service')],
      { env: { ...process.env, XDG_RUNTIME_DIR: runtime }, encoding: 'utf8' },
    );
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stderr.trim(), '', r.stderr);
  }
  assert.throws(() => unitWord('a\nb'), /Steuerzeichen/);
});

// A stand-in for systemctl that a user manager answers: it notes each call.
function fakeSystemctl(dir) {
  const bin = path.join(dir, 'bin');
  fs.mkdirSync(bin, { recursive: true });
  const log = path.join(dir, 'systemctl.log');
  fs.writeFileSync(
    path.join(bin, 'systemctl'),
    `#!/bin/sh\necho "$*" >> '${log}'\n[ "$2" = is-system-running ] && echo running\nexit 0\n`,
    { mode: 0o755 },
  );
  return { bin, calls: () => (fs.existsSync(log) ? fs.readFileSync(log, 'utf8').trim().split('\n') : []) };
}

// A desktop entry of the window whose program notes that it was started.
function fakeWindowEntry(dataHome, marker) {
  const apps = path.join(dataHome, 'applications');
  fs.mkdirSync(apps, { recursive: true });
  fs.writeFileSync(
    path.join(apps, 'app.quillaro.Gui.desktop'),
    `[Desktop Entry]\nType=Application\nName=Quillaro\nExec=touch ${marker}\n`,
  );
}

test('a daily schedule with the keyring: the timer is written; its command files the documents with the window closed and one notification, whose click opens the window; off removes it', async (t) => {
  const fake = await ovhFake(t);
  const dirs = tempDirs(t);
  const bus = await startBus(t);
  const keyring = await startKeyring(t, bus);
  const notes = await startNotifications(t, bus);
  const systemctl = fakeSystemctl(dirs.base);
  const configHome = path.join(dirs.base, 'xdg-config');
  const dataHome = path.join(dirs.base, 'xdg-data');
  const marker = path.join(dirs.base, 'window-opened');
  fakeWindowEntry(dataHome, marker);
  const session = {
    ...keyring,
    PATH: `${systemctl.bin}:${process.env.PATH}`,
    XDG_CONFIG_HOME: configHome,
    XDG_DATA_HOME: dataHome,
  };

  initConfig(dirs);
  const c = await EngineClient.start(dirs, { ...fake.env, ...session });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await addOvh(c, 'server');
  await c.call('setKeyring', { enabled: true, password: PASSWORD });
  const set = await c.call('setSchedule', { mode: 'daily', time: '06:15', accounts: null });
  assert.equal(set.runner, 'timer');
  assert.equal(set.keyring.enabled, true);
  const unitDir = path.join(configHome, 'systemd', 'user');
  assert.deepEqual(fs.readdirSync(unitDir).sort(), ['quillaro-run.service', 'quillaro-run.timer']);
  const timer = fs.readFileSync(path.join(unitDir, 'quillaro-run.timer'), 'utf8');
  assert.match(timer, /^OnCalendar=\*-\*-\* 06:15:00$/m);
  assert.ok(systemctl.calls().includes('--user daemon-reload'));
  assert.ok(systemctl.calls().includes('--user enable --now quillaro-run.timer'));
  // The window closes.
  await c.stop();

  // The timer's command as the user manager runs it: its own environment
  // (the desktop session's bus, the certificate the fake's TLS needs) plus
  // the unit's, no terminal, no input.
  const { exec, env } = parseService(fs.readFileSync(path.join(unitDir, 'quillaro-run.service'), 'utf8'));
  const manager = {
    HOME: keyring.HOME,
    PATH: process.env.PATH,
    XDG_RUNTIME_DIR: keyring.XDG_RUNTIME_DIR,
    XDG_DATA_HOME: dataHome,
    DBUS_SESSION_BUS_ADDRESS: bus.env.DBUS_SESSION_BUS_ADDRESS,
    NODE_EXTRA_CA_CERTS: fake.caFile,
  };
  assert.equal(env.QUILLARO_CONFIG_DIR, dirs.configDir);
  const child = spawn(exec[0], exec.slice(1), { env: { ...manager, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.setEncoding('utf8').on('data', (d) => (output += d));
  child.stderr.setEncoding('utf8').on('data', (d) => (output += d));
  const exited = new Promise((resolve) => child.on('close', resolve));
  t.after(() => child.kill());
  // The user clicks the notification once it is there.
  let shown = [];
  for (let i = 0; i < 600 && shown.length === 0; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 50));
    shown = notes.notifications();
  }
  assert.deepEqual(
    shown.map((n) => n.summary),
    ['3 neue Dokumente'],
    output,
  );
  assert.match(shown[0].actions, /'default', 'Öffnen'/);
  notes.click(1);
  assert.equal(await exited, 0, output);
  assert.equal(listing(path.join(dirs.docsDir, 'OVH/server')).length, 3);
  for (let i = 0; i < 100 && !fs.existsSync(marker); i += 1) await new Promise((resolve) => setTimeout(resolve, 50));
  assert.ok(fs.existsSync(marker), 'the click opened the window');
  assert.doesNotMatch(output, new RegExp(PASSWORD));

  // The window shows how the automatic run ended; "aus" removes the units.
  const w = await EngineClient.start(dirs, { ...fake.env, ...session });
  t.after(() => w.child.kill());
  await w.call('unlock', { password: PASSWORD });
  const status = await w.call('schedule');
  assert.deepEqual(
    { ...status.last, at: 0 },
    { at: 0, ok: 1, error: 0, halted: 0, needsApproval: 0, cancelled: 0, simulated: 0, filed: 3 },
  );
  assert.ok(status.next > Date.now());
  await w.call('setSchedule', { mode: 'off', time: '06:15', accounts: null });
  assert.deepEqual(fs.readdirSync(unitDir), []);
  assert.ok(systemctl.calls().includes('--user disable --now quillaro-run.timer'));
});

test('without a keyring entry or without a user manager the window runs the schedule itself', async (t) => {
  const dirs = tempDirs(t);
  const configHome = path.join(dirs.base, 'xdg-config');
  initConfig(dirs, { demo: true });
  const c = await EngineClient.start(dirs, { XDG_CONFIG_HOME: configHome, DBUS_SESSION_BUS_ADDRESS: '' });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  const status = await c.call('schedule');
  assert.equal(status.runner, 'off');
  assert.equal(status.keyring.available, false);
  assert.match(status.keyring.reason, /kein D-Bus-Sitzungsbus/);
  await assert.rejects(c.call('setKeyring', { enabled: true, password: PASSWORD }), /kein D-Bus-Sitzungsbus/);

  // A weekly schedule set just after its slot: the next one is a week on.
  const now = new Date();
  const earlier = new Date(now.getTime() - 60_000);
  const time = `${String(earlier.getHours()).padStart(2, '0')}:${String(earlier.getMinutes()).padStart(2, '0')}`;
  const weekday = ((earlier.getDay() + 6) % 7) + 1;
  const set = await c.call('setSchedule', { mode: 'weekly', weekday, time, accounts: ['gothaer-kv'] });
  assert.equal(set.runner, 'window');
  assert.equal(fs.existsSync(path.join(configHome, 'systemd')), false, 'no units without a user manager');
  // Set after this week's slot: the next one is a week on.
  assert.ok(set.next - Date.now() > 6 * 24 * 3600 * 1000);
  // Renaming a chosen account keeps it chosen.
  await c.call('renameAccount', { oldId: 'gothaer-kv', newId: 'gothaer' });
  assert.deepEqual((await c.call('schedule')).settings.accounts, ['gothaer']);
  await assert.rejects(c.call('setSchedule', { mode: 'daily', time: '25:00', accounts: null }), /Uhrzeit/);
  await assert.rejects(
    c.call('setSchedule', { mode: 'daily', time: '07:00', accounts: ['nirgends'] }),
    /existiert nicht/,
  );
});

test('a slot missed while the window was closed is made up when it is unlocked, for the chosen accounts', async (t) => {
  const dirs = tempDirs(t);
  const yesterday = Date.now() - 26 * 3600 * 1000;
  const data = {
    ...emptyData(),
    accounts: demoAccounts(),
    schedule: { mode: 'daily', time: '00:00', weekday: 1, accounts: ['gothaer-kv', 'amazon-privat'], since: yesterday },
  };
  store.dropSession(await store.createConfig(dirs.configDir, PASSWORD, data));
  const c = await EngineClient.start(dirs, {
    XDG_CONFIG_HOME: path.join(dirs.base, 'xdg'),
    DBUS_SESSION_BUS_ADDRESS: '',
  });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.waitFor((m) => m.event === 'run-done');
  const started = c.events('account-start').map((e) => e.payload.id);
  assert.deepEqual(started, ['gothaer-kv', 'amazon-privat']);
  // The run is noted just after its "run-done".
  let status = await c.call('schedule');
  for (let i = 0; i < 100 && status.last === null; i += 1) {
    await new Promise((resolve) => setTimeout(resolve, 20));
    status = await c.call('schedule');
  }
  // The demo's two accounts are of sources without a real fetch.
  assert.equal(status.last.simulated, 2);
  assert.ok(status.next > Date.now(), 'the next slot is ahead');
});
