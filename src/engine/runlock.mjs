// One run at a time per configuration: a window's run and a run without the
// window (`run`, the schedule) take the same lock file beside the
// configuration. It is an flock() (filelock.mjs), so the kernel releases it
// when its holder ends, however it ends.
import path from 'node:path';
import { RUN_BUSY, RpcError } from './errors.mjs';
import { FileLockError, withFileLock } from './filelock.mjs';

const LOCK_FILE = '.run.lock';

// Runs `fn` while holding the run lock; another run under way is an RpcError
// "Es läuft bereits ein Abruf." at once, without waiting. Where no lock can
// be had for a plain reason (no flock(1)), the run goes ahead after
// `onWarning` was told why.
/** @param {string} configDir @param {() => Promise<any>} fn @param {{ onWarning?: (text: string) => void }} [options] */
export async function withRunLock(configDir, fn, { onWarning } = {}) {
  try {
    return await withFileLock(path.join(configDir, LOCK_FILE), () => fn(), {
      waitMs: 0,
      onUnlocked: (reason) => onWarning?.(`Der Abruf konnte nicht gesperrt werden (${reason}); er läuft ohne Sperre.`),
    });
  } catch (err) {
    if (err instanceof FileLockError) throw new RpcError(err.code === 'BUSY' ? RUN_BUSY : err.message);
    throw err;
  }
}
