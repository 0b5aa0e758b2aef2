// Files replaced whole, never torn, and the temporary files that doing so
// leaves behind when a writer dies mid-write.
//
// Both the configuration and the run ledger are written this way, each under
// its own file lock (filelock.mjs): every writer writes its temporary file
// while holding that lock, so whoever holds it may remove any temporary file
// of the same target as a dead writer's leftover.
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { withFileLock } from './filelock.mjs';

// `.{name}.{pid}.{random}.tmp`: hidden, unique per writer, and recognisable
// by leftoverPattern().
function temporaryPath(dir, name) {
  return path.join(dir, `.${name}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.tmp`);
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The names temporaryPath() gives for `name`.
/** @param {string} name */
export function leftoverPattern(name) {
  return new RegExp(`^\\.${escapeRegExp(name)}\\.\\d+\\.[0-9a-f]+\\.tmp$`);
}

// Writes `buf` to a temporary file beside `dir/name` (mode 0600), flushes it
// and renames it over the target, then flushes the folder: a crash leaves
// either the old or the new file. With `exclusive` the file is linked into
// place instead, which fails (EEXIST) rather than replace a file that exists.
// Once the file is in place the write has happened, so a failing folder flush
// does not throw: it is returned (null when the flush succeeded) for the
// caller to report as it sees fit.
/**
 * @param {string} dir @param {string} name @param {Buffer} buf
 * @param {{ exclusive?: boolean }} [options]
 * @returns {Promise<Error | null>}
 */
export async function writeFileAtomic(dir, name, buf, { exclusive = false } = {}) {
  const target = path.join(dir, name);
  const tmp = temporaryPath(dir, name);
  try {
    const fh = await fsp.open(tmp, 'wx', 0o600);
    try {
      await fh.writeFile(buf);
      await fh.sync();
    } finally {
      await fh.close();
    }
    if (exclusive) {
      await fsp.link(tmp, target);
      // The file is in place; a temporary name left over is harmless.
      await fsp.rm(tmp, { force: true }).catch(() => {});
    } else {
      await fsp.rename(tmp, target);
    }
  } catch (err) {
    await fsp.rm(tmp, { force: true }).catch(() => {});
    throw err;
  }
  try {
    const dh = await fsp.open(dir, 'r');
    try {
      await dh.sync();
    } finally {
      await dh.close();
    }
    return null;
  } catch (err) {
    return /** @type {Error} */ (err);
  }
}

// Removes the files in `dir` whose names match `pattern`: temporary files of
// writers that died mid-write, which may hold older states (credentials the
// user removed). Call only while holding the lock the writers write under.
/** @param {string} dir @param {RegExp} pattern */
export async function removeLeftovers(dir, pattern) {
  let names;
  try {
    names = await fsp.readdir(dir);
  } catch {
    return;
  }
  for (const name of names) {
    if (pattern.test(name)) await fsp.rm(path.join(dir, name), { force: true }).catch(() => {});
  }
}

// Clears leftovers (if there are any) when the lock file `lockName` in `dir`
// is free at once; a write under way, or a lock that cannot be had, leaves
// them to the next write.
/** @param {string} dir @param {string} lockName @param {RegExp} pattern */
export async function tidyLeftovers(dir, lockName, pattern) {
  const names = await fsp.readdir(dir).catch(() => []);
  if (!names.some((n) => pattern.test(n))) return;
  await withFileLock(path.join(dir, lockName), ({ locked }) => (locked ? removeLeftovers(dir, pattern) : undefined), {
    waitMs: 0,
  }).catch(() => {});
}
