// Opens the program's window from a run without it (the default action of
// its notification): through the desktop entry, which the desktop starts
// as it would from its menu; an open window is only brought forward, since
// the program runs once per session.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { APP_ID } from './notify.mjs';

// The desktop entry: the user's, the system's, or the one installed beside
// this engine (<prefix>/share/applications).
export function desktopEntry(env = process.env) {
  const name = `applications/${APP_ID}.desktop`;
  const dataHome = env.XDG_DATA_HOME || path.join(os.homedir(), '.local', 'share');
  const dataDirs = (env.XDG_DATA_DIRS || '/usr/local/share:/usr/share').split(':').filter((d) => path.isAbsolute(d));
  const beside = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
  return [dataHome, ...dataDirs, beside].map((d) => path.join(d, name)).find((f) => fs.existsSync(f));
}

// Starts the window; resolves false (after `onWarning`) when there is none.
/** @param {{ env?: NodeJS.ProcessEnv, onWarning?: (text: string) => void }} [options] */
export function openWindow({ env = process.env, onWarning } = {}) {
  const entry = desktopEntry(env);
  if (entry === undefined) {
    onWarning?.('Das Quillaro-Fenster ist hier nicht installiert – bitte Quillaro selbst öffnen.');
    return Promise.resolve(false);
  }
  return new Promise((resolve) => {
    let child;
    try {
      child = spawn('gio', ['launch', entry], { env, stdio: 'ignore', detached: true });
    } catch (err) {
      onWarning?.(`Quillaro konnte nicht geöffnet werden: ${err.message}`);
      resolve(false);
      return;
    }
    child.on('error', (err) => {
      onWarning?.(`Quillaro konnte nicht geöffnet werden: ${err.message}`);
      resolve(false);
    });
    child.on('close', (status) => resolve(status === 0));
  });
}
