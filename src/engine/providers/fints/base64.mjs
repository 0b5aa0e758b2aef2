// Base64 decoded piece by piece, as it arrives: the bank's answers travel in
// base64, and some banks wrap a statement's PDF in base64 once more. White
// space is skipped; anything else outside the alphabet, or data after the
// padding, is refused.

export class Base64Error extends Error {}

const ALPHABET = /^[A-Za-z0-9+/=]*$/;

export class Base64Decoder {
  constructor() {
    this.carry = ''; // characters not yet decoded: less than a group, or the padding
  }

  // The bytes `chunk` (base64 text) completes.
  /** @param {Buffer | string} chunk @returns {Buffer} */
  push(chunk) {
    const clean = (typeof chunk === 'string' ? chunk : chunk.toString('latin1')).replace(/\s+/g, '');
    if (clean === '') return Buffer.alloc(0);
    if (!ALPHABET.test(clean)) throw new Base64Error('not base64');
    const text = this.carry + clean;
    const pad = text.indexOf('=');
    if (pad >= 0 && (text.length - pad > 2 || !/^=+$/.test(text.slice(pad)))) throw new Base64Error('not base64');
    const data = pad >= 0 ? pad : text.length;
    const whole = data - (data % 4);
    this.carry = text.slice(whole);
    return Buffer.from(text.slice(0, whole), 'base64');
  }

  // The bytes of what is left.
  /** @returns {Buffer} */
  end() {
    const rest = this.carry.replace(/=+$/, '');
    this.carry = '';
    if (rest.length % 4 === 1) throw new Base64Error('not base64');
    return Buffer.from(rest, 'base64');
  }
}
