// The engine's one way of writing a file: under a hidden temporary name of
// its own, synced, renamed over the target and the folder synced, so a crash
// leaves either the old or the new file and never a torn one. Whole buffers
// (configuration, ledger, month files) and downloads written as they arrive
// both go through it. Also here: the temporary files a writer that died
// mid-write leaves behind, and how they are recognised and removed.
//
// The configuration and the run ledger are written under their own file lock
// (filelock.mjs): whoever holds it may remove any temporary file of the same
// target as a dead writer's leftover. Documents have no such lock; their
// leftovers are told apart by the writer's process id (removeStaleTemporaries).
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { withFileLock } from './filelock.mjs';

// `.{name}.{pid}.{random}.{suffix}`: hidden, unique per writer (two engines
// writing the same target never share it), and recognisable by
// leftoverPattern() and parseTemporary(). `suffix` is "tmp" for the
// engine's own files and "part" for documents.
function temporaryName(name, suffix) {
  return `.${name}.${process.pid}.${crypto.randomBytes(6).toString('hex')}.${suffix}`;
}

const escapeRegExp = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');

// The names temporaryName() gives for `name`.
/** @param {string} name @param {string} [suffix] */
export function leftoverPattern(name, suffix = 'tmp') {
  return new RegExp(`^\\.${escapeRegExp(name)}\\.\\d+\\.[0-9a-f]+\\.${escapeRegExp(suffix)}$`);
}

// The target and the writer's process id of a temporary name with `suffix`;
// a name of the older form `.{name}.{suffix}` has no pid. Undefined for any
// other name.
/** @param {string} entry @param {string} suffix @returns {{ name: string, pid?: number } | undefined} */
export function parseTemporary(entry, suffix) {
  const m = new RegExp(`^\\.(.+?)(?:\\.(\\d+)\\.[0-9a-f]+)?\\.${escapeRegExp(suffix)}$`).exec(entry);
  if (m === null) return undefined;
  return m[2] === undefined ? { name: m[1] } : { name: m[1], pid: Number(m[2]) };
}

async function syncFolderNow(dir) {
  const dh = await fsp.open(dir, 'r');
  try {
    await dh.sync();
  } finally {
    await dh.close();
  }
}

// Folder syncs under way or waiting, by folder.
const folderSyncs = new Map();

// Syncs folder `dir` so that every rename into it made before the call is on
// disk. Writers committing at the same time share syncs: a call while one
// is under way waits for the next, which starts when that one ends and
// serves every call made meanwhile (a sync covers every rename done before
// it started, not those made while it runs).
function syncFolder(dir) {
  let state = folderSyncs.get(dir);
  if (state === undefined) {
    state = { running: null, waiting: null };
    folderSyncs.set(dir, state);
  }
  const s = state;
  const start = () => {
    const run = syncFolderNow(dir).finally(() => {
      if (s.running !== run) return;
      s.running = null;
      if (s.waiting === null) folderSyncs.delete(dir);
    });
    s.running = run;
    return run;
  };
  if (s.waiting !== null) return s.waiting;
  if (s.running === null) return start();
  s.waiting = s.running
    .catch(() => {})
    .then(() => {
      s.waiting = null;
      return start();
    });
  return s.waiting;
}

/**
 * @typedef {object} AtomicWriter
 * @property {string} path the temporary file's full path
 * @property {(chunk: Buffer | Uint8Array) => Promise<void>} write appends a chunk
 * @property {(as?: string) => Promise<Error | null>} commit syncs, puts the file in place (under `as` when given), syncs the folder
 * @property {() => Promise<void>} abort closes and removes the temporary file
 */

// Opens a temporary file (mode 0600) beside `dir/name` for a write in
// chunks. `commit()` syncs it and renames it over the target (with
// `exclusive` links it into place instead, which fails with EEXIST rather
// than replace a file that exists, and keeps the temporary file for a
// commit under another name), then syncs the folder. `commit(as)` puts it
// in place as `as` instead of `name` (a name picked once the content is
// known; the temporary name keeps `name`). Once the file is
// in place the write has happened, so a failing folder sync does not throw:
// commit resolves it (null when the sync succeeded) for the caller to report
// as it sees fit. `abort()` removes the temporary file; a failed write or
// commit aborts by itself. Nothing is ever left under the target's name half
// written.
/**
 * @param {string} dir @param {string} name
 * @param {{ exclusive?: boolean, suffix?: string }} [options]
 * @returns {Promise<AtomicWriter>}
 */
export async function openAtomic(dir, name, { exclusive = false, suffix = 'tmp' } = {}) {
  const temp = path.join(dir, temporaryName(name, suffix));
  let fh = await fsp.open(temp, 'wx', 0o600);
  let finished = false;

  const abort = async () => {
    if (finished) return;
    finished = true;
    await fh?.close().catch(() => {});
    fh = undefined;
    await fsp.rm(temp, { force: true }).catch(() => {});
  };
  const failing = async (step) => {
    try {
      return await step();
    } catch (err) {
      // A name taken leaves the file for another one.
      if (!(exclusive && err?.code === 'EEXIST')) await abort();
      throw err;
    }
  };

  return {
    path: temp,
    write: (chunk) =>
      failing(async () => {
        if (finished) throw new Error('write after the end');
        for (let done = 0; done < chunk.length;) done += (await fh.write(chunk, done)).bytesWritten;
      }),
    commit: async (as = name) => {
      await failing(async () => {
        if (finished) throw new Error('commit after the end');
        if (fh !== undefined) {
          await fh.sync();
          await fh.close();
          fh = undefined;
        }
        const target = path.join(dir, as);
        if (exclusive) {
          await fsp.link(temp, target);
          // The file is in place; a temporary name left over is harmless.
          await fsp.rm(temp, { force: true }).catch(() => {});
        } else {
          await fsp.rename(temp, target);
        }
        finished = true;
      });
      try {
        await syncFolder(dir);
        return null;
      } catch (err) {
        return /** @type {Error} */ (err);
      }
    },
    abort,
  };
}

// Writes `buf` whole through openAtomic(); resolves what its commit does.
/**
 * @param {string} dir @param {string} name @param {Buffer | Uint8Array} buf
 * @param {{ exclusive?: boolean, suffix?: string }} [options]
 * @returns {Promise<Error | null>}
 */
export async function writeFileAtomic(dir, name, buf, options = {}) {
  const writer = await openAtomic(dir, name, options);
  await writer.write(buf);
  try {
    return await writer.commit();
  } catch (err) {
    // An exclusive write over a file that exists leaves nothing either.
    await writer.abort();
    throw err;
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

// A temporary file nobody has written to for this long is a leftover even if
// a process of its writer's id runs (the id may have been given anew).
const STALE_AFTER_MS = 60 * 60_000;

function processRuns(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch (err) {
    return err.code === 'EPERM';
  }
}

// Removes the temporary files with `suffix` in `dir` whose target `isOurs`
// accepts and whose writer is gone: no process of its id runs, the name is
// of the older form without one, or it has not been written to for an hour.
// A live writer's file, another engine's download under way, stays. Without
// a lock this is the only way to tell the two apart.
/** @param {string} dir @param {string} suffix @param {(name: string) => boolean} isOurs */
export async function removeStaleTemporaries(dir, suffix, isOurs) {
  for (const entry of await fsp.readdir(dir)) {
    const temp = parseTemporary(entry, suffix);
    if (temp === undefined || !isOurs(temp.name)) continue;
    const full = path.join(dir, entry);
    if (temp.pid !== undefined && processRuns(temp.pid)) {
      const stat = await fsp.stat(full).catch(() => undefined);
      if (stat === undefined || Date.now() - stat.mtimeMs < STALE_AFTER_MS) continue;
    }
    await fsp.rm(full, { force: true });
  }
}
