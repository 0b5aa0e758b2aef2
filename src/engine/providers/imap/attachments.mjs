// A message's PDF attachments, read from its source as it arrives. The MIME
// structure is taken apart by mailparser (loaded when the first IMAP account
// runs): transfer encodings, encoded-word and RFC 2231 names, inline parts.
import { pipeline } from 'node:stream/promises';
import { Transform } from 'node:stream';
import { ProviderError } from '../common.mjs';

/** @type {Promise<typeof import('mailparser')> | undefined} */
let library;

export function loadMailParser() {
  library ??= import('mailparser').catch(() => {
    library = undefined;
    throw new ProviderError(
      'Die E-Mail-Anbindung (mailparser) ist nicht installiert – bitte scripts/install-deps.sh ausführen.',
    );
  });
  return library;
}

// The message's source passed more than its limit.
export class MessageTooBig extends Error {}

const PDF_TYPES = new Set(['application/pdf', 'application/x-pdf']);

// Whether an attachment is meant as a PDF (its type, or a name ending in
// ".pdf"); its content is checked when it is written.
export const looksLikePdf = ({ contentType, filename }) =>
  PDF_TYPES.has(String(contentType ?? '').toLowerCase()) || /\.pdf$/i.test(String(filename ?? '').trim());

/**
 * Reads the message from `source` and hands every attachment that looks
 * like a PDF to `onPdf({ filename, content })`, one after another; `content`
 * is a stream that onPdf reads to its end. Every other part is skipped.
 * `alive()` hears of every chunk of the source; more than `maxBytes` of it
 * fails with MessageTooBig.
 * @param {NodeJS.ReadableStream & { destroy(err?: Error): void }} source
 * @param {{ maxBytes: number, alive: () => void }} limits
 * @param {(attachment: { filename?: string, content: AsyncIterable<Buffer> }) => Promise<void>} onPdf
 */
export async function eachPdf(source, { maxBytes, alive }, onPdf) {
  const { MailParser } = await loadMailParser();
  // Only the attachments matter: no text conversions, no checksums.
  const parser = new MailParser({
    skipHtmlToText: true,
    skipTextToHtml: true,
    skipImageLinks: true,
    skipTextLinks: true,
    checksumAlgo: false,
  });
  let size = 0;
  const counter = new Transform({
    transform(chunk, _encoding, done) {
      alive();
      size += chunk.length;
      if (size > maxBytes) done(new MessageTooBig());
      else done(null, chunk);
    },
  });
  // The attachment being read: a source that fails ends it too (the parser
  // would leave it waiting for more).
  let reading;
  const feeding = pipeline(source, counter, parser);
  // Its failure also ends the parser's items below; it is awaited there.
  feeding.catch((err) => reading?.destroy(err));
  try {
    for await (const item of parser) {
      if (item.type !== 'attachment') continue;
      try {
        if (looksLikePdf(item)) {
          reading = item.content;
          await onPdf({ filename: item.filename, content: item.content });
        }
      } finally {
        reading = undefined;
        // A part not read (or not to the end) is drained by the parser.
        item.release?.();
      }
    }
    await feeding;
  } catch (err) {
    counter.destroy();
    parser.destroy();
    source.destroy();
    await feeding.catch(() => {});
    throw err;
  }
}
