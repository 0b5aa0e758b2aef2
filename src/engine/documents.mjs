// Which file names are documents a provider may file, and how many the
// window's lists show at most (the lists themselves: documents/listing.mjs).
import { RpcError } from './errors.mjs';

// The kinds of file the engine files, by extension (lower case).
export const DOCUMENT_KINDS = Object.freeze(['pdf', 'csv', 'xml', 'txt', 'png', 'jpg']);

export const DEFAULT_LIMIT = 500;
const MAX_LIMIT = 100_000;

// True for a plain, visible file name of one of `kinds`: no folder part, no
// control characters, not hidden (hidden names are downloads in progress),
// so it always names a file directly inside the account's folder.
export function isDocumentName(name, kinds = DOCUMENT_KINDS) {
  if (typeof name !== 'string' || name === '' || name.length > 255) return false;
  // eslint-disable-next-line no-control-regex
  if (name.startsWith('.') || /[/\\\u0000-\u001f\u007f]/.test(name)) return false;
  const dot = name.lastIndexOf('.');
  return dot > 0 && kinds.includes(name.slice(dot + 1));
}

// A document's name as a provider reports it: a plain name, or one plain
// subfolder of the account's folder and a plain name ("Girokonto-7890/…pdf").
export function isDocumentPath(name, kinds = DOCUMENT_KINDS) {
  if (typeof name !== 'string') return false;
  const slash = name.indexOf('/');
  if (slash < 0) return isDocumentName(name, kinds);
  const folder = name.slice(0, slash);
  // eslint-disable-next-line no-control-regex
  const plainFolder = folder !== '' && !folder.startsWith('.') && !/[\\\u0000-\u001f\u007f]/.test(folder);
  return plainFolder && folder.trim() === folder && isDocumentName(name.slice(slash + 1), kinds);
}

// The subfolder part of a document's name ("Girokonto-7890" of
// "Girokonto-7890/…pdf"), or undefined for a plain name.
export function subfolderOf(name) {
  const slash = name.indexOf('/');
  return slash < 0 ? undefined : name.slice(0, slash);
}

// A document's file name without its subfolder.
export function baseName(name) {
  const slash = name.lastIndexOf('/');
  return slash < 0 ? name : name.slice(slash + 1);
}

export function checkLimit(value) {
  if (value === undefined || value === null) return DEFAULT_LIMIT;
  if (!Number.isInteger(value) || value < 1 || value > MAX_LIMIT) {
    throw new RpcError(`Ungültige Parameter: "limit" muss eine ganze Zahl von 1 bis ${MAX_LIMIT} sein.`);
  }
  return value;
}
