// Test helper: a private D-Bus session bus with nothing on it that the test
// did not start (no service activation), and on it a mocked notification
// service (python3-dbusmock) or a real GNOME keyring daemon. Everything ends
// with the test.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Stops a child started here (its own process group), by its pid.
function stopper(t, child) {
  t.after(async () => {
    if (child.exitCode !== null || child.signalCode !== null) return;
    try {
      process.kill(-child.pid, 'SIGTERM');
    } catch {
      // Gone already.
    }
    await new Promise((resolve) => (child.exitCode !== null ? resolve() : child.once('exit', resolve)));
  });
}

function gdbusCall(env, dest, objectPath, method, args = []) {
  return spawnSync(
    'gdbus',
    ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, '--', ...args],
    {
      env: { ...process.env, ...env },
      encoding: 'utf8',
    },
  );
}

async function untilOwned(env, name, what) {
  for (let i = 0; i < 200; i += 1) {
    const r = gdbusCall(env, 'org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.NameHasOwner', [
      `"${name}"`,
    ]);
    if (r.stdout.includes('true')) return;
    await sleep(50);
  }
  throw new Error(`${what} did not appear on the bus`);
}

// Starts the bus; resolves { env, dir } where env is what to add to an
// environment to reach it (DBUS_SESSION_BUS_ADDRESS).
export async function startBus(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bus-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const socket = path.join(dir, 'bus');
  const conf = path.join(dir, 'bus.conf');
  fs.writeFileSync(
    conf,
    `<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:path=${socket}</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`,
  );
  const child = spawn('dbus-daemon', ['--config-file', conf, '--nofork'], { stdio: 'ignore', detached: true });
  stopper(t, child);
  for (let i = 0; i < 200 && !fs.existsSync(socket); i += 1) await sleep(25);
  const env = { DBUS_SESSION_BUS_ADDRESS: `unix:path=${socket}` };
  await untilOwned(env, 'org.freedesktop.DBus', 'the bus');
  return { env, dir };
}

const NOTIFY = ['org.freedesktop.Notifications', '/org/freedesktop/Notifications'];

// The mocked notification service; resolves { notifications(), closed(),
// click(id) }: what was shown (summary, body, actions), which ids were
// withdrawn, and a click on a notification's default action.
export async function startNotifications(t, bus) {
  // Debian's python3 holds dbusmock, whatever python3 comes first on PATH.
  const child = spawn('/usr/bin/python3', ['-m', 'dbusmock', '--template', 'notification_daemon'], {
    env: { ...process.env, ...bus.env },
    stdio: 'ignore',
    detached: true,
  });
  stopper(t, child);
  await untilOwned(bus.env, NOTIFY[0], 'the notification mock');
  const calls = () => {
    const r = gdbusCall(bus.env, ...NOTIFY, 'org.freedesktop.DBus.Mock.GetCalls');
    return r.stdout;
  };
  return {
    // Each Notify call as { summary, body, actions, hints }, in order.
    notifications() {
      const out = [];
      const re =
        /'Notify', \[<'([^']*)'>, <uint32 \d+>, <'[^']*'>, <'((?:[^'\\]|\\.)*)'>, <'((?:[^'\\]|\\.)*)'>, <(\[[^\]]*\]|@as \[\])>/g;
      for (const m of calls().matchAll(re)) out.push({ summary: m[2], body: m[3], actions: m[4] });
      return out;
    },
    // The ids passed to CloseNotification, in order.
    closed() {
      return [...calls().matchAll(/'CloseNotification', \[<(?:uint32 )?(\d+)>\]/g)].map((m) => Number(m[1]));
    },
    click(id) {
      gdbusCall(bus.env, ...NOTIFY, 'org.freedesktop.DBus.Mock.EmitSignal', [
        'org.freedesktop.Notifications',
        'ActionInvoked',
        'us',
        `[<uint32 ${id}>, <"default">]`,
      ]);
    },
  };
}

// A real GNOME keyring daemon (secrets only) with a login keyring of its own
// in a scratch home; resolves what to add to an environment to reach it.
export async function startKeyring(t, bus) {
  const home = path.join(bus.dir, 'home');
  const runtime = path.join(bus.dir, 'run');
  fs.mkdirSync(home, { recursive: true });
  fs.mkdirSync(runtime, { recursive: true, mode: 0o700 });
  const env = { ...bus.env, HOME: home, XDG_DATA_HOME: path.join(home, '.local', 'share'), XDG_RUNTIME_DIR: runtime };
  const child = spawn('gnome-keyring-daemon', ['--foreground', '--unlock', '--components=secrets'], {
    env: { ...process.env, ...env },
    stdio: ['pipe', 'ignore', 'ignore'],
    detached: true,
  });
  // The login keyring's own password, which unlocks it.
  child.stdin.end('login-keyring');
  stopper(t, child);
  await untilOwned(env, 'org.freedesktop.secrets', 'the keyring');
  return env;
}
