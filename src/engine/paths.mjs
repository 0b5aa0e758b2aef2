// Where the engine keeps its configuration and files documents, and how fast
// the simulated fetch runs. All of it comes from the environment.
import os from 'node:os';
import path from 'node:path';

export const CONFIG_FILE = 'config.enc';

export function configDir(env = process.env) {
  if (env.QUILLARO_CONFIG_DIR) return path.resolve(env.QUILLARO_CONFIG_DIR);
  if (env.XDG_CONFIG_HOME) return path.resolve(env.XDG_CONFIG_HOME, 'quillaro');
  return path.join(os.homedir(), '.config', 'quillaro');
}

export function documentsRoot(env = process.env) {
  if (env.QUILLARO_DOCUMENTS_DIR) return path.resolve(env.QUILLARO_DOCUMENTS_DIR);
  return path.join(os.homedir(), 'Documents', 'Quillaro');
}

export function runStepMs(env = process.env) {
  const raw = env.QUILLARO_RUN_STEP_MS;
  if (raw === undefined || raw === '') return 250;
  const n = Number(raw);
  return Number.isFinite(n) && n >= 0 ? Math.min(n, 60_000) : 250;
}
