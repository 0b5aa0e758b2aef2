// `run`: fetches accounts without the window, through the same engine as the
// window's runs (its runner, run ledger, last runs and run lock). It unlocks
// with the master password from the desktop's keyring, or asks on a
// terminal, prints the log lines, and tells the desktop (notifications) what
// needs the user. Exit status: 0 every account ended well, 1 some did not
// (or another run was under way, so nothing ran), 2 a usage error, 3 the
// configuration could not be unlocked.
import { Engine } from './engine.mjs';
import { RpcError } from './errors.mjs';
import { readFirstLine, terminalReader } from './init.mjs';
import * as keyring from './keyring.mjs';
import { desktopNotifier } from './notify.mjs';
import { configDir as defaultConfigDir, documentsRoot, runStepMs } from './paths.mjs';
import { HeadlessChallenges, NEEDS_APPROVAL } from './headless-challenges.mjs';
import { waitForNetwork } from './network.mjs';
import * as schedule from './schedule.mjs';
import * as store from './store.mjs';
import { openWindow } from './window.mjs';

export const USAGE_RUN = `Aufruf: quillaro run [--all | ID …] [--password-stdin] [--scheduled]
  Ruft Konten ohne Fenster ab, wie „Alle holen" im Fenster: ohne Angabe oder
  mit --all alle aktivierten Konten, sonst die genannten.
  Das Master-Passwort kommt aus dem Schlüsselbund des Desktops (wenn im
  Fenster so eingestellt), sonst wird auf einem Terminal danach gefragt;
  mit --password-stdin aus der ersten Zeile der Standardeingabe.
  --scheduled  der automatische Abruf nach dem Zeitplan im Fenster.
  Exit-Status: 0 alle Konten ohne Fehler, 1 ein Konto oder mehrere mit
  Fehler oder ohne Freigabe – oder es lief schon ein Abruf („Es läuft
  bereits ein Abruf.", dann geschieht nichts), 2 falscher Aufruf,
  3 Konfiguration nicht entsperrt.
`;

export const EXIT = Object.freeze({ OK: 0, FAILED: 1, USAGE: 2, LOCKED: 3 });
// How long a scheduled run waits for the network before it tries anyway.
const NETWORK_WAIT_MS = 120_000;
// How long a scheduled run stays to open the window when its end
// notification is clicked; well below a day, so the next day's run is never
// held up.
const ACTION_WAIT_MS = 8 * 60 * 60 * 1000;

export function parseRunArgs(args) {
  const opts = { all: false, scheduled: false, passwordStdin: false, help: false, ids: [] };
  for (const a of args) {
    if (a === '--all') opts.all = true;
    else if (a === '--scheduled') opts.scheduled = true;
    else if (a === '--password-stdin') opts.passwordStdin = true;
    else if (a === '--help' || a === '-h') opts.help = true;
    else if (a.startsWith('-')) return { error: `Unbekannte Option: ${a}` };
    else opts.ids.push(a);
  }
  if (opts.ids.length > 0 && (opts.all || opts.scheduled))
    return { error: 'Konto-IDs gehen nicht zusammen mit --all oder --scheduled.' };
  if (opts.all && opts.scheduled) return { error: '--all und --scheduled schließen einander aus.' };
  return opts;
}

const plural = (n, one, many) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

// Accounts of a run's summary ("run-done") that failed: an error, or a
// refusal that halts them. One waiting for an approval has a notification
// of its own, and a cancelled one was the user's choice.
const failedIn = (summary) => summary.error + summary.halted;

// The end notification's summary, or '' when nothing needs the user.
export function endSummary(summary) {
  const parts = [];
  if (summary.filed > 0) parts.push(plural(summary.filed, 'neues Dokument', 'neue Dokumente'));
  const failed = failedIn(summary);
  if (failed > 0) parts.push(plural(failed, 'Konto mit Fehler', 'Konten mit Fehler'));
  return parts.join(', ');
}

// The exit status of a run that went through: 0 only when every account
// ended well (fetched, or simulated for a source without a real fetch).
export function exitStatusOf(summary) {
  return failedIn(summary) + summary.needsApproval + summary.cancelled > 0 ? EXIT.FAILED : EXIT.OK;
}

// The master password: from the keyring, from standard input, or typed on
// a terminal. Resolves null when there is none.
async function masterPassword(dir, opts, { env, input, err }) {
  if (opts.passwordStdin) return readFirstLine(input);
  const stored = await keyring.lookupPassword(store.configPath(dir), { env });
  if (stored !== null) return { stored };
  if (!input.isTTY) return null;
  const reader = terminalReader(input, err);
  try {
    return await reader.ask('Master-Passwort: ');
  } finally {
    reader.close();
  }
}

async function unlock(engine, dir, opts, io) {
  const got = await masterPassword(dir, opts, io);
  const password = typeof got === 'object' && got !== null ? got.stored : got;
  if (password === null || password === '') {
    io.err.write(
      'Konfiguration nicht entsperrt: kein Master-Passwort im Schlüsselbund und kein Terminal, um danach zu fragen.\n',
    );
    return false;
  }
  try {
    await engine.unlock({ password });
    return true;
  } catch (e) {
    const fromKeyring = typeof got === 'object';
    io.err.write(
      fromKeyring && e.message === store.MESSAGES.BADPASS
        ? 'Konfiguration nicht entsperrt: das Master-Passwort im Schlüsselbund passt nicht mehr. Bitte im Fenster die Option „Schlüsselbund" aus- und wieder einschalten.\n'
        : `Konfiguration nicht entsperrt: ${e.message}\n`,
    );
    return false;
  }
}

// Returns the exit status.
export async function runCommand(
  args,
  { env = process.env, input = process.stdin, out = process.stdout, err = process.stderr } = {},
) {
  const opts = parseRunArgs(args);
  if (opts.error) {
    err.write(`${opts.error}\n${USAGE_RUN}`);
    return EXIT.USAGE;
  }
  if (opts.help) {
    out.write(USAGE_RUN);
    return EXIT.OK;
  }
  const dir = defaultConfigDir(env);
  if (!store.configExists(dir)) {
    err.write(`${store.MESSAGES.NOCONFIG}\n`);
    return EXIT.LOCKED;
  }

  const notifier = desktopNotifier({ env });
  const print = (level, message) => out.write(`${level.padEnd(5)} ${message}\n`);
  const challenges = new HeadlessChallenges({ notifier, log: print });
  // An account that ended waiting for an approval is told about at once.
  const accountDone = ({ id, outcome }) => {
    if (outcome !== 'needs-approval') return;
    const label = engine.data?.accounts.find((a) => a.id === id)?.label?.trim() || id;
    void notifier.notify({ summary: `${label}: ${NEEDS_APPROVAL}`, urgency: 2, action: false });
  };
  const engine = new Engine({
    configDir: dir,
    documentsRoot: documentsRoot(env),
    stepMs: runStepMs(env),
    env,
    challenges,
    emit: (event, payload) => {
      if (event === 'log') print(payload.level, payload.message);
      else if (event === 'account-done') accountDone(payload);
    },
  });
  // SIGTERM (the user manager stopping at logout) or Ctrl-C: the run stops
  // at its next step, and nothing waits any longer.
  const ended = new AbortController();
  const stop = () => {
    ended.abort();
    engine.cancelRun();
    challenges.cancelAll();
  };
  process.once('SIGTERM', stop);
  process.once('SIGINT', stop);
  try {
    if (!(await unlock(engine, dir, opts, { env, input, err }))) return EXIT.LOCKED;

    let selected;
    if (opts.scheduled) {
      const settings = schedule.scheduleOf(engine.data);
      if (settings.mode === 'off') {
        out.write('Der automatische Abruf ist ausgeschaltet – nichts zu tun.\n');
        return EXIT.OK;
      }
      selected = schedule.scheduledAccounts(engine.data, settings);
      if (!(await waitForNetwork(NETWORK_WAIT_MS)))
        print('WARN', 'Kein Netz erkennbar – der Abruf versucht es trotzdem.');
    } else if (opts.ids.length > 0) {
      const unknown = opts.ids.filter((id) => !engine.data.accounts.some((a) => a.id === id));
      if (unknown.length > 0) {
        err.write(`Unbekanntes Konto: ${unknown.join(', ')}\n`);
        return EXIT.USAGE;
      }
      selected = opts.ids.map((id) => engine.data.accounts.find((a) => a.id === id));
    } else {
      selected = engine.data.accounts;
    }

    let summary;
    try {
      summary = await engine.run(selected, { scheduled: opts.scheduled });
    } catch (e) {
      // Another run of this configuration is under way: nothing was fetched.
      if (!(e instanceof RpcError)) throw e;
      err.write(`${e.message}\n`);
      return EXIT.FAILED;
    }
    // Nothing more needs the configuration: its key leaves memory before a
    // scheduled run waits (for hours, maybe) for a click on its notification.
    await engine.lock();
    if (summary === null) return EXIT.FAILED;
    const text = endSummary(summary);
    if (text !== '') {
      const id = await notifier.notify({
        summary: text,
        body: 'Zum Ansehen Quillaro öffnen.',
        urgency: failedIn(summary) > 0 ? 2 : 1,
        action: opts.scheduled,
      });
      if (opts.scheduled && (await notifier.waitForAction(id, ACTION_WAIT_MS, ended.signal)) === 'default') {
        await openWindow({ env, onWarning: (text) => print('WARN', text) });
      }
    }
    return exitStatusOf(summary);
  } finally {
    process.removeListener('SIGTERM', stop);
    process.removeListener('SIGINT', stop);
    await notifier.stop();
    if (engine.session !== null) await engine.lock();
  }
}
