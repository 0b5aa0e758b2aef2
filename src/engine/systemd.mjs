// The schedule as a systemd user timer: `quillaro-run.timer` starts
// `quillaro-run.service`, which runs `quillaro run --scheduled`. Both are
// written to the user's unit folder (~/.config/systemd/user) when the
// schedule is on and removed when it is off. `Persistent=true` makes up a
// run missed while the computer was off.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { configDir as defaultConfigDir } from './paths.mjs';
import { runProgram } from './program.mjs';
import { onCalendar } from './schedule.mjs';

export const UNIT = 'quillaro-run';
const CALL_MS = 20_000;
// States of `systemctl --user is-system-running` in which a manager answers.
const MANAGER_STATES = new Set(['running', 'degraded', 'starting', 'initializing', 'maintenance']);

export function unitDir(env = process.env) {
  const configHome =
    env.XDG_CONFIG_HOME && path.isAbsolute(env.XDG_CONFIG_HOME)
      ? env.XDG_CONFIG_HOME
      : path.join(os.homedir(), '.config');
  return path.join(configHome, 'systemd', 'user');
}

export const unitPaths = (env = process.env) => ({
  service: path.join(unitDir(env), `${UNIT}.service`),
  timer: path.join(unitDir(env), `${UNIT}.timer`),
});

// One word of a unit's command line or environment: in double quotes, with
// systemd's specifiers (%) and variable references ($) kept literal.
export function unitWord(text) {
  const escaped = String(text)
    .replace(/[\\"]/g, (c) => `\\${c}`)
    .replace(/%/g, '%%')
    .replace(/\$/g, '$$$$');
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f\u007f]/.test(escaped)) throw new Error('Steuerzeichen im Befehl des Zeitplans');
  return `"${escaped}"`;
}

// The command the timer runs: the installed `quillaro` command where this
// engine is installed (its place is noted beside it), else this engine under
// the Node.js that runs it now.
export function scheduledCommand(marker = new URL('../installed.json', import.meta.url)) {
  const cli = fileURLToPath(new URL('../cli.mjs', import.meta.url));
  try {
    const { bin } = JSON.parse(fs.readFileSync(marker, 'utf8'));
    const full = typeof bin === 'string' ? path.resolve(path.dirname(fileURLToPath(marker)), bin) : '';
    if (full !== '' && fs.existsSync(full)) return [full, 'run', '--scheduled'];
  } catch {
    // A checkout: no marker.
  }
  return [process.execPath, cli, 'run', '--scheduled'];
}

// The engine's settings of this session that the scheduled run must share
// (the configuration and documents folders above all). The configuration
// folder is always named, so the unit says whose schedule it is.
export function passedEnvironment(env = process.env) {
  const passed = Object.entries(env).filter(
    ([k, v]) => /^QUILLARO_[A-Z0-9_]+$/.test(k) && typeof v === 'string' && v !== '',
  );
  return Object.fromEntries(
    [...passed.filter(([k]) => k !== 'QUILLARO_CONFIG_DIR'), ['QUILLARO_CONFIG_DIR', defaultConfigDir(env)]].sort(
      ([a], [b]) => (a < b ? -1 : 1),
    ),
  );
}

// Whether the service runs the configuration in `configDir`.
function servesConfig(serviceFile, configDir) {
  try {
    return fs.readFileSync(serviceFile, 'utf8').includes(unitWord(`QUILLARO_CONFIG_DIR=${configDir}`));
  } catch {
    return false;
  }
}

// The two units' text for `schedule`.
export function unitFiles(
  schedule,
  { env = process.env, command = scheduledCommand(), environment = passedEnvironment(env) } = {},
) {
  const envLines = Object.entries(environment).map(([k, v]) => `Environment=${unitWord(`${k}=${v}`)}\n`);
  const service =
    '[Unit]\n' +
    'Description=Quillaro: Dokumente automatisch abrufen\n' +
    'Wants=network-online.target\n' +
    'After=network-online.target\n' +
    '\n' +
    '[Service]\n' +
    'Type=oneshot\n' +
    `ExecStart=${command.map(unitWord).join(' ')}\n` +
    envLines.join('') +
    // The run reads the master password: no core dumps.
    'LimitCORE=0\n' +
    // 1: some account failed; the run itself went through.
    'SuccessExitStatus=1\n';
  const timer =
    '[Unit]\n' +
    'Description=Quillaro: Zeitplan des automatischen Abrufs\n' +
    '\n' +
    '[Timer]\n' +
    `OnCalendar=${onCalendar(schedule)}\n` +
    'Persistent=true\n' +
    `Unit=${UNIT}.service\n` +
    '\n' +
    '[Install]\n' +
    'WantedBy=timers.target\n';
  return { service, timer };
}

async function systemctl(args, env) {
  const r = await runProgram('systemctl', ['--user', ...args], { env, timeoutMs: CALL_MS });
  return { status: r.status, stdout: r.stdout.toString('utf8'), stderr: r.stderr.trim() };
}

// Whether this user has a systemd user manager to run the timer.
export async function hasUserManager(env = process.env) {
  const r = await systemctl(['is-system-running'], env);
  return MANAGER_STATES.has(r.stdout.trim());
}

// Whether the timer is in place (with `configDir`: for that configuration).
export function timerInstalled(env = process.env, configDir = undefined) {
  const paths = unitPaths(env);
  return fs.existsSync(paths.timer) && (configDir === undefined || servesConfig(paths.service, configDir));
}

async function must(args, env) {
  const r = await systemctl(args, env);
  if (r.status !== 0) throw new Error(`systemctl --user ${args.join(' ')}: ${r.stderr || `Status ${r.status}`}`);
}

// Writes both units for `schedule` and starts the timer.
export async function installTimer(schedule, { env = process.env, ...options } = {}) {
  const { service, timer } = unitFiles(schedule, { env, ...options });
  const paths = unitPaths(env);
  await fsp.mkdir(unitDir(env), { recursive: true, mode: 0o755 });
  await fsp.writeFile(paths.service, service, { mode: 0o644 });
  await fsp.writeFile(paths.timer, timer, { mode: 0o644 });
  await must(['daemon-reload'], env);
  await must(['enable', '--now', `${UNIT}.timer`], env);
  // A changed time takes effect at once.
  await must(['restart', `${UNIT}.timer`], env);
}

// Stops the timer and removes both units; nothing to do when there are none,
// or (with `configDir`) when they run another configuration.
/** @param {{ env?: NodeJS.ProcessEnv, configDir?: string }} [options] */
export async function removeTimer({ env = process.env, configDir } = {}) {
  const paths = unitPaths(env);
  if (!fs.existsSync(paths.timer) && !fs.existsSync(paths.service)) return;
  if (configDir !== undefined && !servesConfig(paths.service, configDir)) return;
  await systemctl(['disable', '--now', `${UNIT}.timer`], env);
  await fsp.rm(paths.timer, { force: true });
  await fsp.rm(paths.service, { force: true });
  await systemctl(['daemon-reload'], env);
}
