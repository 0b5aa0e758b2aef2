// `init`: creates a new configuration under a new master password.
// On a terminal the password is typed twice without echo; otherwise the
// first line of standard input is the password.
import readline from 'node:readline';
import { configDir as defaultConfigDir } from './paths.mjs';
import * as store from './store.mjs';
import { emptyData } from './accounts.mjs';

// Fake accounts to try the program with: one per kind of source, one without
// credentials, one disabled and one of a source the UI does not know.
// The credentials are obvious placeholders, not real secrets.
export function demoAccounts() {
  return [
    {
      id: 'dkb-giro', label: 'DKB Girokonto', source: 'dkb', folder: 'DKB', disabled: false,
      credentials: { username: 'demo.nutzer@example.org', password: 'demo-passwort' },
    },
    {
      id: 'gothaer-kv', label: 'Gothaer Krankenversicherung', source: 'gothaer', folder: 'Gothaer', disabled: false,
      credentials: { username: 'demo-versicherter', password: 'demo-passwort' },
    },
    {
      id: 'ovh-server', label: 'OVH Server', source: 'ovh', folder: 'OVH', disabled: false,
      credentials: { appKey: 'demo-app-key', appSecret: 'demo-app-secret', consumerKey: 'demo-consumer-key' },
    },
    {
      id: 'amazon-privat', label: 'Amazon privat', source: 'amazon', folder: 'Amazon', disabled: false,
      credentials: { username: 'demo.kunde@example.org', password: 'demo-passwort' },
    },
    { id: 'n26-haushalt', label: 'N26 Haushaltskonto', source: 'n26', folder: 'N26', disabled: false },
    {
      id: 'ing-extra', label: 'ING Extra-Konto (alt)', source: 'ing', folder: 'ING', disabled: true,
      credentials: { username: 'demo-kontonummer', password: 'demo-pin' },
    },
    {
      id: 'stadtwerke-strom', label: 'Stadtwerke Strom', source: 'stadtwerke', folder: 'Stadtwerke', disabled: false,
      credentials: { username: 'demo-kundennummer', password: 'demo-passwort' },
    },
  ];
}

// Reads one line from a terminal that is in raw mode, echoing nothing.
// Resolves with null when the user aborts (Ctrl-C, or Ctrl-D on an empty line).
function readHiddenLine(prompt, input, out) {
  return new Promise((resolve) => {
    out.write(prompt);
    let value = '';
    const finish = (result) => {
      input.removeListener('data', onData);
      input.pause();
      out.write('\n');
      resolve(result);
    };
    const onData = (chunk) => {
      for (const ch of chunk) {
        if (ch === '\r' || ch === '\n') return finish(value);
        if (ch === '\u0003') return finish(null);
        if (ch === '\u0004') {
          if (value === '') return finish(null);
          continue;
        }
        if (ch === '\u007f' || ch === '\b') {
          value = Array.from(value).slice(0, -1).join('');
          continue;
        }
        if (ch === '\u0015') {
          value = '';
          continue;
        }
        if (ch < ' ') continue;
        value += ch;
      }
    };
    input.on('data', onData);
    input.resume();
  });
}

// Asks each prompt in turn on the terminal. Raw mode is on before the first
// prompt and stays on until the last answer, so nothing typed ahead is echoed.
export async function readHidden(prompts, input = process.stdin, out = process.stderr) {
  const wasRaw = input.isRaw;
  input.setRawMode(true);
  input.setEncoding('utf8');
  try {
    const answers = [];
    for (const prompt of prompts) {
      const answer = await readHiddenLine(prompt, input, out);
      if (answer === null) return null;
      answers.push(answer);
    }
    return answers;
  } finally {
    input.setRawMode(wasRaw);
  }
}

// The first line of a non-terminal standard input (without its line end).
export function readFirstLine(input = process.stdin) {
  return new Promise((resolve) => {
    const rl = readline.createInterface({ input, crlfDelay: Infinity, terminal: false });
    let done = false;
    rl.once('line', (line) => {
      done = true;
      rl.close();
      resolve(line);
    });
    rl.once('close', () => {
      if (!done) resolve(null);
    });
  });
}

// Creates a configuration under `password`: empty, or with the demo accounts.
// Without `overwrite` an existing configuration is never replaced, not even
// one another process creates at the same moment (ConfigError "EXISTS").
// Used by `init` and by the engine's "createConfig". Returns the number of
// accounts written.
export async function createConfiguration(dir, password, { demo = false, overwrite = false } = {}) {
  if (!overwrite && store.configExists(dir)) throw new store.ConfigError('EXISTS', store.MESSAGES.EXISTS);
  const data = emptyData();
  if (demo) data.accounts = demoAccounts();
  const session = await store.createConfig(dir, password, data, { exclusive: !overwrite });
  store.dropSession(session);
  return data.accounts.length;
}

const USAGE_INIT = 'Aufruf: node src/cli.mjs init [--demo] [--force]';

// Returns the process exit status.
export async function runInit(args, { env = process.env, input = process.stdin, out = process.stdout, err = process.stderr } = {}) {
  let demo = false;
  let force = false;
  for (const a of args) {
    if (a === '--demo') demo = true;
    else if (a === '--force') force = true;
    else {
      err.write(`Unbekannte Option: ${a}\n${USAGE_INIT}\n`);
      return 2;
    }
  }
  const dir = defaultConfigDir(env);
  if (store.configExists(dir) && !force) {
    err.write(`Es gibt bereits eine Konfiguration (${store.configPath(dir)}). Zum Überschreiben --force angeben.\n`);
    return 1;
  }

  let password;
  if (input.isTTY) {
    const answers = await readHidden(['Neues Master-Passwort: ', 'Master-Passwort wiederholen: '], input, err);
    if (answers === null) {
      err.write('Abgebrochen.\n');
      return 130;
    }
    [password] = answers;
    if (password === '') {
      err.write('Das Master-Passwort darf nicht leer sein.\n');
      return 1;
    }
    if (answers[1] !== password) {
      err.write('Die Passwörter stimmen nicht überein.\n');
      return 1;
    }
  } else {
    password = await readFirstLine(input);
    if (password === null || password === '') {
      err.write('Das Master-Passwort darf nicht leer sein (erste Zeile der Standardeingabe).\n');
      return 1;
    }
  }

  let count;
  try {
    count = await createConfiguration(dir, password, { demo, overwrite: force });
  } catch (e) {
    err.write(`Konfiguration konnte nicht angelegt werden: ${e.message}\n`);
    return 1;
  }
  const extra = demo ? ` mit ${count} Demo-Konten` : '';
  out.write(`Konfiguration angelegt${extra}: ${store.configPath(dir)}\n`);
  return 0;
}
