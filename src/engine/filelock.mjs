// Exclusive locks on a lock file that the kernel drops when their holder
// dies.
//
// Node has no flock() of its own, so util-linux flock(1) takes it for us:
// the lock file is opened here and handed to flock(1) as its descriptor 3;
// flock(1) takes an exclusive flock() on that open file description and
// exits. A flock() belongs to the open file description, not to a process,
// and that description is now held only here (Node opens every file
// close-on-exec, so no other child inherits it). The lock therefore lasts
// until this process closes the descriptor, or until the kernel closes it
// because this process died, kill -9 included. Nothing about the holder is
// written into the file, so no pid, age or staleness guess is needed, and it
// holds across PID namespaces, since flock() works on the file itself.
//
// The lock file stays in place for good: removing it would let two
// processes lock two different files under one name.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import fsp from 'node:fs/promises';

export class FileLockError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

// Exit status flock(1) is told to use for "still held by another after the
// wait"; its own error statuses are the sysexits codes 64–78.
const CONFLICT_STATUS = 100;
// flock(1) is killed this long after the wait should have ended: it ends by
// itself on time unless something underneath hangs.
const GRACE_MS = 10_000;

const FLOCK = ['/usr/bin/flock', '/bin/flock'].find((p) => fs.existsSync(p)) ?? 'flock';

function kindOf(stat) {
  if (stat.isDirectory()) return 'ein Ordner';
  if (stat.isSymbolicLink()) return 'ein symbolischer Link';
  if (stat.isFIFO()) return 'eine Pipe';
  if (stat.isSocket()) return 'ein Socket';
  return 'eine Gerätedatei';
}

function notAFile(lockPath, kind) {
  return new FileLockError(
    'LOCKPATH',
    `Die Sperrdatei ${lockPath} ist keine gewöhnliche Datei, sondern ${kind}. Bitte diesen Eintrag entfernen; danach kann wieder gespeichert werden.`,
  );
}

// Opens (creating when missing) the lock file. Something other than a
// regular file at its place is an error the user has to clear; it is never
// followed (a symlink could point anywhere) and never waited on (a FIFO).
async function openLockFile(lockPath) {
  try {
    const st = await fsp.lstat(lockPath);
    if (!st.isFile()) throw notAFile(lockPath, kindOf(st));
  } catch (err) {
    if (err.code !== 'ENOENT') throw err;
  }
  const { O_RDWR, O_CREAT, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
  let fh;
  try {
    fh = await fsp.open(lockPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0o600);
  } catch (err) {
    // Replaced between the look and the open.
    if (err.code === 'ELOOP') throw notAFile(lockPath, 'ein symbolischer Link');
    if (err.code === 'EISDIR') throw notAFile(lockPath, 'ein Ordner');
    if (err.code === 'ENXIO') throw notAFile(lockPath, 'ein Socket');
    throw err;
  }
  const st = await fh.stat().catch(() => null);
  if (st === null || !st.isFile()) {
    await fh.close();
    throw notAFile(lockPath, st === null ? 'unlesbar' : kindOf(st));
  }
  return fh;
}

// Runs flock(1) on the open file. Resolves 'locked' or 'busy'; rejects with
// the reason when the lock cannot be taken at all.
function flockOn(fh, waitMs) {
  const wait = waitMs > 0 ? ['-w', String(waitMs / 1000)] : ['-n'];
  return new Promise((resolve, reject) => {
    let child;
    try {
      child = spawn(FLOCK, ['-x', ...wait, '-E', String(CONFLICT_STATUS), '3'], {
        stdio: ['ignore', 'ignore', 'pipe', fh.fd],
      });
    } catch (err) {
      reject(err);
      return;
    }
    let stderr = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (d) => {
      if (stderr.length < 2000) stderr += d;
    });
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, waitMs + GRACE_MS);
    child.on('error', (err) => {
      clearTimeout(timer);
      reject(err);
    });
    child.on('close', (status) => {
      clearTimeout(timer);
      if (status === 0) resolve('locked');
      else if (status === CONFLICT_STATUS || timedOut) resolve('busy');
      else reject(new Error(stderr.trim() || `flock endete mit Status ${status}`));
    });
  });
}

// Runs `fn({ locked })` while holding an exclusive lock on `lockPath`.
//
// Another holder past `waitMs` is a FileLockError "BUSY". A lock path that
// is no regular file is a FileLockError "LOCKPATH" with a German text.
// Where no lock can be had for a plain reason (flock(1) missing, a file
// system without flock(), a lock file this user may not open), `fn` still
// runs, with `locked: false`, after `onUnlocked(reason)` was told why: the
// caller decides what it can safely do without the lock.
export async function withFileLock(lockPath, fn, { waitMs = 5000, onUnlocked } = {}) {
  let fh;
  try {
    fh = await openLockFile(lockPath);
  } catch (err) {
    if (err instanceof FileLockError) throw err;
    onUnlocked?.(err.message);
    return fn({ locked: false });
  }
  try {
    let state;
    try {
      state = await flockOn(fh, waitMs);
    } catch (err) {
      onUnlocked?.(err.message);
      return await fn({ locked: false });
    }
    if (state === 'busy') throw new FileLockError('BUSY', 'Die Sperre wird von einem anderen Prozess gehalten.');
    return await fn({ locked: true });
  } finally {
    // Closing the only descriptor of the description releases the lock.
    await fh.close().catch(() => {});
  }
}
