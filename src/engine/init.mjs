// `init`: creates a new configuration under a new master password of at
// least 8 characters. On a terminal the password is typed twice without echo
// (and asked again when too short or not repeated alike); otherwise the first
// line of standard input is the password. An existing configuration is
// replaced only with --force: on a terminal after typing "JA", without one
// only with --force given twice or --force --yes; the old file is kept as
// config.enc.bak-{time} beside it.
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import readline from 'node:readline';
import path from 'node:path';
import { configDir as defaultConfigDir } from './paths.mjs';
import * as store from './store.mjs';
import { emptyData } from './accounts.mjs';
import { clearPassword } from './keyring.mjs';
import { removeTimer } from './systemd.mjs';

// Fake accounts to try the program with: one per kind of source, one
// disabled and one of a source the UI does not know. The credentials are
// obvious placeholders, not real secrets. Accounts of sources the engine
// fetches for real (a bank, OVH) are examples only: created disabled and
// labelled so, a demo run never sends the placeholders to a real provider,
// and every account the demo enables runs cleanly (simulated).
export function demoAccounts() {
  const example = (label) => `${label} (Beispiel)`;
  return [
    {
      id: 'dkb-giro',
      label: example('DKB Girokonto'),
      source: 'dkb',
      folder: 'DKB',
      disabled: true,
      credentials: { username: 'demo.nutzer@example.org', password: 'demo-passwort' },
    },
    {
      id: 'gothaer-kv',
      label: 'Gothaer Krankenversicherung',
      source: 'gothaer',
      folder: 'Gothaer',
      disabled: false,
      credentials: { username: 'demo-versicherter', password: 'demo-passwort' },
    },
    {
      id: 'ovh-server',
      label: example('OVH Server'),
      source: 'ovh',
      folder: 'OVH',
      disabled: true,
      credentials: { appKey: 'demo-app-key', appSecret: 'demo-app-secret', consumerKey: 'demo-consumer-key' },
    },
    {
      id: 'amazon-privat',
      label: 'Amazon privat',
      source: 'amazon',
      folder: 'Amazon',
      disabled: false,
      credentials: { username: 'demo.kunde@example.org', password: 'demo-passwort' },
    },
    {
      id: 'n26-haushalt',
      label: 'N26 Haushaltskonto',
      source: 'n26',
      folder: 'N26',
      disabled: false,
      credentials: { username: 'demo.haushalt@example.org', password: 'demo-passwort' },
    },
    {
      id: 'ing-extra',
      label: example('ING Extra-Konto'),
      source: 'ing',
      folder: 'ING',
      disabled: true,
      credentials: { username: 'demo-kontonummer', password: 'demo-pin' },
    },
    {
      id: 'stadtwerke-strom',
      label: 'Stadtwerke Strom',
      source: 'stadtwerke',
      folder: 'Stadtwerke',
      disabled: false,
      credentials: { username: 'demo-kundennummer', password: 'demo-passwort' },
    },
  ];
}

// Reads answers from a terminal, one line per question. Raw mode is on from
// the start until close(), so nothing typed ahead is echoed, and what arrives
// beyond one answer (both answers pasted at once) is kept for the next
// question. Hidden questions echo nothing; others echo what is typed.
export function terminalReader(input = process.stdin, out = process.stderr) {
  const wasRaw = input.isRaw;
  input.setRawMode(true);
  input.setEncoding('utf8');
  let pending = '';
  let wake = null;
  let afterCr = false;
  const onData = (chunk) => {
    pending += chunk;
    wake?.();
  };
  input.on('data', onData);
  input.resume();

  const nextChar = async () => {
    for (;;) {
      while (pending === '') await new Promise((resolve) => (wake = resolve));
      wake = null;
      const ch = String.fromCodePoint(pending.codePointAt(0));
      pending = pending.slice(ch.length);
      // "\r\n" (a pasted line end) ends one answer, not two.
      const skip = ch === '\n' && afterCr;
      afterCr = ch === '\r';
      if (!skip) return ch;
    }
  };

  // Resolves with the answer, or null when the user aborts (Ctrl-C, or
  // Ctrl-D on an empty line).
  const ask = async (prompt, { hidden = true } = {}) => {
    out.write(prompt);
    let value = '';
    const erase = (text) => {
      if (!hidden) out.write('\b \b'.repeat(Array.from(text).length));
    };
    for (;;) {
      const ch = await nextChar();
      if (ch === '\r' || ch === '\n') break;
      if (ch === '\u0003') {
        value = null;
        break;
      }
      if (ch === '\u0004') {
        if (value === '') {
          value = null;
          break;
        }
        continue;
      }
      if (ch === '\u007f' || ch === '\b') {
        const chars = Array.from(value);
        erase(chars.slice(-1).join(''));
        value = chars.slice(0, -1).join('');
        continue;
      }
      if (ch === '\u0015') {
        erase(value);
        value = '';
        continue;
      }
      if (ch < ' ') continue;
      value += ch;
      if (!hidden) out.write(ch);
    }
    out.write('\n');
    return value;
  };

  const close = () => {
    input.removeListener('data', onData);
    input.pause();
    input.setRawMode(wasRaw);
  };
  return { ask, close };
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

const USAGE_INIT = 'Aufruf: node src/cli.mjs init [--demo] [--force [--force | --yes]]';

// Fewest characters (code points) a new master password may have; the
// window's set-up form holds the same rule and says it in the same words.
export const MIN_PASSWORD_LENGTH = 8;

// Why `password` cannot be a new master password, or '' when it can.
export function passwordRefusal(password) {
  return Array.from(password).length < MIN_PASSWORD_LENGTH
    ? `Das Master-Passwort muss mindestens ${MIN_PASSWORD_LENGTH} Zeichen lang sein.`
    : '';
}

// Removes the backups of replaced configurations other than `keep`: only the
// newest stays, since each still opens with the password it had.
async function dropOlderBackups(dir, keep) {
  const base = path.basename(store.configPath(dir));
  const names = await fsp.readdir(dir).catch(() => []);
  for (const name of names) {
    if (name.startsWith(`${base}.bak-`) && path.join(dir, name) !== keep) {
      await fsp.rm(path.join(dir, name), { force: true });
    }
  }
}

// Keeps the configuration about to be replaced as config.enc.bak-{UTC time}
// beside it: a hard link (same file, so the same rights), or where the file
// system has none a copy with the same rights. Never replaces a file.
export async function keepBackup(dir, now = new Date()) {
  const backup = await linkBackup(dir, now);
  await dropOlderBackups(dir, backup);
  return backup;
}

async function linkBackup(dir, now) {
  const source = store.configPath(dir);
  const stamp = now
    .toISOString()
    .replace(/[-:]/g, '')
    .replace(/\.\d+Z$/, 'Z');
  for (let n = 0; ; n += 1) {
    const backup = `${source}.bak-${stamp}${n === 0 ? '' : `-${n}`}`;
    try {
      await fsp.link(source, backup);
      return backup;
    } catch (err) {
      if (err.code === 'EEXIST') continue;
      if (!['EPERM', 'ENOTSUP', 'EOPNOTSUPP', 'EXDEV', 'EMLINK', 'ENOSYS'].includes(err.code)) throw err;
    }
    try {
      await fsp.copyFile(source, backup, fs.constants.COPYFILE_EXCL);
    } catch (err) {
      if (err.code === 'EEXIST') continue;
      throw err;
    }
    await fsp.chmod(backup, (await fsp.stat(source)).mode & 0o7777);
    return backup;
  }
}

// On a terminal, before an existing configuration is replaced: says how many
// accounts will be lost (known only with the current password, which may be
// left out when forgotten) and asks for "JA". Resolves true to go on, false
// when refused, null when the user aborted.
async function confirmOverwrite(dir, reader, err) {
  const current = await reader.ask(
    'Bisheriges Master-Passwort (um die Konten zu zählen; leer lassen, falls vergessen): ',
  );
  if (current === null) return null;
  let count;
  if (current !== '') {
    try {
      const opened = await store.openConfig(dir, current);
      count = opened.data.accounts.length;
      store.dropSession(opened.session);
    } catch (e) {
      err.write(
        `${e instanceof store.ConfigError ? e.message : `Konfiguration konnte nicht gelesen werden: ${e.message}`}\n`,
      );
    }
  }
  const what =
    count === undefined
      ? 'alle ihre Konten (Anzahl unbekannt) gehen verloren'
      : `${count} ${count === 1 ? 'Konto geht' : 'Konten gehen'} verloren`;
  err.write(
    `Achtung: Die vorhandene Konfiguration wird ersetzt, ${what}. Die alte Datei bleibt als Sicherung daneben liegen.\n`,
  );
  const answer = await reader.ask('Zum Bestätigen „JA" eingeben: ', { hidden: false });
  if (answer === null) return null;
  return answer === 'JA';
}

// Asks for the new password on the terminal until it is long enough and
// repeated alike, at most three times. Resolves with it, or with null when
// the user aborted, or '' after three failed tries.
async function askNewPassword(reader, err) {
  for (let attempt = 0; attempt < 3; attempt += 1) {
    const password = await reader.ask('Neues Master-Passwort: ');
    if (password === null) return null;
    const refusal = passwordRefusal(password);
    if (refusal !== '') {
      err.write(`${refusal}\n`);
      continue;
    }
    const repeated = await reader.ask('Master-Passwort wiederholen: ');
    if (repeated === null) return null;
    if (repeated === password) return password;
    err.write('Die Passwörter stimmen nicht überein. Bitte noch einmal.\n');
  }
  return '';
}

// What belonged to the replaced configuration: its password in the keyring
// and its timer (the new one has no schedule yet).
async function forgetReplaced(dir, { env, err }) {
  try {
    await clearPassword(store.configPath(dir), { env });
  } catch (e) {
    err.write(`Das alte Master-Passwort konnte nicht aus dem Schlüsselbund entfernt werden: ${e.message}\n`);
  }
  await removeTimer({ env, configDir: dir }).catch((e) =>
    err.write(`Der Zeitplan der alten Konfiguration konnte nicht entfernt werden: ${e.message}\n`),
  );
}

// Returns the process exit status.
export async function runInit(
  args,
  { env = process.env, input = process.stdin, out = process.stdout, err = process.stderr } = {},
) {
  let demo = false;
  let force = 0;
  let yes = false;
  for (const a of args) {
    if (a === '--demo') demo = true;
    else if (a === '--force') force += 1;
    else if (a === '--yes') yes = true;
    else {
      err.write(`Unbekannte Option: ${a}\n${USAGE_INIT}\n`);
      return 2;
    }
  }
  const dir = defaultConfigDir(env);
  const replacing = store.configExists(dir);
  if (replacing && force === 0) {
    err.write(`Es gibt bereits eine Konfiguration (${store.configPath(dir)}). Zum Überschreiben --force angeben.\n`);
    return 1;
  }
  // Without a terminal nobody can be asked: replacing needs a second word.
  if (replacing && !input.isTTY && force < 2 && !yes) {
    err.write(
      `Es gibt bereits eine Konfiguration (${store.configPath(dir)}); überschreiben löscht alle ihre Konten. ` +
        'Ohne Terminal dazu --force zweimal oder --force --yes angeben.\n',
    );
    return 1;
  }

  let password;
  if (input.isTTY) {
    const reader = terminalReader(input, err);
    try {
      if (replacing) {
        const go = await confirmOverwrite(dir, reader, err);
        if (go === false) {
          err.write('Nicht bestätigt – die Konfiguration bleibt unverändert.\n');
          return 1;
        }
        if (go === null) {
          err.write('Abgebrochen.\n');
          return 130;
        }
      }
      password = await askNewPassword(reader, err);
    } finally {
      reader.close();
    }
    if (password === null) {
      err.write('Abgebrochen.\n');
      return 130;
    }
    if (password === '') {
      err.write('Keine Konfiguration angelegt.\n');
      return 1;
    }
  } else {
    password = await readFirstLine(input);
    if (password === null || password === '') {
      err.write('Das Master-Passwort darf nicht leer sein (erste Zeile der Standardeingabe).\n');
      return 1;
    }
    const refusal = passwordRefusal(password);
    if (refusal !== '') {
      err.write(`${refusal}\n`);
      return 1;
    }
  }

  let backup;
  let count;
  try {
    if (replacing && store.configExists(dir)) backup = await keepBackup(dir);
    count = await createConfiguration(dir, password, { demo, overwrite: force > 0 });
  } catch (e) {
    err.write(`Konfiguration konnte nicht angelegt werden: ${e.message}\n`);
    return 1;
  }
  const extra = demo ? ` mit ${count} Demo-Konten` : '';
  out.write(`Konfiguration angelegt${extra}: ${store.configPath(dir)}\n`);
  if (replacing) await forgetReplaced(dir, { env, err });
  if (backup !== undefined) {
    out.write(
      `Die bisherige Konfiguration liegt als Sicherung unter ${backup}; sie öffnet weiter mit dem alten Master-Passwort. ` +
        `Nicht mehr gebraucht? Löschen mit: rm '${backup.replace(/'/g, "'\\''")}'\n`,
    );
  }
  return 0;
}
