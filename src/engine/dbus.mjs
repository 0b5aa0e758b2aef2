// Calls on the desktop session's D-Bus through gdbus(1) (GLib's command-line
// client): no shell, every value passed as a GVariant text literal of its
// own, so a user's text can never become a further argument or another type.
import { spawn } from 'node:child_process';
import { runProgram } from './program.mjs';

// How long one call may take before it counts as failed.
const CALL_MS = 10_000;

// A GVariant text form of the string `text`.
export function gvariantString(text) {
  let out = '"';
  for (const ch of String(text)) {
    const code = ch.codePointAt(0);
    if (ch === '"' || ch === '\\') out += `\\${ch}`;
    else if (code < 0x20 || code === 0x7f) out += `\\u${code.toString(16).padStart(4, '0')}`;
    else out += ch;
  }
  return `${out}"`;
}

// Whether there is a session bus to talk to at all.
export function hasSessionBus(env = process.env) {
  return typeof env.DBUS_SESSION_BUS_ADDRESS === 'string' && env.DBUS_SESSION_BUS_ADDRESS !== '';
}

// Runs gdbus with `args`; resolves { status, stdout, stderr } (status null
// when it could not be started or took too long).
export async function gdbus(args, { env = process.env, timeoutMs = CALL_MS } = {}) {
  const r = await runProgram('gdbus', args, { env, timeoutMs });
  return { status: r.status, stdout: r.stdout.toString('utf8'), stderr: r.stderr };
}

// Calls `method` (interface.Name) of `dest` at `path` with the arguments
// given as GVariant text forms.
export function call(dest, path, method, args, options) {
  return gdbus(
    ['call', '--session', '--dest', dest, '--object-path', path, '--method', method, '--', ...args],
    options,
  );
}

// Whether `name` has an owner on the session bus or can be started there.
export async function nameAvailable(name, options) {
  const bus = ['org.freedesktop.DBus', '/org/freedesktop/DBus'];
  const owned = await call(...bus, 'org.freedesktop.DBus.NameHasOwner', [gvariantString(name)], options);
  if (owned.status === 0 && /\btrue\b/.test(owned.stdout)) return true;
  const activatable = await call(...bus, 'org.freedesktop.DBus.ListActivatableNames', [], options);
  return activatable.status === 0 && activatable.stdout.includes(`'${name}'`);
}

// Watches the signals of `dest` at `path`: `onSignal(member, argsText)` for
// each. Resolves once watching is in place with { stop() }.
export function watchSignals(dest, path, onSignal, { env = process.env } = {}) {
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('gdbus', ['monitor', '--session', '--dest', dest, '--object-path', path], {
        env,
        stdio: ['ignore', 'pipe', 'ignore'],
      });
    } catch {
      resolve({ stop() {} });
      return;
    }
    const handle = { stop: () => child.kill() };
    let buffer = '';
    let started = false;
    const begin = () => {
      if (started) return;
      started = true;
      resolve(handle);
    };
    child.on('error', begin);
    child.on('close', begin);
    child.stdout.setEncoding('utf8').on('data', (d) => {
      buffer += d;
      let nl;
      while ((nl = buffer.indexOf('\n')) >= 0) {
        const line = buffer.slice(0, nl);
        buffer = buffer.slice(nl + 1);
        // gdbus says first whom it watches; signals follow as
        // "/path: interface.Member (args)".
        begin();
        const m = /^\S+: [\w.]+\.(\w+) \((.*)\)$/.exec(line);
        if (m) onSignal(m[1], m[2]);
      }
    });
  });
}
