// The documents an account's folder holds, and which file names a provider
// may file there.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { RpcError } from './errors.mjs';

// The kinds of file the engine files, by extension (lower case).
export const DOCUMENT_KINDS = Object.freeze(['pdf', 'csv', 'xml', 'txt', 'png', 'jpg']);

export const DEFAULT_LIMIT = 500;
const MAX_LIMIT = 100_000;
// How many files are looked at at once while listing.
const STAT_BATCH = 64;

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

export function checkLimit(value) {
  if (value === undefined || value === null) return DEFAULT_LIMIT;
  if (!Number.isInteger(value) || value < 1 || value > MAX_LIMIT) {
    throw new RpcError(`Ungültige Parameter: "limit" muss eine ganze Zahl von 1 bis ${MAX_LIMIT} sein.`);
  }
  return value;
}

// The regular files directly in `dir`, newest first (equal times by name),
// at most `limit`. A missing folder has none. `isNew(fullPath)` marks what
// the engine filed itself since it was unlocked. `total` counts every file.
export async function listFolder(dir, { limit = DEFAULT_LIMIT, isNew = () => false } = {}) {
  let entries;
  try {
    entries = await fsp.readdir(dir, { withFileTypes: true });
  } catch (err) {
    if (err.code === 'ENOENT') return { folder: dir, documents: [], total: 0 };
    throw new RpcError(`Ordner ${dir} kann nicht gelesen werden (${err.code ?? err.message}).`);
  }
  const names = entries.filter((e) => e.isFile() && !e.name.startsWith('.')).map((e) => e.name);
  const found = [];
  for (let i = 0; i < names.length; i += STAT_BATCH) {
    const batch = names.slice(i, i + STAT_BATCH);
    const stats = await Promise.all(batch.map((name) => fsp.lstat(path.join(dir, name)).catch(() => null)));
    batch.forEach((name, k) => {
      // A file removed or replaced since the folder was read is left out.
      const st = stats[k];
      if (st !== null && st.isFile()) found.push({ name, size: st.size, mtimeMs: st.mtimeMs });
    });
  }
  found.sort((a, b) => b.mtimeMs - a.mtimeMs || (a.name < b.name ? -1 : a.name > b.name ? 1 : 0));
  const documents = found.slice(0, limit).map(({ name, size, mtimeMs }) => {
    const full = path.join(dir, name);
    return { name, path: full, size, modified: new Date(mtimeMs).toISOString(), new: isNew(full) };
  });
  return { folder: dir, documents, total: found.length };
}
