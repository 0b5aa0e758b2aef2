// A private desktop for one test: mock_desktop.py started with Debian's
// python3 (which has python-dbusmock), its two buses' addresses as the
// environment for the program, and its commands as promises.
import { spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { openApp } from '../journeys/app.mjs';

const SCRIPT = path.join(path.dirname(fileURLToPath(import.meta.url)), 'mock_desktop.py');
const PYTHON = '/usr/bin/python3';
export const SESSION_ID = 'quillaro_test';

/**
 * Options: logind (bool), screensavers (bus names), notifications (bool),
 * colorScheme (the settings portal's value at start; no portal when unset),
 * fileManager (bool: org.freedesktop.FileManager1).
 * Resolves to { env, lock(), screensaver(name, active), notifications(),
 * click(id), colorScheme(value), shownItems(), stop() }; stop() must be called
 * (see openOnDesktop).
 */
export async function startDesktop({
  logind = false,
  screensavers = [],
  notifications = false,
  colorScheme,
  fileManager = false,
} = {}) {
  const args = [SCRIPT];
  if (logind) args.push('--logind', SESSION_ID);
  for (const name of screensavers) args.push('--screensaver', name);
  if (notifications) args.push('--notifications');
  if (colorScheme !== undefined) args.push('--color-scheme', String(colorScheme));
  if (fileManager) args.push('--file-manager');
  const child = spawn(PYTHON, args, { stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const reader = createInterface({ input: child.stdout });
  const stop = async () => {
    child.stdin.end();
    await Promise.race([exited, new Promise((r) => setTimeout(r, 20000).unref())]);
    if (child.exitCode === null) child.kill('SIGKILL');
    // A paused pipe never reads its end: close both, or the test never ends.
    reader.close();
    child.stdout.destroy();
    child.stderr.destroy();
  };

  const lines = reader[Symbol.asyncIterator]();
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) throw new Error(`the mocked desktop ended: ${stderr}`);
    return JSON.parse(value);
  };
  let buses;
  try {
    buses = await next();
  } catch (e) {
    await stop();
    throw e;
  }
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(() => {
      child.stdin.write(JSON.stringify(command) + '\n');
      return next();
    });
    queue = answer.catch(() => {});
    return answer.then((a) => a.value);
  };
  return {
    env: {
      DBUS_SESSION_BUS_ADDRESS: buses.session,
      DBUS_SYSTEM_BUS_ADDRESS: buses.system,
      XDG_SESSION_ID: SESSION_ID,
    },
    lock: () => ask({ op: 'lock' }),
    screensaver: (name, active) => ask({ op: 'screensaver', name, active }),
    notifications: () => ask({ op: 'notifications' }),
    closedNotifications: () => ask({ op: 'closed' }),
    click: (id) => ask({ op: 'click', id }),
    colorScheme: (value) => ask({ op: 'color-scheme', value }),
    shownItems: () => ask({ op: 'shown-items' }),
    stop,
  };
}

/**
 * Starts a private desktop and the program on it. The desktop ends after the
 * program (hooks run in the order they were added), so the program never
 * outlives the buses it was started on.
 */
export async function openOnDesktop(t, { config, ...options }) {
  const desktop = await startDesktop(options);
  try {
    return { desktop, app: await openApp(t, { config, env: desktop.env }) };
  } finally {
    t.after(() => desktop.stop());
  }
}
