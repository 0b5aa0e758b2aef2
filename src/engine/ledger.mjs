// The run ledger: per-account bookkeeping of fetch runs (when an account ran
// last, what a provider needs to remember between runs), kept encrypted in
// its own file beside the configuration.
//
// Layout: magic "QLRL" | version u8 | nonce 12 B | AES-256-GCM ciphertext |
// GCM tag 16 B. The header is bound to the ciphertext as additional
// authenticated data; each write uses a fresh random nonce. The key is
// derived with HKDF-SHA256 from the unlocked configuration's key and salt,
// so only who can unlock the configuration can read the ledger, and the
// master password is never needed again.
//
// The ledger is a separate file so that its updates (made by runs, often
// while another window edits accounts) never collide with a configuration
// save. Every write is a read-modify-write of the whole file under the
// ledger's own file lock, so two engines updating the same or different
// accounts lose nothing; a run gathers its changes in memory and writes them
// once per account (runledger.mjs). The plaintext is
// {"version":1,"accounts":{id: entry}}.
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { FileLockError, openHeldLock, withFileLock } from './filelock.mjs';
import { leftoverPattern, removeLeftovers, tidyLeftovers, writeFileAtomic } from './atomicfile.mjs';

export const LEDGER_FILE = 'ledger.enc';
const LOCK_FILE = `.${LEDGER_FILE}.lock`;
const MAGIC = Buffer.from('QLRL', 'ascii');
const VERSION = 1;
const NONCE_LEN = 12;
const TAG_LEN = 16;
const HEADER_LEN = MAGIC.length + 1 + NONCE_LEN;
const HKDF_INFO = Buffer.from('quillaro ledger v1', 'utf8');
const LOCK_WAIT_MS = 5000;
// A ledger sealed for a new master password waits under this name, with the
// new configuration salt in hex after it, until the configuration under the
// new password is in place (see moveTo).
const NEXT_PREFIX = `${LEDGER_FILE}.next-`;
const NEXT = /^ledger\.enc\.next-([0-9a-f]{32})$/;
// The ledger's temporary files (written only under its lock).
const LEFTOVER = new RegExp(
  `${leftoverPattern(LEDGER_FILE).source}|^\\.ledger\\.enc\\.next-[0-9a-f]{32}\\.\\d+\\.[0-9a-f]+\\.tmp$`,
);
// Far above what bookkeeping of any number of accounts needs; a larger file
// is not read into memory but treated as damaged, and a change that would
// make it larger is refused (it could not be read back).
const MAX_FILE_BYTES = 64 * 1024 * 1024;

export const LEDGER_MESSAGES = {
  CLOSED: 'Das Abrufprotokoll ist geschlossen (Konfiguration gesperrt).',
  BUSY: 'Das Abrufprotokoll wird gerade in einem anderen Fenster gespeichert. Bitte noch einmal versuchen.',
  UNREADABLE:
    'Das Abrufprotokoll (ledger.enc) ist beschädigt oder gehört zu einer anderen Konfiguration; es wird beim nächsten Speichern neu angelegt.',
  BADENTRY: 'Ein Eintrag im Abrufprotokoll muss ein JSON-Objekt sein.',
  TOOBIG: 'Das Abrufprotokoll würde zu groß (über 64 MiB); die Änderung wurde nicht gespeichert.',
  REKEYED:
    'Das Master-Passwort wurde inzwischen in einem anderen Fenster geändert; das Abrufprotokoll bleibt unverändert. Bitte abmelden und neu entsperren.',
};

// Settles what a change of the master password that was cut short left
// behind: a waiting ledger whose configuration is in place (its salt is the
// one on disk) replaces the ledger; one whose configuration never got there
// is removed. Call only under the ledger's lock.
async function settleNext(configDir, saltOnDisk) {
  const names = await fsp.readdir(configDir).catch(() => []);
  const pending = names.filter((n) => NEXT.test(n));
  if (pending.length === 0) return;
  const current = (await saltOnDisk(configDir))?.toString('hex');
  for (const name of pending) {
    const full = path.join(configDir, name);
    if (NEXT.exec(name)[1] === current) await fsp.rename(full, path.join(configDir, LEDGER_FILE));
    else await fsp.rm(full, { force: true });
  }
}

function deriveKey(session) {
  return Buffer.from(crypto.hkdfSync('sha256', session.key, session.salt, HKDF_INFO, 32));
}

// Each entry's part of the plaintext (`"id":{…}` as UTF-8), made once per
// entry object: entries are replaced, never changed in place, so a write of
// many accounts encodes only those that changed since the last.
const entryParts = new WeakMap();
function entryPart(id, entry) {
  const known = entryParts.get(entry);
  if (known !== undefined && known.id === id) return known.part;
  const part = Buffer.from(`${JSON.stringify(id)}:${JSON.stringify(entry)}`, 'utf8');
  entryParts.set(entry, { id, part });
  return part;
}

const OPEN = Buffer.from(`{"version":${VERSION},"accounts":{`, 'utf8');
const COMMA = Buffer.from(',', 'utf8');
const CLOSE = Buffer.from('}}', 'utf8');

// The plaintext: what JSON.stringify({ version, accounts }) gives, as UTF-8.
function ledgerPlain(accounts) {
  const parts = [OPEN];
  for (const [id, entry] of accounts) {
    if (parts.length > 1) parts.push(COMMA);
    parts.push(entryPart(id, entry));
  }
  parts.push(CLOSE);
  return Buffer.concat(parts);
}

// The sealed file and its header (whose nonce tells this write's file from
// any other).
function seal(key, accounts) {
  const nonce = crypto.randomBytes(NONCE_LEN);
  const header = Buffer.concat([MAGIC, Buffer.from([VERSION]), nonce]);
  const cipher = crypto.createCipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_LEN });
  cipher.setAAD(header);
  const plain = ledgerPlain(accounts);
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  plain.fill(0);
  return { sealed: Buffer.concat([header, body, cipher.getAuthTag()]), header };
}

// The first bytes of the file (its header), or null.
async function headerOf(file) {
  let fh;
  try {
    fh = await fsp.open(file, 'r');
    const buf = Buffer.alloc(HEADER_LEN);
    const { bytesRead } = await fh.read(buf, 0, HEADER_LEN, 0);
    return bytesRead === HEADER_LEN ? buf : null;
  } catch {
    return null;
  } finally {
    await fh?.close().catch(() => {});
  }
}

const isEntry = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

// The accounts' entries as a Map, with the header of the file they came
// from (null for a missing file, which is an empty ledger); null when the
// file cannot be read as a ledger under `key`.
async function load(file, key) {
  let buf;
  try {
    const st = await fsp.lstat(file);
    if (!st.isFile() || st.size > MAX_FILE_BYTES) return null;
    buf = await fsp.readFile(file);
  } catch (err) {
    if (err.code === 'ENOENT') return { accounts: new Map(), header: null };
    throw err;
  }
  if (
    buf.length < HEADER_LEN + TAG_LEN ||
    !buf.subarray(0, MAGIC.length).equals(MAGIC) ||
    buf[MAGIC.length] !== VERSION
  ) {
    return null;
  }
  let plain;
  try {
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, buf.subarray(MAGIC.length + 1, HEADER_LEN), {
      authTagLength: TAG_LEN,
    });
    decipher.setAAD(buf.subarray(0, HEADER_LEN));
    decipher.setAuthTag(buf.subarray(buf.length - TAG_LEN));
    plain = Buffer.concat([decipher.update(buf.subarray(HEADER_LEN, buf.length - TAG_LEN)), decipher.final()]);
  } catch {
    return null;
  }
  try {
    const data = JSON.parse(plain.toString('utf8'));
    if (!isEntry(data) || !isEntry(data.accounts)) return null;
    const accounts = new Map(Object.entries(data.accounts).filter(([, v]) => isEntry(v)));
    return { accounts, header: Buffer.from(buf.subarray(0, HEADER_LEN)) };
  } catch {
    return null;
  } finally {
    plain.fill(0);
  }
}

// Replaced whole (atomicfile.mjs): a crash leaves the old or the new ledger,
// never a torn one. A failing folder flush after the rename is not an error
// here: the ledger is bookkeeping, rewritten at the next change.
async function store(dir, buf) {
  if (buf.length > MAX_FILE_BYTES) throw new Error(LEDGER_MESSAGES.TOOBIG);
  await writeFileAtomic(dir, LEDGER_FILE, buf);
}

// Makes a rename in `dir` durable; a failure only costs that guarantee.
async function flushFolder(dir) {
  try {
    const dh = await fsp.open(dir, 'r');
    try {
      await dh.sync();
    } finally {
      await dh.close();
    }
  } catch {
    // Reported nowhere: the rename itself has happened.
  }
}

const copy = (entry) => (entry === undefined ? undefined : JSON.parse(JSON.stringify(entry)));

// Runs `fn` on a copy of account `id`'s entry in `accounts` and puts what it
// returns in its place (undefined removes it); returns that.
function applyChange(accounts, id, fn) {
  const next = copy(fn(copy(accounts.get(id))));
  if (next === undefined) accounts.delete(id);
  else if (!isEntry(next)) throw new Error(LEDGER_MESSAGES.BADENTRY);
  else accounts.set(id, next);
  return next;
}

// Opens the ledger of the configuration in `configDir` that `session` (an
// unlocked configuration session) belongs to. The handle keeps its own
// derived key; `close()` zeroes it. `onWarning(text)` hears about a ledger
// that cannot be read (it then reads as empty) and about a lock that cannot
// be taken. With `holdLock` the handle takes its lock through one helper
// kept until `close()` (filelock.mjs, openHeldLock) rather than a process
// per write: for a run, which writes after every account. `saltOnDisk(dir)`
// tells the configuration salt on disk (a change of the master password).
/** @param {string} configDir @param {object} session @param {{ onWarning?: (text: string) => void, holdLock?: boolean, saltOnDisk?: (dir: string) => Promise<Buffer | null> }} [options] */
export async function openLedger(configDir, session, { onWarning, holdLock = false, saltOnDisk } = {}) {
  const file = path.join(configDir, LEDGER_FILE);
  const lockPath = path.join(configDir, LOCK_FILE);
  const held = holdLock ? openHeldLock(lockPath) : null;
  let key = deriveKey(session);
  // The configuration salt the key belongs to.
  let salt = Buffer.from(session.salt);
  let closed = false;
  let active = 0;
  let warnedUnreadable = false;

  // Leftovers of writers that died mid-write go now if the lock is free.
  await tidyLeftovers(configDir, LOCK_FILE, LEFTOVER);
  // Only when a change of the master password was cut short (rare).
  const names = saltOnDisk ? await fsp.readdir(configDir).catch(() => []) : [];
  if (names.some((n) => NEXT.test(n))) {
    await withFileLock(
      path.join(configDir, LOCK_FILE),
      ({ locked }) => (locked ? settleNext(configDir, saltOnDisk) : undefined),
      { waitMs: LOCK_WAIT_MS },
    ).catch((err) => onWarning?.(`Abrufprotokoll: ${err.message}`));
  }

  const zeroIfIdle = () => {
    if (closed && active === 0) {
      key.fill(0);
      held?.close();
    }
  };

  // Runs one operation; a close() meanwhile waits with zeroing the key
  // until the operation is done, so nothing is ever sealed with a zeroed key.
  const op = async (fn) => {
    if (closed) throw new Error(LEDGER_MESSAGES.CLOSED);
    active += 1;
    try {
      return await fn();
    } finally {
      active -= 1;
      zeroIfIdle();
    }
  };

  // What this handle last wrote or read: the file's header and its entries.
  // A file with the same header is that file still (each write has a fresh
  // random nonce), so a run writing after every account does not read and
  // decrypt again what it wrote itself; a write by anyone else is read.
  let known = null;
  // The last whole ledger listings read (see snapshot below), and what the
  // file was like then.
  let cached = null;

  // The entries, as a Map of their own (changing it changes nothing known);
  // null when the file cannot be read under this handle's key.
  const readKnown = async () => {
    if (known !== null) {
      const header = await headerOf(file);
      if (header !== null && header.equals(known.header)) return new Map(known.accounts);
      known = null;
    }
    const loaded = await load(file, key);
    if (loaded === null) return null;
    const { accounts, header } = loaded;
    if (header !== null) known = { header, accounts: new Map(accounts) };
    return accounts;
  };

  // The entries; a file that cannot be read counts as empty (said once).
  const read = async () => {
    const accounts = await readKnown();
    if (accounts !== null) return accounts;
    if (!warnedUnreadable) onWarning?.(LEDGER_MESSAGES.UNREADABLE);
    warnedUnreadable = true;
    return new Map();
  };

  const write = async (sealKey, accounts) => {
    const { sealed, header } = seal(sealKey, accounts);
    known = null;
    await store(configDir, sealed);
    known = { header, accounts: new Map(accounts) };
  };

  // Runs `fn` under the ledger's lock.
  const locked = async (fn) => {
    const options = {
      waitMs: LOCK_WAIT_MS,
      onUnlocked: (reason) =>
        onWarning?.(`Das Abrufprotokoll konnte nicht gesperrt werden (${reason}); es wird ohne Sperre gespeichert.`),
    };
    try {
      return await (held ? held.run(fn, options) : withFileLock(lockPath, fn, options));
    } catch (err) {
      if (err instanceof FileLockError)
        throw new Error(err.code === 'BUSY' ? LEDGER_MESSAGES.BUSY : err.message, { cause: err });
      throw err;
    }
  };

  // A ledger this handle cannot read may be one sealed since for a new
  // master password (the configuration's salt has changed): it is not
  // overwritten with what this handle knows.
  const readForChange = async () => {
    const accounts = await readKnown();
    if (accounts !== null) return accounts;
    const onDisk = await saltOnDisk?.(configDir);
    if (onDisk && !onDisk.equals(salt)) throw new Error(LEDGER_MESSAGES.REKEYED);
    return read();
  };

  // Read-modify-write of the whole file under the lock.
  const modify = (change) =>
    op(() =>
      locked(async (lock) => {
        const accounts = await readForChange();
        const result = change(accounts);
        cached = null;
        await write(key, accounts);
        warnedUnreadable = false;
        if (lock.locked) await removeLeftovers(configDir, LEFTOVER);
        return result;
      }),
    );

  return {
    get: (id) => op(async () => copy((await read()).get(id))),
    all: () => op(async () => JSON.parse(ledgerPlain(await read()).toString('utf8')).accounts),
    // The whole ledger for reading only (callers must not change it): read
    // again only when the file has changed since (another engine's write
    // replaces it, with a new inode, size or time), so listing documents
    // does not decrypt and parse it on every call.
    snapshot: () =>
      op(async () => {
        let st;
        try {
          st = await fsp.stat(file, { bigint: true });
        } catch (err) {
          if (err.code !== 'ENOENT') throw err;
        }
        const stamp = st === undefined ? 'none' : `${st.dev}:${st.ino}:${st.size}:${st.mtimeNs}:${st.ctimeNs}`;
        if (cached?.stamp === stamp) return cached.accounts;
        const accounts = Object.fromEntries((await read()).entries());
        cached = { stamp, accounts };
        return accounts;
      }),
    update: async (id, fn) => {
      // The callback runs on a copy; a throw leaves the file untouched.
      return modify((accounts) => {
        const next = applyChange(accounts, id, fn);
        return copy(next);
      });
    },
    // Several changes [id, fn] in one write, in their order; resolves the
    // entries they left, by id. Each change is taken or refused on its own:
    // one that throws (or returns no object) leaves its entry as the changes
    // before it left it, and its error is in `refused`.
    updateMany: (changes) =>
      modify((accounts) => {
        const refused = [];
        for (const [id, fn] of changes) {
          try {
            applyChange(accounts, id, fn);
          } catch (err) {
            refused.push(err);
          }
        }
        const entries = new Map(changes.map(([id]) => [id, copy(accounts.get(id))]));
        return { entries, refused };
      }),
    rename: (oldId, newId) =>
      modify((accounts) => {
        if (oldId === newId || !accounts.has(oldId)) return;
        accounts.set(newId, accounts.get(oldId));
        accounts.delete(oldId);
      }),
    remove: (id) =>
      modify((accounts) => {
        accounts.delete(id);
      }),
    // Moves the ledger to the key of `next` (the configuration was written
    // with a new key); later calls use that key, and so do the `others`
    // handles of the same ledger (a run's), taken along under the same lock.
    rekey: (next, others = []) =>
      op(() =>
        locked(async (lock) => {
          const accounts = await read();
          const newKey = deriveKey(next);
          try {
            await write(newKey, accounts);
          } catch (err) {
            newKey.fill(0);
            throw err;
          }
          for (const other of others) other.adopt(next);
          key.fill(0);
          key = newKey;
          salt = Buffer.from(next.salt);
          cached = null;
          if (lock.locked) await removeLeftovers(configDir, LEFTOVER);
        }),
      ),
    // Moves the ledger to the key of `next` (a new master password) together
    // with the configuration: under the ledger's lock the ledger sealed with
    // the new key is written beside the current one, then `commit()` puts the
    // configuration under the new password in place, and only then does the
    // new ledger replace the old one. A kill in between leaves a waiting
    // ledger that the next opening settles (settleNext), so the pair always
    // opens with one password, the old or the new. `onStep(name)` hears each
    // step ("ledger-written", "committed").
    moveTo: (next, commit, onStep) =>
      op(() =>
        locked(async (lock) => {
          const accounts = await readForChange();
          const newKey = deriveKey(next);
          const name = `${NEXT_PREFIX}${next.salt.toString('hex')}`;
          try {
            const { sealed } = seal(newKey, accounts);
            if (sealed.length > MAX_FILE_BYTES) throw new Error(LEDGER_MESSAGES.TOOBIG);
            await writeFileAtomic(configDir, name, sealed);
            onStep?.('ledger-written');
            await commit();
          } catch (err) {
            newKey.fill(0);
            await fsp.rm(path.join(configDir, name), { force: true });
            throw err;
          }
          onStep?.('committed');
          key.fill(0);
          key = newKey;
          salt = Buffer.from(next.salt);
          cached = null;
          known = null;
          await fsp.rename(path.join(configDir, name), file);
          await flushFolder(configDir);
          if (lock.locked) await removeLeftovers(configDir, LEFTOVER);
        }),
      ),
    // Takes the key of `next` for later calls, without writing: another
    // handle re-keyed the file (see rekey). The old key is zeroed once no
    // call of this handle uses it.
    adopt: (next) => {
      const old = key;
      key = deriveKey(next);
      salt = Buffer.from(next.salt);
      known = null;
      if (active === 0) old.fill(0);
    },
    close: () => {
      closed = true;
      cached = null;
      zeroIfIdle();
    },
  };
}
