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
//
// A handle that locks often (a run writing the ledger after every account)
// keeps one helper process instead of spawning flock(1) each time
// (openHeldLock): a small Perl loop (perl-base is part of every Debian
// system) that was handed the open lock file as its descriptor 3 and takes
// and drops flock() on it when asked over its standard input. Only the
// helper keeps that descriptor, so the lock still dies with its holder: the
// helper ends when its parent's end of the pipe closes (the parent exited or
// was killed), and a helper killed in turn closes it with itself.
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
/** @param {string} lockPath @param {(held: { locked: boolean }) => any} fn @param {{ waitMs?: number, onUnlocked?: (reason: string) => void }} [options] */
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

const PERL = ['/usr/bin/perl', '/bin/perl'].find((p) => fs.existsSync(p));

// The helper: "x<seconds>" takes the lock, blocking (a bound of its own ends
// it should its parent never come back: the wait plus the grace), and
// answers "locked"; "u" drops it and answers "unlocked". Anything else it
// cannot do is answered "error <text>". End of input ends it.
const HELPER = `
use strict; use Fcntl qw(:flock);
open(my $lock, '+<&=', 3) or do { print "error $!\\n"; exit 1 };
$| = 1;
while (defined(my $cmd = <STDIN>)) {
  if ($cmd =~ /^x(\\d+)$/) {
    local $SIG{ALRM} = sub { exit 2 };
    alarm($1);
    my $ok = flock($lock, LOCK_EX);
    alarm(0);
    print $ok ? "locked\\n" : "error $!\\n";
  } elsif ($cmd eq "u\\n") {
    flock($lock, LOCK_UN);
    print "unlocked\\n";
  } else {
    print "error unknown\\n";
  }
}
`;

// One helper on the open lock file `fh` (which the caller may close once
// it started: the helper has its own copy). `request(cmd, ms)` resolves the
// answer line, 'gone' when the helper ended, or 'timeout' when it did not
// answer within `ms` (then it is killed).
function startHelper(fh) {
  const child = spawn(PERL, ['-e', HELPER], { stdio: ['pipe', 'pipe', 'ignore', fh.fd] });
  let gone = false;
  let buffered = '';
  let waiting = null;
  const settle = (answer) => {
    const w = waiting;
    waiting = null;
    w?.(answer);
  };
  const end = () => {
    gone = true;
    settle('gone');
  };
  child.on('error', end);
  child.on('exit', end);
  child.stdin.on('error', () => {});
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (d) => {
    buffered += d;
    const nl = buffered.indexOf('\n');
    if (nl < 0) return;
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    settle(line);
  });
  // The helper must not keep the engine alive by itself.
  child.unref();
  for (const s of [child.stdin, child.stdout]) /** @type {any} */ (s)._handle?.unref?.();
  return {
    get gone() {
      return gone;
    },
    request(cmd, ms) {
      if (gone) return Promise.resolve('gone');
      return new Promise((resolve) => {
        const timer = setTimeout(() => {
          settle('timeout');
          child.kill('SIGKILL');
          gone = true;
        }, ms);
        waiting = (answer) => {
          clearTimeout(timer);
          resolve(answer);
        };
        child.stdin.write(`${cmd}\n`);
      });
    },
    kill() {
      if (!gone) child.kill('SIGKILL');
      gone = true;
    },
  };
}

const sameFile = (a, b) => a.dev === b.dev && a.ino === b.ino;

// A lock on `lockPath` for a handle that takes it many times: `run(fn,
// options)` behaves as withFileLock(lockPath, fn, options) does, through one
// helper kept for the handle's life (see the head of this file) instead of a
// flock(1) per call. Calls run one after another. Without Perl, or when the
// helper fails, each call falls back to withFileLock. A helper that waited
// past `waitMs` is killed (that drops what it might just have taken) and
// the call is BUSY; the next call starts a new one. `close()` ends the
// helper, which drops the lock.
/** @param {string} lockPath */
export function openHeldLock(lockPath) {
  let helper = null;
  let file = null; // dev and inode of the file the helper holds
  let closed = false;
  let chain = Promise.resolve();

  const drop = () => {
    helper?.kill();
    helper = null;
    file = null;
  };

  // A running helper on the file now at `lockPath`, or null when none can
  // be had (the caller falls back). A lock path that is no file throws.
  const ensure = async () => {
    if (helper !== null && !helper.gone) return helper;
    drop();
    if (PERL === undefined) return null;
    const fh = await openLockFile(lockPath);
    try {
      const st = await fh.stat();
      helper = startHelper(fh);
      file = st;
    } catch {
      return null;
    } finally {
      await fh.close().catch(() => {});
    }
    return helper;
  };

  /** @param {(held: { locked: boolean }) => any} fn @param {{ waitMs?: number, onUnlocked?: (reason: string) => void }} [options] */
  const once = async (fn, { waitMs = 5000, onUnlocked } = {}) => {
    if (closed) throw new Error('lock closed');
    let h;
    try {
      h = await ensure();
    } catch (err) {
      if (err instanceof FileLockError) throw err;
      h = null;
    }
    if (h === null) return withFileLock(lockPath, fn, { waitMs, onUnlocked });
    const answer = await h.request(`x${Math.ceil(waitMs / 1000) + GRACE_MS / 1000}`, waitMs);
    if (answer === 'timeout') {
      // Another holder past the wait: the helper is killed, so the kernel
      // drops whatever it might just have taken.
      drop();
      throw new FileLockError('BUSY', 'Die Sperre wird von einem anderen Prozess gehalten.');
    }
    if (answer !== 'locked') {
      drop();
      return withFileLock(lockPath, fn, { waitMs, onUnlocked });
    }
    try {
      // The file was replaced since the helper opened it: its lock guards
      // nothing, so the next try opens the new one.
      const now = await fsp.lstat(lockPath).catch(() => null);
      if (now === null || !sameFile(now, file)) {
        drop();
        return await withFileLock(lockPath, fn, { waitMs, onUnlocked });
      }
      return await fn({ locked: true });
    } finally {
      if ((await h.request('u', GRACE_MS)) !== 'unlocked') drop();
    }
  };

  return {
    /** @param {(held: { locked: boolean }) => any} fn @param {{ waitMs?: number, onUnlocked?: (reason: string) => void }} [options] */
    run(fn, options) {
      const result = chain.then(() => once(fn, options));
      chain = result.catch(() => {});
      return result;
    },
    close() {
      closed = true;
      drop();
    },
  };
}
