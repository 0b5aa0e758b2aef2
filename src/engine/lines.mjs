// Splits a byte stream into lines of bounded length. A line ends at "\n",
// "\r\n" or a lone "\r" (as node:readline splits them). A line longer than
// `maxBytes` is never held whole: only its first `headBytes` are kept, the
// rest is skipped up to the line's end, and `onTooLong(head)` is called in
// its place, so one endless line cannot exhaust the engine's memory.
export const MAX_LINE_BYTES = 16 * 1024 * 1024;
const HEAD_BYTES = 4096;

/**
 * @param {import('node:stream').Readable} input
 * @param {{ onLine: (line: string) => void, onTooLong: (head: string) => void, onEnd?: () => void, maxBytes?: number, headBytes?: number }} handlers
 */
export function readLines(input, { onLine, onTooLong, onEnd, maxBytes = MAX_LINE_BYTES, headBytes = HEAD_BYTES }) {
  let parts = [];
  let size = 0;
  let tooLong = false;
  let head = null;
  // A "\r" ended the previous chunk: a "\n" at the next one's start belongs to it.
  let afterCr = false;

  const add = (bytes) => {
    if (bytes.length === 0) return;
    if (tooLong) return;
    if (size + bytes.length > maxBytes) {
      parts.push(bytes);
      head = Buffer.concat(parts, Math.min(headBytes, size + bytes.length));
      parts = [];
      size = 0;
      tooLong = true;
      return;
    }
    parts.push(bytes);
    size += bytes.length;
  };

  const finishLine = () => {
    if (tooLong) {
      const h = head;
      tooLong = false;
      head = null;
      onTooLong(h.toString('utf8'));
      return;
    }
    const line = parts.length === 1 ? parts[0] : Buffer.concat(parts);
    parts = [];
    size = 0;
    onLine(line.toString('utf8'));
  };

  input.on('data', (chunk) => {
    const buf = typeof chunk === 'string' ? Buffer.from(chunk, 'utf8') : chunk;
    let start = 0;
    if (afterCr && buf.length > 0) {
      afterCr = false;
      if (buf[0] === 0x0a) start = 1;
    }
    for (let i = start; i < buf.length; i += 1) {
      const b = buf[i];
      if (b !== 0x0a && b !== 0x0d) continue;
      add(buf.subarray(start, i));
      finishLine();
      if (b === 0x0d) {
        if (i + 1 < buf.length) {
          if (buf[i + 1] === 0x0a) i += 1;
        } else {
          afterCr = true;
        }
      }
      start = i + 1;
    }
    // Keep a copy of the rest: the stream may reuse its buffer.
    if (start < buf.length) add(Buffer.from(buf.subarray(start)));
  });
  input.on('end', () => {
    if (tooLong || size > 0) finishLine();
    onEnd?.();
  });
}

// The id at the start of a request line as the host writes it
// ({"id":…, first), read without parsing the whole line: a number or a
// short string. Undefined when the line does not start that way.
// The pattern names the control characters a JSON string may not hold raw.
const LEADING_ID =
  // eslint-disable-next-line no-control-regex
  /^\s*\{\s*"id"\s*:\s*(-?\d{1,16}(?:\.\d+)?(?:[eE][+-]?\d+)?|"(?:[^"\\\u0000-\u001f]|\\["\\/bfnrt]|\\u[0-9a-fA-F]{4}){0,256}")\s*[,}]/;

export function leadingId(head) {
  const m = LEADING_ID.exec(head);
  if (m === null) return undefined;
  try {
    const id = JSON.parse(m[1]);
    return typeof id === 'string' || Number.isFinite(id) ? id : undefined;
  } catch {
    return undefined;
  }
}
