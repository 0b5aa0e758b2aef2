// A document the bank sends inside its answer. Up to HELD_BYTES (and while
// all documents held stay below HELD_IN_ALL) it stays in memory until it is
// filed (then written, synced and renamed in one go, while the next page
// comes); a larger one is written to the account's folder as it
// arrives (under a hidden temporary name, atomicfile.mjs), so that a
// statement of any size never sits in memory whole. What the
// statement's name and checks need is gathered on the way: its size, its
// first bytes and the SHA-256 of its content. Once the name is known it is
// filed under it (`fileAs`), or given up (`discard`).
import crypto from 'node:crypto';
import fs from 'node:fs';
import { openAtomic } from '../../atomicfile.mjs';
import { ProviderError } from '../common.mjs';
import { Base64Decoder } from './base64.mjs';

const HEAD_BYTES = 64;
// How much of a document is held in memory before it goes to its file, and
// how much of all documents not yet filed (an answer may carry many).
const HELD_BYTES = 1024 * 1024;
const HELD_IN_ALL = 8 * 1024 * 1024;
let heldInAll = 0;
// Documents are written under hidden temporary names ending in ".part"
// (common.mjs removes those of writers that died); this name stands for the
// statement until its own is known.
const PART = 'part';
const placeholder = (n) => `Eingang_Kontoauszug_${n}.pdf`;
let opened = 0;

const writeFailed = (err) => `konnte nicht geschrieben werden (${err?.code ?? err?.message ?? err})`;

export class Spill {
  /** @param {string} dir */
  constructor(dir) {
    this.dir = dir;
    this.name = placeholder((opened += 1));
    /** @type {import('../../atomicfile.mjs').AtomicWriter | undefined} */
    this.writer = undefined;
    /** @type {Buffer[]} what is held until the file is opened */
    this.held = [];
    this.heldBytes = 0;
    this.size = 0;
    this.head = Buffer.alloc(0);
    this.hash = crypto.createHash('sha256');
    /** @type {string | undefined} */
    this.digest = undefined;
  }

  // A new spill in `dir`; its file is opened once the document outgrows
  // memory or is filed.
  static async open(dir) {
    return new Spill(dir);
  }

  // A spill of bytes already in memory.
  static async of(dir, bytes) {
    const spill = await Spill.open(dir);
    await spill.write(bytes);
    spill.end();
    return spill;
  }

  async write(chunk) {
    if (chunk.length === 0) return;
    if (this.head.length < HEAD_BYTES) {
      this.head = Buffer.concat([this.head, chunk.subarray(0, HEAD_BYTES - this.head.length)]);
    }
    this.size += chunk.length;
    this.hash.update(chunk);
    if (this.writer === undefined && this.size <= HELD_BYTES && heldInAll + chunk.length <= HELD_IN_ALL) {
      this.held.push(chunk);
      this.heldBytes += chunk.length;
      heldInAll += chunk.length;
      return;
    }
    try {
      await this.writeOut(chunk);
    } catch (err) {
      throw new ProviderError(`Kontoauszug ${writeFailed(err)}.`);
    }
  }

  // Opens the file if need be and writes what is held, then `chunk`.
  async writeOut(chunk) {
    this.writer ??= await openAtomic(this.dir, this.name, { suffix: PART });
    if (this.held.length > 0) {
      const held = Buffer.concat(this.held);
      this.release();
      await this.writer.write(held);
    }
    if (chunk) await this.writer.write(chunk);
  }

  // All of it has arrived.
  end() {
    this.digest = this.hash.digest('hex');
  }

  get isPdf() {
    return this.head.subarray(0, 5).toString('latin1') === '%PDF-';
  }

  // Some banks base64-encode the PDF once more although the field is binary:
  // a content that is base64 of a PDF's start ("%PDF-" is "JVBERi0").
  get isWrappedPdf() {
    return /^\s*JVBERi0/.test(this.head.toString('latin1'));
  }

  // The same document unwrapped from its base64 into a new spill beside this
  // one, which is given up. Refuses (Base64Error) content that is not base64.
  async unwrapped(dir) {
    const inner = await Spill.open(dir);
    const decoder = new Base64Decoder();
    try {
      const content = this.writer === undefined ? this.held : fs.createReadStream(this.writer.path);
      for await (const chunk of content) await inner.write(decoder.push(chunk));
      await inner.write(decoder.end());
      inner.end();
      return inner;
    } catch (err) {
      await inner.discard();
      throw err;
    } finally {
      await this.discard();
    }
  }

  // Files the document as `name` in its folder; a ProviderError names the
  // file when that fails, a folder that cannot be synced included.
  async fileAs(name) {
    let failure;
    try {
      await this.writeOut();
      failure = await this.writer.commit(name);
    } catch (err) {
      failure = err;
    }
    if (failure !== null) throw new ProviderError(`Datei ${name} ${writeFailed(failure)}.`);
  }

  async discard() {
    this.release();
    await this.writer?.abort();
  }

  release() {
    heldInAll -= this.heldBytes;
    this.heldBytes = 0;
    this.held = [];
  }
}
