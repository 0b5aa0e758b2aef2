// The bank's texts as the engine passes them on (log lines, the approval
// question, month files): control characters and the bidirectional controls
// that would reorder what the page shows removed, length bounded.
const UNSAFE =
  // eslint-disable-next-line no-control-regex -- the control characters are what is removed
  /[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

export function plain(text, max = 2048) {
  return String(text ?? '')
    .replace(UNSAFE, '')
    .trim()
    .slice(0, max);
}

// A text of the bank's own (a challenge, an answer's text). FinTS texts
// travel as ISO 8859-1, and the library decodes them so; some banks send
// UTF-8 all the same, which then reads "BestÃ¤tigung". A text whose bytes
// are well-formed UTF-8 with at least one character beyond ASCII is read as
// UTF-8 first.
export function bankText(text, max = 2048) {
  const s = String(text ?? '');
  let readable = s;
  // eslint-disable-next-line no-control-regex -- a text of bytes only
  if (/[\u0080-\u00ff]/.test(s) && !/[^\u0000-\u00ff]/.test(s)) {
    try {
      readable = new TextDecoder('utf-8', { fatal: true }).decode(Buffer.from(s, 'latin1'));
    } catch {
      readable = s;
    }
  }
  return plain(readable, max);
}
