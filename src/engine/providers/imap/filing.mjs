// Filing one attachment: written as it arrives through the engine's atomic
// writer (a hidden ".part" file beside its final name), checked to be a PDF
// within the document limit, and put in place under its name, or the first
// free " (n)" one, without ever replacing a file. What was filed before
// (known by its content's hash, or lying in the folder under that name) is
// not filed again.
import crypto from 'node:crypto';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { openAtomic } from '../../atomicfile.mjs';
import { ProviderError } from '../common.mjs';
import { MAX_SUFFIX, withSuffix } from './names.mjs';
import { shortHash } from './state.mjs';

const MAGIC = Buffer.from('%PDF-');

// A file operation whose failure ends the account's fetch, in German.
async function onDisk(operation) {
  try {
    return await operation;
  } catch (err) {
    throw new ProviderError(`Datei konnte nicht geschrieben werden (${err?.code ?? err?.message ?? err}).`, {
      reason: 'Datei nicht geschrieben',
    });
  }
}

// The SHA-256 of a file as hex, or undefined when it cannot be read.
async function fileDigest(file) {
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

/**
 * Reads `bytes` (to its end, whatever happens) and files it in `dir` as
 * `base` or a free " (n)" form of it. `known` holds the short hashes of what
 * was filed before and learns the new one; `onFiled(name)` hears of a file
 * put in place. Resolves { name?, hash?, refused? }: `name` when filed now,
 * `hash` when filed now or before, `refused` "too-big" or "not-pdf".
 * @param {AsyncIterable<Buffer>} bytes
 * @param {{ dir: string, base: string, maxBytes: number, known: Set<string>, onFiled: (name: string) => void }} where
 */
export async function fileAttachment(bytes, { dir, base, maxBytes, known, onFiled }) {
  const part = await onDisk(openAtomic(dir, base, { exclusive: true, suffix: 'part' }));
  try {
    const hash = crypto.createHash('sha256');
    let head = Buffer.alloc(0);
    let size = 0;
    /** @type {'too-big' | 'not-pdf' | undefined} */
    let refused;
    for await (const chunk of bytes) {
      // The rest of a refused attachment is read and dropped: the message
      // goes on after it.
      if (refused !== undefined) continue;
      size += chunk.length;
      if (head.length < MAGIC.length) head = Buffer.concat([head, chunk.subarray(0, MAGIC.length - head.length)]);
      if (size > maxBytes) refused = 'too-big';
      else if (!head.equals(MAGIC.subarray(0, head.length))) refused = 'not-pdf';
      else {
        hash.update(chunk);
        await onDisk(part.write(chunk));
      }
    }
    if (refused === undefined && head.length < MAGIC.length) refused = 'not-pdf';
    if (refused !== undefined) return { refused };
    const digest = hash.digest('hex');
    const short = shortHash(digest);
    if (known.has(short)) return { hash: short };
    for (let n = 1; n <= MAX_SUFFIX; n += 1) {
      const name = withSuffix(base, n);
      // A folder that cannot be synced counts as a failed write: a document
      // is reported filed only once it is on disk for good.
      const failure = await part.commit(name).catch((err) => err);
      if (failure?.code === 'EEXIST') {
        // The name is taken: by this very document (filed before the ledger
        // knew it), or by another one.
        if ((await fileDigest(path.join(dir, name))) === digest) return { hash: short };
        continue;
      }
      if (failure !== null) await onDisk(Promise.reject(failure));
      known.add(short);
      onFiled(name);
      return { name, hash: short };
    }
    throw new ProviderError(`Für „${base.slice(0, 80)}“ ist kein freier Dateiname mehr übrig.`);
  } finally {
    // Nothing once the file is in place; else the part goes.
    await part.abort();
  }
}
