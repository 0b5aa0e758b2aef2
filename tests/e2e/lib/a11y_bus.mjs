// A private session bus for one test, on which the accessibility bus starts
// on demand (at-spi-bus-launcher through D-Bus activation), and a reader of
// the program's accessibility tree on it (atspi_probe.py with Debian's
// python3 and its AT-SPI bindings).
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const PROBE = path.join(path.dirname(fileURLToPath(import.meta.url)), 'atspi_probe.py');

/** Lines of a child's output as an async queue: next() waits for the next one. */
function lineQueue(stream) {
  const reader = createInterface({ input: stream });
  const lines = reader[Symbol.asyncIterator]();
  return {
    next: async (what) => {
      const { value, done } = await lines.next();
      if (done) throw new Error(`${what} ended`);
      return value;
    },
    close: () => reader.close(),
  };
}

/** Ends a child and waits for it (at most a few seconds, then by force). */
async function end(child, signal = 'SIGTERM') {
  if (child.exitCode !== null || child.signalCode !== null) return;
  const exited = new Promise((resolve) => child.once('exit', resolve));
  child.kill(signal);
  await Promise.race([exited, new Promise((r) => setTimeout(r, 5000).unref())]);
  if (child.exitCode === null && child.signalCode === null) child.kill('SIGKILL');
}

/**
 * Starts the bus. Resolves to { env, address, stop() }: env is the environment
 * for every process that should meet on it (the program, the screen reader).
 */
export async function startSessionBus() {
  // A process group of its own: the services the bus starts on demand (the
  // accessibility bus and its registry) inherit its output and end with it.
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
    detached: true,
  });
  const lines = lineQueue(daemon.stdout);
  let address;
  try {
    address = (await lines.next('dbus-daemon')).trim();
  } catch (e) {
    await end(daemon);
    throw e;
  }
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: address };
  // GTK exports its tree unless told not to.
  delete env.NO_AT_BRIDGE;
  delete env.GTK_A11Y;
  // The accessibility bus of this session, named outright: otherwise AT-SPI
  // takes the one an earlier program published on the X display, and the
  // program's tree is not where this test's readers look.
  try {
    const reply = execFileSync(
      'dbus-send',
      [`--bus=${address}`, '--print-reply=literal', '--dest=org.a11y.Bus', '/org/a11y/bus', 'org.a11y.Bus.GetAddress'],
      { encoding: 'utf8', timeout: 20000 },
    );
    env.AT_SPI_BUS_ADDRESS = reply.trim();
  } catch (e) {
    lines.close();
    try {
      process.kill(-daemon.pid, 'SIGTERM');
    } catch {
      // The group is gone already.
    }
    await end(daemon);
    throw new Error(`no accessibility bus on the test's session bus: ${e.message}`, { cause: e });
  }
  return {
    env,
    address,
    stop: async () => {
      lines.close();
      try {
        process.kill(-daemon.pid, 'SIGTERM');
      } catch {
        // The group is gone already.
      }
      await end(daemon);
      daemon.stdout.destroy();
    },
  };
}

/**
 * Starts the tree reader on `env`'s bus. Resolves to { focus(app), find(app, role), stop() }.
 */
export async function startProbe(env) {
  const child = spawn('/usr/bin/python3', [PROBE], { env, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const lines = lineQueue(child.stdout);
  let queue = Promise.resolve();
  const ask = (command) => {
    const answer = queue.then(async () => {
      child.stdin.write(JSON.stringify(command) + '\n');
      const reply = JSON.parse(await lines.next(`the AT-SPI reader (${stderr})`));
      if (reply.error) throw new Error(`AT-SPI reader: ${reply.error}`);
      return reply.value;
    });
    queue = answer.catch(() => {});
    return answer;
  };
  return {
    focus: (app) => ask({ op: 'focus', app }),
    find: (app, role) => ask({ op: 'find', app, role }),
    stop: async () => {
      child.stdin.end();
      lines.close();
      await end(child);
    },
  };
}
