// A document written as it arrives: under a hidden temporary name beside
// its final one, checked and counted while it is written, and put in place
// under its final name only once it is complete (the streaming counterpart
// of atomicfile.mjs). A file of that name that exists already is never
// replaced.
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import path from 'node:path';

// The hidden name a document has until it is complete.
export function partName(name) {
  return `.${name}.part`;
}

// Why a part was refused: 'too-big' (more than `maxBytes`) or 'not-magic'
// (it does not start with `magic`).
export class PartRefused extends Error {
  /** @param {'too-big' | 'not-magic'} kind */
  constructor(kind) {
    super(kind);
    this.kind = kind;
  }
}

/**
 * Opens the part of `name` in `dir` (an older part of it, left by a killed
 * run, is replaced). Every write counts the bytes against `maxBytes`, checks
 * the first ones against `magic` and feeds the SHA-256 digest; a refused
 * part takes no more bytes and throws PartRefused.
 * @param {string} dir @param {string} name
 * @param {{ maxBytes: number, magic?: string }} options
 */
export async function openPart(dir, name, { maxBytes, magic = '' }) {
  const temp = path.join(dir, partName(name));
  await fsp.rm(temp, { force: true });
  const fh = await fsp.open(temp, 'wx', 0o600);
  const hash = crypto.createHash('sha256');
  const expected = Buffer.from(magic);
  let head = Buffer.alloc(0);
  let size = 0;
  let open = true;

  const close = async () => {
    if (!open) return;
    open = false;
    await fh.close().catch(() => {});
  };

  return {
    get size() {
      return size;
    },

    /** @param {Buffer} chunk */
    async write(chunk) {
      size += chunk.length;
      if (size > maxBytes) throw new PartRefused('too-big');
      if (head.length < expected.length) {
        head = Buffer.concat([head, chunk.subarray(0, expected.length - head.length)]);
        if (!head.equals(expected.subarray(0, head.length))) throw new PartRefused('not-magic');
      }
      hash.update(chunk);
      for (let done = 0; done < chunk.length;) done += (await fh.write(chunk, done)).bytesWritten;
    },

    // Ends the writing; throws PartRefused when fewer bytes than `magic`
    // came. Resolves the content's SHA-256 as hex.
    async finish() {
      if (head.length < expected.length) throw new PartRefused('not-magic');
      await fh.sync();
      await close();
      return hash.digest('hex');
    },

    // Links the finished part into place as `final` and removes the
    // temporary name; resolves false, leaving the part, when `final` exists.
    /** @param {string} final */
    async commit(final) {
      try {
        await fsp.link(temp, path.join(dir, final));
      } catch (err) {
        if (err.code === 'EEXIST') return false;
        throw err;
      }
      await fsp.rm(temp, { force: true });
      // The new name is on disk once the folder is; a failing flush leaves
      // the file in place all the same.
      try {
        const dh = await fsp.open(dir, 'r');
        await dh.sync().finally(() => dh.close());
      } catch {
        // Rewritten at the next change of the folder.
      }
      return true;
    },

    async discard() {
      await close();
      await fsp.rm(temp, { force: true }).catch(() => {});
    },
  };
}

// The SHA-256 of a file as hex, or undefined when it cannot be read.
export async function fileDigest(file) {
  let fh;
  try {
    fh = await fsp.open(file, 'r');
    const hash = crypto.createHash('sha256');
    for await (const chunk of fh.createReadStream({ autoClose: false })) hash.update(chunk);
    return hash.digest('hex');
  } catch {
    return undefined;
  } finally {
    await fh?.close().catch(() => {});
  }
}
