// The encrypted configuration file.
//
// Layout (all integers big-endian):
//   magic "QLRC" | version u8 | salt 16 B | scrypt N u32 | r u32 | p u32 | nonce 12 B
//   | AES-256-GCM ciphertext | GCM tag 16 B
// Everything before the ciphertext is the header; it is bound to the
// ciphertext as additional authenticated data, so a tampered header fails
// like a wrong password. The key is derived from the master password with
// scrypt over the salt. Each write uses a fresh random nonce.
//
// Several engines may have the same file open (two windows). A save
// therefore replaces the file only if it still holds exactly the bytes this
// engine last read or wrote; otherwise it fails and leaves the file alone.
// The comparison and the rename happen under an exclusive lock on a lock
// file beside the configuration, so two engines saving at the same instant
// cannot both pass the comparison. (Comparing alone would leave a gap
// between the check and the rename.)
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { leftoverPattern, removeLeftovers, tidyLeftovers, writeFileAtomic } from './atomicfile.mjs';
import { FileLockError, withFileLock } from './filelock.mjs';
import { CONFIG_FILE } from './paths.mjs';

const MAGIC = Buffer.from('QLRC', 'ascii');
const VERSION = 1;
const SALT_LEN = 16;
const NONCE_LEN = 12;
const TAG_LEN = 16;
const HEADER_LEN = MAGIC.length + 1 + SALT_LEN + 12 + NONCE_LEN;
const DEFAULT_PARAMS = Object.freeze({ N: 2 ** 17, r: 8, p: 1 });
// scrypt needs about 128·N·r·p bytes; a header asking for more is refused
// before any work is done.
const MAX_SCRYPT_BYTES = 256 * 1024 * 1024;
// Far above any real configuration (a thousand accounts take well under a
// MiB); a larger file is refused as damaged without being read, and a save
// that would exceed it is refused.
export const MAX_CONFIG_BYTES = 16 * 1024 * 1024;
const LOCK_FILE = `.${CONFIG_FILE}.lock`;
// How long a save waits for another engine's save to finish.
const LOCK_WAIT_MS = 5000;

export class ConfigError extends Error {
  constructor(code, message) {
    super(message);
    this.code = code;
  }
}

export const MESSAGES = {
  NOCONFIG: 'Keine Konfiguration vorhanden. Zuerst `node src/cli.mjs init` ausführen.',
  BADPASS: 'Falsches Master-Passwort.',
  CORRUPT: 'Die Konfigurationsdatei ist beschädigt oder hat ein unbekanntes Format.',
  EXISTS: 'Es gibt bereits eine Konfiguration.',
  CHANGED:
    'Die Konfiguration wurde inzwischen in einem anderen Fenster geändert. Die Änderung wurde nicht gespeichert. Bitte abmelden und neu entsperren.',
  BUSY: 'Die Konfiguration wird gerade in einem anderen Fenster gespeichert. Bitte noch einmal versuchen.',
  TOOBIG: 'Die Konfiguration würde zu groß (über 16 MiB) und wurde nicht gespeichert.',
};

export function configPath(dir) {
  return path.join(dir, CONFIG_FILE);
}

// Whether anything is at the configuration's place. Something that is no
// readable file (a dangling link, a folder, a pipe) counts too: creating a
// configuration would refuse to replace it, and unlocking says what it is.
export function configExists(dir) {
  try {
    fs.lstatSync(configPath(dir));
    return true;
  } catch {
    return false;
  }
}

function kindOf(st) {
  if (st.isDirectory()) return 'ein Ordner';
  if (st.isFIFO()) return 'eine Pipe';
  if (st.isSocket()) return 'ein Socket';
  return 'eine Gerätedatei';
}

// Opens the configuration file for reading: never waits on a pipe and
// refuses anything but a regular file (a link to one is fine) with a text
// saying what is there instead. Returns { fh, size }.
async function openConfigFile(file) {
  let fh;
  try {
    fh = await fsp.open(file, fs.constants.O_RDONLY | fs.constants.O_NONBLOCK);
  } catch (err) {
    if (err.code === 'ENOENT') {
      const target = await fsp.readlink(file).catch(() => null);
      if (target !== null) {
        throw new ConfigError(
          'NOTFILE',
          `Die Konfigurationsdatei ${file} ist ein symbolischer Link auf ${target}, das es nicht gibt. Bitte den Link entfernen oder sein Ziel wiederherstellen.`,
        );
      }
      throw new ConfigError('NOCONFIG', MESSAGES.NOCONFIG);
    }
    if (err.code === 'EISDIR' || err.code === 'ENXIO') {
      throw new ConfigError(
        'NOTFILE',
        `Die Konfigurationsdatei ${file} ist keine gewöhnliche Datei, sondern ${err.code === 'EISDIR' ? 'ein Ordner' : 'ein Socket'}. Bitte diesen Eintrag entfernen oder durch die richtige Datei ersetzen.`,
      );
    }
    throw err;
  }
  const st = await fh.stat();
  if (!st.isFile()) {
    await fh.close();
    throw new ConfigError(
      'NOTFILE',
      `Die Konfigurationsdatei ${file} ist keine gewöhnliche Datei, sondern ${kindOf(st)}. Bitte diesen Eintrag entfernen oder durch die richtige Datei ersetzen.`,
    );
  }
  return { fh, size: st.size };
}

// Reads `length` bytes from `position` on; fewer only at the file's end.
async function readAt(fh, length, position) {
  const buf = Buffer.alloc(length);
  let got = 0;
  while (got < length) {
    const { bytesRead } = await fh.read(buf, got, length - got, position + got);
    if (bytesRead === 0) break;
    got += bytesRead;
  }
  return buf.subarray(0, got);
}

// The whole configuration file, read header first: a file too large, too
// short or with a header that is not ours is refused as damaged before its
// body is read.
async function readConfigFile(file) {
  const { fh, size } = await openConfigFile(file);
  try {
    if (size > MAX_CONFIG_BYTES || size < HEADER_LEN + TAG_LEN) throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
    const header = await readAt(fh, HEADER_LEN, 0);
    decodeHeader(Buffer.concat([header, Buffer.alloc(TAG_LEN)]));
    // One byte more than announced tells a file that grew meanwhile.
    const rest = await readAt(fh, size - HEADER_LEN + 1, HEADER_LEN);
    if (rest.length !== size - HEADER_LEN) throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
    return Buffer.concat([header, rest]);
  } finally {
    await fh.close();
  }
}

// Refuse parameters a crafted file could use to make unlocking hang or
// exhaust memory.
// scrypt itself needs N to be a power of two below 2^(16·r).
function paramsAcceptable({ N, r, p }) {
  const powerOfTwo = N >= 2 && (N & (N - 1)) === 0;
  return (
    powerOfTwo && r >= 1 && r <= 32 && p >= 1 && p <= 16 && N < 2 ** (16 * r) && 128 * N * r * p <= MAX_SCRYPT_BYTES
  );
}

// Files written with a lower cost than today's move to it at their next save.
function belowDefaultCost({ N, r, p }) {
  return N * r * p < DEFAULT_PARAMS.N * DEFAULT_PARAMS.r * DEFAULT_PARAMS.p;
}

const digest = (buf) => crypto.createHash('sha256').update(buf).digest('hex');

// The password goes to scrypt as a buffer of our own that is zeroed after
// use (a JS string cannot be wiped; it is only ever dropped).
function deriveKey(password, salt, { N, r, p }) {
  const maxmem = 256 * N * r * p + 32 * 1024 * 1024;
  const secret = Buffer.from(password.normalize('NFC'), 'utf8');
  return new Promise((resolve, reject) => {
    try {
      crypto.scrypt(secret, salt, 32, { N, r, p, maxmem }, (err, key) => {
        secret.fill(0);
        if (err) reject(err);
        else resolve(key);
      });
    } catch (err) {
      // Parameters scrypt refuses at once.
      secret.fill(0);
      reject(err);
    }
  });
}

function encodeHeader(salt, params, nonce) {
  const h = Buffer.alloc(HEADER_LEN);
  let o = 0;
  MAGIC.copy(h, o);
  o += MAGIC.length;
  h.writeUInt8(VERSION, o);
  o += 1;
  salt.copy(h, o);
  o += SALT_LEN;
  h.writeUInt32BE(params.N, o);
  o += 4;
  h.writeUInt32BE(params.r, o);
  o += 4;
  h.writeUInt32BE(params.p, o);
  o += 4;
  nonce.copy(h, o);
  return h;
}

function decodeHeader(buf) {
  if (buf.length < HEADER_LEN + TAG_LEN || !buf.subarray(0, MAGIC.length).equals(MAGIC)) {
    throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
  }
  let o = MAGIC.length;
  const version = buf.readUInt8(o);
  o += 1;
  if (version !== VERSION) throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
  const salt = Buffer.from(buf.subarray(o, o + SALT_LEN));
  o += SALT_LEN;
  const params = { N: buf.readUInt32BE(o), r: buf.readUInt32BE(o + 4), p: buf.readUInt32BE(o + 8) };
  o += 12;
  const nonce = buf.subarray(o, o + NONCE_LEN);
  if (!paramsAcceptable(params)) throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
  return { salt, params, nonce };
}

function seal(session, data) {
  const nonce = crypto.randomBytes(NONCE_LEN);
  const header = encodeHeader(session.salt, session.params, nonce);
  const cipher = crypto.createCipheriv('aes-256-gcm', session.key, nonce, { authTagLength: TAG_LEN });
  cipher.setAAD(header);
  // A buffer of our own, zeroed once encrypted.
  const plain = Buffer.from(JSON.stringify(data), 'utf8');
  const body = Buffer.concat([cipher.update(plain), cipher.final()]);
  plain.fill(0);
  return Buffer.concat([header, body, cipher.getAuthTag()]);
}

// Replaces the configuration whole (atomicfile.mjs); with `exclusive` it
// refuses to replace a file that exists. Once the file is in place the save
// has happened, so a failing folder flush is only a warning, not a failed save.
/** @param {string} dir @param {Buffer} buf @param {{ exclusive?: boolean, onWarning?: (text: string) => void }} [options] */
async function writeAtomic(dir, buf, { exclusive = false, onWarning } = {}) {
  const flushError = await writeFileAtomic(dir, CONFIG_FILE, buf, { exclusive });
  if (flushError !== null) {
    onWarning?.(
      `Konfiguration gespeichert, aber der Ordner konnte nicht auf den Datenträger geschrieben werden: ${flushError.message}`,
    );
  }
}

// Runs `fn` while holding the configuration's lock: an flock() on the lock
// file beside it, which the kernel releases when its holder dies (see
// filelock.mjs), so a dead engine never blocks saving and a live one is
// never taken for dead. Where no lock can be had for a plain reason (no
// flock(1), a file system without flock()), the save still goes ahead with a
// warning: the hash check before the write still refuses a file changed by
// another window, and only the instant between that check and the rename is
// unguarded.
async function withLock(dir, fn, onWarning) {
  try {
    return await withFileLock(path.join(dir, LOCK_FILE), fn, {
      waitMs: LOCK_WAIT_MS,
      onUnlocked: (reason) =>
        onWarning?.(`Die Konfiguration konnte nicht gesperrt werden (${reason}); sie wird ohne Sperre gespeichert.`),
    });
  } catch (err) {
    if (err instanceof FileLockError) {
      throw err.code === 'BUSY' ? new ConfigError('BUSY', MESSAGES.BUSY) : new ConfigError(err.code, err.message);
    }
    throw err;
  }
}

// Names of the store's temporary files, and of the private lock copies
// older versions made; nobody else writes such names into this folder.
const LEFTOVER = new RegExp(`${leftoverPattern(CONFIG_FILE).source}|^\\.config\\.enc\\.lock\\.\\d+\\.[0-9a-f]+$`);

async function currentDigest(dir) {
  try {
    return digest(await readConfigFile(configPath(dir)));
  } catch (err) {
    if (err.code === 'NOCONFIG') return null;
    // Anything else than the file this session read: not to be replaced.
    if (err.code === 'CORRUPT') return 'anders';
    throw err;
  }
}

// A configuration folder others can read or enter is narrowed to its owner.
async function tightenDir(dir) {
  try {
    const st = await fsp.stat(dir);
    if (st.isDirectory() && (st.mode & 0o077) !== 0 && st.uid === process.getuid()) await fsp.chmod(dir, 0o700);
  } catch {
    // Not ours to change, or gone; reading and writing will tell.
  }
}

export async function ensureConfigDir(dir) {
  await fsp.mkdir(dir, { recursive: true, mode: 0o700 });
  await tightenDir(dir);
}

async function newKey(password) {
  const salt = crypto.randomBytes(SALT_LEN);
  const params = { ...DEFAULT_PARAMS };
  return { key: await deriveKey(password, salt, params), salt, params };
}

// Creates a new configuration (fresh salt) and returns its unlocked session.
// With `exclusive` an existing configuration is never replaced, not even one
// that another process creates at the same moment.
/** @param {string} dir @param {string | Buffer} password @param {object} data @param {{ exclusive?: boolean, onWarning?: (text: string) => void }} [options] */
export async function createConfig(dir, password, data, { exclusive = false, onWarning } = {}) {
  await ensureConfigDir(dir);
  const session = await newKey(password);
  const buf = seal(session, data);
  try {
    await withLock(
      dir,
      async ({ locked }) => {
        await writeAtomic(dir, buf, { exclusive, onWarning });
        if (locked) await removeLeftovers(dir, LEFTOVER);
      },
      onWarning,
    );
  } catch (err) {
    session.key.fill(0);
    if (err.code === 'EEXIST') throw new ConfigError('EXISTS', MESSAGES.EXISTS);
    throw err;
  }
  session.digest = digest(buf);
  return session;
}

// Saves `data` if the file is still the one this session last read or wrote;
// otherwise throws CHANGED and changes nothing. A session opened from a file
// of lower cost is written with its stronger key from now on.
/** @param {string} dir @param {object} session @param {object} data @param {{ onWarning?: (text: string) => void }} [options] */
export async function saveConfig(dir, session, data, { onWarning } = {}) {
  await withSaveLock(dir, session, (save) => save(data), { onWarning });
}

// Runs `fn(save)` while holding the configuration's lock, for a change that
// must happen together with other work (moving an account's documents):
// `save(data)` saves as saveConfig does, any number of times, without
// letting another engine save in between.
/**
 * @template T
 * @param {string} dir @param {object} session
 * @param {(save: (data: object) => Promise<void>) => Promise<T>} fn
 * @param {{ onWarning?: (text: string) => void }} [options]
 * @returns {Promise<T>}
 */
export function withSaveLock(dir, session, fn, { onWarning } = {}) {
  return withLock(
    dir,
    ({ locked }) =>
      fn(async (data) => {
        const keyed = session.next ?? session;
        const buf = seal(keyed, data);
        if (buf.length > MAX_CONFIG_BYTES) throw new ConfigError('TOOBIG', MESSAGES.TOOBIG);
        if ((await currentDigest(dir)) !== session.digest) throw new ConfigError('CHANGED', MESSAGES.CHANGED);
        await writeAtomic(dir, buf, { onWarning });
        if (locked) await removeLeftovers(dir, LEFTOVER);
        if (session.next) {
          session.key.fill(0);
          Object.assign(session, session.next);
          delete session.next;
        }
        session.digest = digest(buf);
      }),
    onWarning,
  );
}

// A key for a new master password (fresh salt, today's cost), to hand to
// saveConfigUnder(); zero its key if it is not used.
export function newSession(password) {
  return newKey(password);
}

// Saves `data` under the key of `next` (a new master password) if the file is
// still the one `session` last read or wrote, else throws CHANGED. The
// rename is the change's commit: the file opens with the old password before
// it and with the new one after. `session` then holds the new key.
/** @param {string} dir @param {object} session @param {object} next @param {object} data @param {{ onWarning?: (text: string) => void }} [options] */
export async function saveConfigUnder(dir, session, next, data, { onWarning } = {}) {
  const buf = seal(next, data);
  if (buf.length > MAX_CONFIG_BYTES) throw new ConfigError('TOOBIG', MESSAGES.TOOBIG);
  await withLock(
    dir,
    async ({ locked }) => {
      if ((await currentDigest(dir)) !== session.digest) throw new ConfigError('CHANGED', MESSAGES.CHANGED);
      await writeAtomic(dir, buf, { onWarning });
      if (locked) await removeLeftovers(dir, LEFTOVER);
    },
    onWarning,
  );
  session.key.fill(0);
  session.next?.key.fill(0);
  delete session.next;
  Object.assign(session, { key: next.key, salt: next.salt, params: next.params, digest: digest(buf) });
}

// The salt of the configuration on disk (it changes with the master
// password), or null when there is no readable configuration.
export async function saltOnDisk(dir) {
  try {
    const { fh } = await openConfigFile(configPath(dir));
    try {
      const header = await readAt(fh, HEADER_LEN, 0);
      return decodeHeader(Buffer.concat([header, Buffer.alloc(TAG_LEN)])).salt;
    } finally {
      await fh.close();
    }
  } catch {
    return null;
  }
}

// Reads and decrypts the configuration. Returns { session, data }.
export async function openConfig(dir, password) {
  await tightenDir(dir);
  let buf;
  try {
    buf = await readConfigFile(configPath(dir));
  } catch (err) {
    if (err instanceof ConfigError) throw err;
    throw new ConfigError('IO', `Konfiguration konnte nicht gelesen werden: ${err.message}`);
  }
  const { salt, params, nonce } = decodeHeader(buf);
  let key;
  try {
    key = await deriveKey(password, salt, params);
  } catch (err) {
    // Parameters scrypt refuses are a damaged header; anything else (memory) is not.
    if (String(err.code).startsWith('ERR_CRYPTO_INVALID_SCRYPT')) throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
    throw err;
  }
  let plain;
  try {
    const decipher = crypto.createDecipheriv('aes-256-gcm', key, nonce, { authTagLength: TAG_LEN });
    decipher.setAAD(buf.subarray(0, HEADER_LEN));
    decipher.setAuthTag(buf.subarray(buf.length - TAG_LEN));
    plain = Buffer.concat([decipher.update(buf.subarray(HEADER_LEN, buf.length - TAG_LEN)), decipher.final()]);
  } catch {
    key.fill(0);
    throw new ConfigError('BADPASS', MESSAGES.BADPASS);
  }
  let data;
  try {
    data = JSON.parse(plain.toString('utf8'));
  } catch {
    data = null;
  } finally {
    plain.fill(0);
  }
  if (data === null || typeof data !== 'object' || !Array.isArray(data.accounts)) {
    key.fill(0);
    throw new ConfigError('CORRUPT', MESSAGES.CORRUPT);
  }
  const session = { key, salt, params, digest: digest(buf) };
  if (belowDefaultCost(params)) session.next = await newKey(password);
  await tidyLeftovers(dir, LOCK_FILE, LEFTOVER);
  return { session, data };
}

export function dropSession(session) {
  if (session) {
    session.key.fill(0);
    session.next?.key.fill(0);
  }
}
