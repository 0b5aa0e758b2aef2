// Where the engine keeps its configuration and files documents, and how fast
// the simulated fetch runs. All of it comes from the environment and the
// desktop's folder settings.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

export const CONFIG_FILE = 'config.enc';

export function configDir(env = process.env) {
  if (env.QUILLARO_CONFIG_DIR) return path.resolve(env.QUILLARO_CONFIG_DIR);
  if (env.XDG_CONFIG_HOME) return path.resolve(env.XDG_CONFIG_HOME, 'quillaro');
  return path.join(os.homedir(), '.config', 'quillaro');
}

// Reads one shell-quoted value of user-dirs.dirs: "$HOME/…" or an absolute
// path, with backslash escapes. Anything else is not a usable folder.
function userDirValue(raw, home) {
  const quoted = /^"((?:[^"\\]|\\.)*)"\s*(?:#.*)?$/.exec(raw.trim());
  if (quoted === null) return undefined;
  const text = quoted[1].replace(/\\(.)/g, '$1');
  let full;
  if (quoted[1].startsWith('$HOME/') || quoted[1] === '$HOME') full = path.join(home, text.slice('$HOME'.length));
  else if (text.startsWith('/')) full = text;
  else return undefined;
  full = path.resolve(full);
  // A folder set to the home folder itself means the desktop has none for documents.
  return full === path.resolve(home) ? undefined : full;
}

// The desktop's documents folder as xdg-user-dirs names it (for example
// ~/Dokumente on a German desktop), else ~/Documents.
export function xdgDocumentsDir(env = process.env, home = os.homedir()) {
  const configHome =
    env.XDG_CONFIG_HOME && path.isAbsolute(env.XDG_CONFIG_HOME) ? env.XDG_CONFIG_HOME : path.join(home, '.config');
  let text = '';
  try {
    text = fs.readFileSync(path.join(configHome, 'user-dirs.dirs'), 'utf8');
  } catch {
    // No file: the default below.
  }
  let found;
  for (const line of text.split('\n')) {
    const m = /^\s*XDG_DOCUMENTS_DIR\s*=(.*)$/.exec(line);
    if (m) found = userDirValue(m[1], home) ?? found;
  }
  return found ?? path.join(home, 'Documents');
}

// Where documents are filed: QUILLARO_DOCUMENTS_DIR when set, else Quillaro in
// the desktop's documents folder. A user whose documents already sit in
// ~/Documents/Quillaro keeps that folder until the desktop's one exists, so
// one user's documents are never split over two roots.
export function documentsRoot(env = process.env, home = os.homedir()) {
  if (env.QUILLARO_DOCUMENTS_DIR) return path.resolve(env.QUILLARO_DOCUMENTS_DIR);
  const desktop = path.join(xdgDocumentsDir(env, home), 'Quillaro');
  const earlier = path.join(home, 'Documents', 'Quillaro');
  if (desktop !== earlier && !isDirectory(desktop) && isDirectory(earlier)) return earlier;
  return desktop;
}

function isDirectory(dir) {
  try {
    return fs.statSync(dir).isDirectory();
  } catch {
    return false;
  }
}

export function runStepMs(env = process.env) {
  const raw = env.QUILLARO_RUN_STEP_MS;
  if (raw === undefined || raw === '') return 250;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 ? Math.min(n, 60_000) : 250;
}
