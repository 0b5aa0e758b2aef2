// The file name an attachment is filed under:
// {YYYY-MM-DD}_{sender's domain}_{attachment name}.pdf, made of characters
// that are safe in a file name, with " (2)", " (3)", … for a clash.
import { domainToASCII } from 'node:url';

// A file name takes at most 255 bytes; the hidden part name adds 6 and a
// clash suffix up to 6 more.
const MAX_NAME_BYTES = 240;
const MAX_STEM_BYTES = 120;
export const MAX_SUFFIX = 999;

// Characters no attachment name keeps: path separators, what other systems
// refuse in names, control characters and the ones that reorder text.
// eslint-disable-next-line no-control-regex
const UNSAFE = /[/\\:*?"<>|\u0000-\u001f\u007f-\u009f\u200b-\u200f\u2028-\u202e\u2060-\u206f\ufeff\ufff9-\ufffb]/g;

// Cuts `text` to at most `max` bytes of UTF-8 without splitting a character.
function cutBytes(text, max) {
  let out = '';
  let bytes = 0;
  for (const ch of text) {
    const n = Buffer.byteLength(ch);
    if (bytes + n > max) break;
    out += ch;
    bytes += n;
  }
  return out;
}

// The attachment's name as the stem of a safe file name: no folder part, no
// unsafe character, no leading dot, blanks collapsed, the ".pdf" ending
// dropped (the filed name gets its own).
export function safeStem(name) {
  let text = String(name ?? '')
    .normalize('NFC')
    .replace(UNSAFE, '_')
    .replace(/\s+/g, ' ')
    .trim();
  text = text.replace(/\.pdf$/i, '');
  // "..", "." and leading dots would make a hidden or odd name.
  text = text.replace(/^[.\s_]+/, '').replace(/[.\s]+$/, '');
  text = cutBytes(text, MAX_STEM_BYTES).trim();
  return text === '' ? 'Anhang' : text;
}

// The sender's domain in ASCII and lower case ("xn--…" for international
// names), or "unbekannt" when the address has none that makes sense.
export function senderDomain(address) {
  const at = String(address ?? '').lastIndexOf('@');
  const domain =
    at < 0
      ? ''
      : domainToASCII(
          String(address)
            .slice(at + 1)
            .trim()
            .replace(/\.$/, ''),
        );
  return /^[a-z0-9][a-z0-9.-]*$/.test(domain) && domain.length <= 100 ? domain : 'unbekannt';
}

// The message's day in local time as YYYY-MM-DD.
export function dayOf(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The base name of an attachment filed from a message of `date` sent by `address`. */
export function fileName(date, address, attachmentName) {
  const prefix = `${dayOf(date)}_${senderDomain(address)}_`;
  return `${cutBytes(`${prefix}${safeStem(attachmentName)}`, MAX_NAME_BYTES - 4)}.pdf`;
}

// `name` itself for the first try, then "… (2).pdf" and on.
export function withSuffix(name, n) {
  return n <= 1 ? name : name.replace(/\.pdf$/, ` (${n}).pdf`);
}

// What every name this provider files looks like, for tidying up parts.
export const FILED = /^\d{4}-\d{2}-\d{2}_[a-z0-9.-]+_.+\.pdf$/;
