// Messages for the mailbox tests, written the way mail programs send them:
// multipart MIME with base64 attachments, encoded words (RFC 2047) and
// RFC 2231 parameters for names that are not plain ASCII.
import crypto from 'node:crypto';

// A small PDF whose bytes say what it is.
export function pdf(label) {
  return Buffer.from(`%PDF-1.4\n% ${label} ${crypto.randomBytes(6).toString('hex')}\n1 0 obj << >> endobj\n%%EOF\n`);
}

const b64lines = (buf) => (buf.toString('base64').match(/.{1,76}/g) ?? []).join('\r\n');

const encodedWord = (text) => `=?UTF-8?B?${Buffer.from(text).toString('base64')}?=`;
const ascii = (text) => /^[\x20-\x7e]*$/.test(text);

// How an attachment's name travels: `plain` as a quoted parameter, `words`
// as an encoded word (what most mail programs send), `rfc2231` as
// filename*=UTF-8''… (which can carry any byte).
function nameParams(name, how) {
  if (how === 'rfc2231') {
    const value = encodeURIComponent(name).replace(/['()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
    return { type: `; name*=UTF-8''${value}`, disposition: `; filename*=UTF-8''${value}` };
  }
  const value = how === 'words' || !ascii(name) ? encodedWord(name) : name;
  return { type: `; name="${value}"`, disposition: `; filename="${value}"` };
}

const rfcDate = (date) => date.toUTCString().replace('GMT', '+0000');

/**
 * One message. `parts`: { text } for a text part, or { name, content, type,
 * inline, encoding } for an attachment (type default application/pdf;
 * encoding "plain", "words" or "rfc2231").
 * @param {{ from: string, subject: string, date: Date, parts: object[] }} message
 */
export function message({ from, subject, date, parts }) {
  const boundary = `----=_Teil_${crypto.randomBytes(8).toString('hex')}`;
  const head = [
    `From: ${from}`,
    'To: rechnungen@example.test',
    `Subject: ${ascii(subject) ? subject : encodedWord(subject)}`,
    `Date: ${rfcDate(date)}`,
    `Message-ID: <${crypto.randomUUID()}@example.test>`,
    'MIME-Version: 1.0',
    `Content-Type: multipart/mixed; boundary="${boundary}"`,
    '',
  ];
  const body = [];
  for (const part of parts) {
    body.push(`--${boundary}`);
    if (part.text !== undefined) {
      body.push('Content-Type: text/plain; charset=utf-8', 'Content-Transfer-Encoding: 8bit', '', part.text);
      continue;
    }
    const params = nameParams(part.name, part.encoding ?? 'plain');
    body.push(
      `Content-Type: ${part.type ?? 'application/pdf'}${params.type}`,
      'Content-Transfer-Encoding: base64',
      `Content-Disposition: ${part.inline ? 'inline' : 'attachment'}${params.disposition}`,
      '',
      b64lines(part.content),
    );
  }
  body.push(`--${boundary}--`, '');
  return Buffer.from([...head, ...body].join('\r\n'));
}

/**
 * A message whose one attachment is a PDF of `bytes` bytes, as chunks (the
 * big ones are never held as one string).
 * @returns {Buffer[]}
 */
export function bigMessage({ from, subject, date, name, bytes }) {
  const boundary = `----=_Teil_${crypto.randomBytes(8).toString('hex')}`;
  const head = Buffer.from(
    [
      `From: ${from}`,
      'To: rechnungen@example.test',
      `Subject: ${subject}`,
      `Date: ${rfcDate(date)}`,
      'MIME-Version: 1.0',
      `Content-Type: multipart/mixed; boundary="${boundary}"`,
      '',
      `--${boundary}`,
      'Content-Type: text/plain; charset=utf-8',
      '',
      'Im Anhang.',
      `--${boundary}`,
      `Content-Type: application/pdf; name="${name}"`,
      'Content-Transfer-Encoding: base64',
      `Content-Disposition: attachment; filename="${name}"`,
      '',
      '',
    ].join('\r\n'),
  );
  const chunks = [head];
  // 57 bytes make one line of 76 base64 characters.
  const LINE = 57;
  const block = Buffer.alloc(LINE * 16384, 0x41);
  Buffer.from('%PDF-1.4\n').copy(block);
  for (let done = 0; done < bytes;) {
    const take = Math.min(block.length, bytes - done);
    const piece = block.subarray(0, take);
    if (done > 0) block.fill(0x41, 0, 9);
    chunks.push(Buffer.from(`${b64lines(piece)}\r\n`));
    done += take;
  }
  chunks.push(Buffer.from(`--${boundary}--\r\n`));
  return chunks;
}
