// Account folders below the documents root, and the one rule for which of
// them the engine works in: every level of the folder is resolved, and a
// symbolic link that leads out of the root is refused instead of followed.
// Runs, listings and moves all go through here.
import fsp from 'node:fs/promises';
import path from 'node:path';

export const OUTSIDE_ROOT = 'Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus';

export const inside = (root, p) => p === root || p.startsWith(root.endsWith(path.sep) ? root : root + path.sep);

function notAFolder() {
  return Object.assign(new Error('kein Ordner'), { code: 'ENOTDIR' });
}

// Walks `dir` (a path below `root`) one level at a time, creating missing
// levels when `create` is set. Returns the resolved folder; undefined when a
// level leads out of the root; null when a level is missing and `create` is
// not set. Throws for a level that cannot be made or is not a folder.
async function walk(root, dir, create) {
  if (create) await fsp.mkdir(root, { recursive: true, mode: 0o700 });
  let realRoot;
  try {
    realRoot = await fsp.realpath(root);
  } catch (err) {
    if (err.code === 'ENOENT' && !create) return null;
    throw err;
  }
  let current = realRoot;
  for (const seg of path.relative(root, dir).split(path.sep)) {
    const next = path.join(current, seg);
    if (create) {
      try {
        await fsp.mkdir(next, { mode: 0o700 });
      } catch (err) {
        if (err.code !== 'EEXIST') throw err;
      }
    }
    let real;
    try {
      real = await fsp.realpath(next);
    } catch (err) {
      if (err.code === 'ENOENT' && !create) return null;
      throw err;
    }
    if (!inside(realRoot, real)) return undefined;
    current = real;
  }
  if (!(await fsp.stat(current)).isDirectory()) throw notAFolder();
  return current;
}

// Creates the account's folder `dir` below `root` where missing (mode 0700)
// and returns it resolved; undefined when it leads out of the root.
export function makeFolderInside(root, dir) {
  return walk(root, dir, true);
}

// The account's folder `dir` resolved without creating anything: null when
// it does not exist yet, undefined when it leads out of the root.
export function findFolderInside(root, dir) {
  return walk(root, dir, false);
}
