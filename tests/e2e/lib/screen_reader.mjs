// The GNOME desktop's screen reader (Orca) on a test's private buses, and
// what it says: Orca writes every utterance to its debug log as
// "SPEECH OUTPUT: '…'" (see orca_log.mjs). The Orca started here is the
// test's own (private_orca.py): its own settings folder, a process name no
// Orca launcher looks for, and nothing that ends another Orca of the user,
// be it a second test or the user's own screen reader. Speech itself goes to
// a private speech-dispatcher whose only voice is a command that does
// nothing: no sound card is needed.
import { spawn } from 'node:child_process';
import { existsSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { orcaSpeech } from './orca_log.mjs';

const PRIVATE_ORCA = path.join(path.dirname(fileURLToPath(import.meta.url)), 'private_orca.py');

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Orca's own settings: German text is read with a German voice setting, and
// Orca neither asks about nor shows anything (no tutorial, no welcome).
const ORCA_SETTINGS = {
  general: {
    enableTutorialMessages: false,
    enableBraille: false,
    enableBrailleMonitor: false,
    enableSound: false,
  },
  profiles: {
    default: { profile: ['Default', 'default'], enableTutorialMessages: false },
  },
  keybindings: {},
  pronunciations: {},
};

/**
 * Starts speech-dispatcher's private configuration and Orca on `env`'s buses.
 * Resolves once Orca has started ("Screen reader on."), to:
 *   mark()            a position in what has been said so far
 *   since(mark)       the utterances after `mark`
 *   waitFor(test, since, ms)  the first utterance after `since` for which
 *                     `test` (a RegExp or a predicate) holds
 *   spoken()          every utterance so far
 *   pid               the process id of this Orca
 *   stop()
 */
export async function startScreenReader(env) {
  const home = mkdtempSync(path.join(tmpdir(), 'quillaro-orca-'));
  const config = path.join(home, 'config');
  const runtime = path.join(home, 'run');
  const prefs = path.join(home, 'orca');
  mkdirSync(path.join(config, 'speech-dispatcher', 'modules'), { recursive: true });
  mkdirSync(runtime, { mode: 0o700 });
  mkdirSync(prefs);
  const speechConf = path.join(config, 'speech-dispatcher');
  writeFileSync(
    path.join(speechConf, 'speechd.conf'),
    [
      'AddModule "silent" "sd_generic" "silent.conf"',
      'DefaultModule silent',
      'DefaultLanguage "de"',
      'AudioOutputMethod "libao"',
      '',
    ].join('\n'),
  );
  writeFileSync(
    path.join(speechConf, 'modules', 'silent.conf'),
    ['GenericExecuteSynth "true"', 'AddVoice "de" "MALE1" "silent"', 'AddVoice "en" "MALE1" "silent"', ''].join('\n'),
  );
  // libao's null driver: the audio that speech-dispatcher opens goes nowhere.
  writeFileSync(path.join(home, '.libao'), 'default_driver=null\n');
  writeFileSync(path.join(prefs, 'user-settings.conf'), JSON.stringify(ORCA_SETTINGS));

  const orcaEnv = {
    ...env,
    HOME: home,
    XDG_CONFIG_HOME: config,
    XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: runtime,
    LANG: 'C.UTF-8',
    LANGUAGE: '',
  };
  const socket = path.join(runtime, 'speech-dispatcher', 'speechd.sock');
  mkdirSync(path.dirname(socket));
  const speech = spawn(
    'speech-dispatcher',
    ['-s', '-t', '0', '-C', speechConf, '-S', socket, '-P', path.join(home, 'speechd.pid'), '-L', home],
    { env: orcaEnv, cwd: home, stdio: 'ignore' },
  );
  for (let i = 0; i < 200 && !existsSync(socket) && speech.exitCode === null; i++) await sleep(50);
  if (!existsSync(socket)) {
    speech.kill('SIGKILL');
    rmSync(home, { recursive: true, force: true });
    throw new Error('speech-dispatcher did not start');
  }
  const child = spawn('/usr/bin/python3', [PRIVATE_ORCA, prefs], {
    // Settings Orca changes (accessibility on) stay in this process.
    env: { ...orcaEnv, GSETTINGS_BACKEND: 'memory' },
    cwd: home,
    stdio: ['ignore', 'pipe', 'pipe'],
    detached: true,
  });
  const utterances = [];
  // The whole debug log, for a failing test to show (Orca's view of focus).
  const log = [];
  const waiters = new Set();
  let ended = false;
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const said = orcaSpeech((text) => {
    utterances.push(text);
    for (const w of waiters) w();
  });
  const reader = createInterface({ input: child.stdout });
  reader.on('line', (line) => {
    log.push(line);
    said.line(line);
  });
  child.on('exit', () => {
    ended = true;
    for (const w of waiters) w();
  });

  const matches = (test, text) => (test instanceof RegExp ? test.test(text) : test(text));
  const waitFor = (test, since = 0, ms = 15000) =>
    new Promise((resolve, reject) => {
      const check = () => {
        const found = utterances.slice(since).find((u) => matches(test, u));
        if (found !== undefined || ended) {
          waiters.delete(check);
          clearTimeout(timer);
          if (found !== undefined) resolve(found);
          else reject(new Error(`Orca ended (${stderr.trim()}) before saying ${test}`));
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        reject(new Error(`Orca never said ${test}; it said: ${JSON.stringify(utterances.slice(since))}`));
      }, ms);
      waiters.add(check);
      check();
    });

  const stop = async () => {
    if (!ended) {
      // Orca and what it starts form one process group.
      try {
        process.kill(-child.pid, 'SIGTERM');
      } catch {
        // Already gone.
      }
      for (let i = 0; i < 50 && !ended; i++) await sleep(100);
      if (!ended)
        try {
          process.kill(-child.pid, 'SIGKILL');
        } catch {
          // Already gone.
        }
    }
    if (speech.exitCode === null) {
      const gone = new Promise((r) => speech.once('exit', r));
      speech.kill('SIGTERM');
      await Promise.race([gone, sleep(5000)]);
      if (speech.exitCode === null) speech.kill('SIGKILL');
    }
    reader.close();
    rmSync(home, { recursive: true, force: true });
  };

  try {
    await waitFor(/^Screen reader on\.$/, 0, 60000);
  } catch (e) {
    await stop();
    throw e;
  }
  return {
    mark: () => utterances.length,
    since: (mark) => utterances.slice(mark),
    spoken: () => utterances.slice(),
    log: () => log.slice(),
    pid: child.pid,
    waitFor,
    stop,
  };
}
