// A bank's answer read as it arrives: the base64 decoded piece by piece, the
// FinTS message scanned as it comes, and each statement's document (the
// first binary value of an HIEKA segment) written to a file of its own
// (spill.mjs) instead of being kept. What the protocol library then decodes
// is the message with each such document replaced by a short token naming
// its file, so a statement's size no longer counts in memory. Everything
// else (texts, transactions, receipts) passes unchanged.
//
// FinTS syntax as the library reads it: segments end with "'", "?" escapes
// the next byte, and "@{n}@" starts a binary value of n bytes taken as they
// are. The encrypted envelope's HNVSD carries the inner segments as one
// binary value; the scan descends into it and writes it anew with its new
// length.
import { Base64Decoder } from './base64.mjs';

// The answer is no FinTS message (`kind` 'not-fints'), breaks its syntax
// ('malformed'), or ended before the message did ('cut').
export class AnswerError extends Error {
  /** @param {'not-fints' | 'malformed' | 'cut'} kind */
  constructor(kind) {
    super(kind);
    this.kind = kind;
  }
}

const AT = 0x40;
const ESCAPE = 0x3f;
const SEGMENT_END = 0x27;
const COLON = 0x3a;
const PLUS = 0x2b;
const MAX_LENGTH_DIGITS = 12;

// The segments whose first binary value is a document to spill.
const SPILLED = new Set(['HIEKA']);

// One level of the message: the outer one, or the inner segments of HNVSD
// (`left`: the bytes of it still to come).
class Level {
  constructor(left) {
    this.left = left;
    /** @type {Buffer[]} */
    this.parts = [];
    this.segId = '';
    this.inId = true;
    this.binaries = 0;
  }
}

export class AnswerReader {
  // `openSpill()` resolves a new Spill for a document as it begins.
  constructor(openSpill, nonce) {
    this.openSpill = openSpill;
    this.nonce = nonce;
    this.base64 = new Base64Decoder();
    this.levels = [new Level(Infinity)];
    this.state = 'text'; // 'text' | 'escape' | 'length' | 'binary'
    this.digits = '';
    this.binary = undefined; // { left, spill? }
    this.seen = 0; // bytes of the message so far
    this.head = Buffer.alloc(0);
    /** @type {Map<string, import('./spill.mjs').Spill>} */
    this.spills = new Map();
    this.current = undefined; // the spill being written
  }

  get level() {
    return this.levels.at(-1);
  }

  // Takes the next piece of the answer's body (base64 text).
  async write(chunk) {
    let bytes;
    try {
      bytes = this.base64.push(chunk);
    } catch {
      throw new AnswerError('not-fints');
    }
    await this.scan(bytes);
  }

  // The message as the library is to decode it (latin1), and the spills by
  // their tokens. Throws AnswerError for an answer that ended mid-way.
  async end() {
    let rest;
    try {
      rest = this.base64.end();
    } catch {
      throw new AnswerError('not-fints');
    }
    await this.scan(rest);
    if (this.seen < 6) throw new AnswerError('not-fints');
    if (this.levels.length > 1 || this.state === 'binary' || this.state === 'escape') throw new AnswerError('cut');
    if (this.state === 'length') this.emit(Buffer.from(`@${this.digits}`, 'latin1'));
    return { text: Buffer.concat(this.level.parts).toString('latin1'), spills: this.spills };
  }

  // Gives up every spill of the answer.
  async abort() {
    const all = [...this.spills.values(), ...(this.current ? [this.current] : [])];
    this.spills.clear();
    this.current = undefined;
    await Promise.all(all.map((s) => s.discard()));
  }

  emit(buf) {
    this.level.parts.push(buf);
  }

  async scan(bytes) {
    if (this.head.length < 6) {
      this.head = Buffer.concat([this.head, bytes.subarray(0, 6 - this.head.length)]);
      if (this.head.toString('latin1') !== 'HNHBK:'.slice(0, this.head.length)) throw new AnswerError('not-fints');
    }
    let i = 0;
    let run = 0; // start of the text not yet emitted
    const flush = (end) => {
      if (end > run) this.emit(bytes.subarray(run, end));
      run = end;
    };
    while (i < bytes.length) {
      const level = this.level;
      if (this.state === 'binary') {
        const n = Math.min(this.binary.left, bytes.length - i);
        const piece = bytes.subarray(i, i + n);
        if (this.binary.spill) await this.binary.spill.write(piece);
        else this.emit(piece);
        this.binary.left -= n;
        i += n;
        this.consumed(n);
        run = i;
        if (this.binary.left === 0) await this.endBinary();
        if (this.closeLevel(i, flush)) run = i;
        continue;
      }
      const b = bytes[i];
      if (this.state === 'escape') {
        this.state = 'text';
      } else if (this.state === 'length') {
        if (b >= 0x30 && b <= 0x39 && this.digits.length < MAX_LENGTH_DIGITS) {
          this.digits += String.fromCharCode(b);
        } else if (b === AT && Number(this.digits) > 0) {
          i += 1;
          this.consumed(1);
          run = i;
          await this.beginBinary(Number(this.digits));
          if (this.closeLevel(i, flush)) run = i;
          continue;
        } else {
          // No binary value after all: the "@" and digits are text, and this
          // byte is looked at anew.
          this.emit(Buffer.from(`@${this.digits}`, 'latin1'));
          this.state = 'text';
          run = i;
          continue;
        }
      } else if (b === ESCAPE) {
        this.state = 'escape';
      } else if (b === SEGMENT_END) {
        level.inId = true;
        level.segId = '';
        level.binaries = 0;
      } else if (b === AT) {
        flush(i);
        this.state = 'length';
        this.digits = '';
        run = i + 1;
      } else if (level.inId) {
        if (b === COLON || b === PLUS) level.inId = false;
        else level.segId += String.fromCharCode(b);
      }
      i += 1;
      this.consumed(1);
      if (this.state === 'length') run = i;
      if (this.closeLevel(i, flush)) run = i;
    }
    if (this.state !== 'length' && this.state !== 'binary') flush(bytes.length);
    this.seen += bytes.length;
  }

  // Counts bytes of the inner level.
  consumed(n) {
    const level = this.level;
    if (level.left !== Infinity) {
      level.left -= n;
      if (level.left < 0) throw new AnswerError('malformed');
    }
  }

  // Ends the inner level once all its bytes are in: written into the outer
  // one as the binary value it was, with its new length.
  closeLevel(i, flush) {
    const level = this.level;
    if (level.left !== 0) return false;
    if (this.state !== 'text') throw new AnswerError('malformed');
    flush(i);
    this.levels.pop();
    const inner = Buffer.concat(level.parts);
    this.emit(Buffer.from(`@${inner.length}@`, 'latin1'));
    this.emit(inner);
    return true;
  }

  async beginBinary(n) {
    const level = this.level;
    level.binaries += 1;
    if (this.levels.length === 1 && level.segId === 'HNVSD') {
      this.state = 'text';
      this.levels.push(new Level(n));
      return;
    }
    this.state = 'binary';
    if (SPILLED.has(level.segId) && level.binaries === 1) {
      this.current = await this.openSpill();
      this.binary = { left: n, spill: this.current };
      return;
    }
    this.emit(Buffer.from(`@${n}@`, 'latin1'));
    this.binary = { left: n };
  }

  async endBinary() {
    const { spill } = this.binary;
    this.binary = undefined;
    this.state = 'text';
    if (spill === undefined) return;
    spill.end();
    this.current = undefined;
    const token = `\u0000quillaro-document:${this.nonce}:${this.spills.size + 1}\u0000`;
    this.spills.set(token, spill);
    this.emit(Buffer.from(`@${token.length}@${token}`, 'latin1'));
  }
}
