// Moving an account's documents from its old folder into its new one.
//
// Each document is renamed into the new folder, which is atomic: killed at
// any point, the document is whole in exactly one of the two folders. Where
// the two folders lie on different file systems (EXDEV) it is copied to a
// hidden name beside its target, flushed, put in place under its own name
// and only then removed from the old folder; killed after the copy was put
// in place, it is whole in both, and finishing the move (`finishMove`, on
// the next unlock) removes the old one. A file of the same name in the new
// folder is never replaced: the move stops with a clear error. A document
// in a subfolder ("Girokonto-7890/…pdf") goes into the subfolder of that
// name in the new folder, which is made first where missing.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { subfolderOf } from '../documents.mjs';
import { RpcError } from '../errors.mjs';

// The hidden name a copy has until it is complete.
const copyName = (name) => `.${name}.moving`;
const COPY_LEFTOVER = /^\.(.+)\.moving$/;

async function exists(file) {
  try {
    await fsp.lstat(file);
    return true;
  } catch (err) {
    if (err.code === 'ENOENT') return false;
    throw err;
  }
}

async function syncPath(file, flags = 'r') {
  const fh = await fsp.open(file, flags);
  try {
    await fh.sync();
  } finally {
    await fh.close();
  }
}

export function clashError(name, dir) {
  return new RpcError(`Im neuen Ordner ${dir} liegt schon „${name}“ – nichts überschrieben, nicht verschoben.`);
}

// The subfolders of `names`, each once, in order.
export const subfoldersIn = (names) => [...new Set(names.map(subfolderOf).filter((sub) => sub !== undefined))];

// What lies at `sub` in the folder `real`: 'none', 'folder' (a real
// directory) or 'other' (a file, a link, anything else).
async function subfolderKind(real, sub) {
  try {
    return (await fsp.lstat(path.join(real, sub))).isDirectory() ? 'folder' : 'other';
  } catch (err) {
    if (err.code === 'ENOENT') return 'none';
    throw err;
  }
}

// The names of `names` that already exist in the folder `real` (null: a
// folder not made yet, where nothing exists). Where a subfolder's name is
// taken there by something other than a folder, that name is the clash.
export async function clashes(real, names) {
  if (real === null) return [];
  const found = [];
  const blocked = new Set();
  for (const sub of subfoldersIn(names)) {
    if ((await subfolderKind(real, sub)) !== 'other') continue;
    blocked.add(sub);
    found.push(sub);
  }
  for (const name of names) {
    const sub = subfolderOf(name);
    if (sub !== undefined && blocked.has(sub)) continue;
    if (await exists(path.join(real, name))) found.push(name);
  }
  return found;
}

// Makes the subfolder `sub` of the folder `to` where missing (mode 0700);
// never uses a link or a file in its place.
async function makeSubfolder(to, sub) {
  try {
    await fsp.mkdir(path.join(to, sub), { mode: 0o700 });
  } catch (err) {
    if (err.code !== 'EEXIST') throw err;
    if ((await subfolderKind(to, sub)) !== 'folder') throw clashError(sub, to);
  }
}

// Copies `src` to `dst` (which must not exist) through a hidden file beside
// it that is flushed before it takes its name; keeps the modification time.
async function copyInto(src, dst, step, ops) {
  const temp = path.join(path.dirname(dst), copyName(path.basename(dst)));
  await fsp.rm(temp, { force: true });
  await step('copy');
  await fsp.copyFile(src, temp, fs.constants.COPYFILE_EXCL);
  const st = await fsp.lstat(src);
  await fsp.utimes(temp, st.atime, st.mtime);
  await step('sync');
  await syncPath(temp, 'r+');
  await step('place');
  if (await exists(dst)) {
    await fsp.rm(temp, { force: true });
    throw clashError(path.basename(dst), path.dirname(dst));
  }
  await ops.rename(temp, dst);
  await syncPath(path.dirname(dst));
  await step('remove');
  await fsp.unlink(src);
}

// Moves the files `names` from the folder `from` into the folder `to` (both
// resolved, on any file systems). `onStep(step, name)` hears each step
// before it is taken ("check", "rename", and for a copy "copy", "sync",
// "place", "remove"); `ops.rename` stands in for fs.rename. Returns how
// many were moved; a name no longer in `from` is passed over.
/**
 * @param {string} from @param {string} to @param {string[]} names
 * @param {{ onStep?: (step: string, name: string) => (void | Promise<void>), ops?: { rename: (a: string, b: string) => Promise<void> } }} [options]
 */
export async function moveFiles(from, to, names, { onStep = () => {}, ops = { rename: fsp.rename } } = {}) {
  let moved = 0;
  let copied = false;
  // The subfolders of `to` made or checked so far.
  const ready = new Set();
  for (const name of names) {
    const src = path.join(from, name);
    const dst = path.join(to, name);
    const step = (s) => onStep(s, name);
    await step('check');
    if (!(await exists(src))) continue;
    const sub = subfolderOf(name);
    if (sub !== undefined && !ready.has(sub)) {
      await makeSubfolder(to, sub);
      ready.add(sub);
    }
    if (await exists(dst)) throw clashError(name, to);
    await step('rename');
    try {
      await ops.rename(src, dst);
    } catch (err) {
      if (err.code !== 'EXDEV') throw err;
      await copyInto(src, dst, step, ops);
      copied = true;
    }
    moved += 1;
  }
  if (moved > 0) {
    for (const sub of ready) await syncPath(path.join(to, sub));
    await syncPath(to);
    if (from !== to) {
      for (const sub of ready) await syncPath(path.join(from, sub)).catch(() => {});
      await syncPath(from).catch(() => {});
    }
  }
  return { moved, copied };
}

// Removes the subfolders `subs` of the folder `from` where they are empty
// now (a link or a folder still holding files stays).
export async function removeEmptySubfolders(from, subs) {
  for (const sub of subs) await fsp.rmdir(path.join(from, sub)).catch(() => {});
}

async function sameContent(a, b) {
  const [sa, sb] = await Promise.all([fsp.lstat(a), fsp.lstat(b)]);
  if (!sa.isFile() || !sb.isFile()) return false;
  if (sa.dev === sb.dev && sa.ino === sb.ino) return true;
  if (sa.size !== sb.size) return false;
  const digest = async (file) => {
    const hash = crypto.createHash('sha256');
    for await (const chunk of fs.createReadStream(file)) hash.update(chunk);
    return hash.digest('hex');
  };
  return (await digest(a)) === (await digest(b));
}

// Finishes a move that was cut short: each of `names` still in `from` is
// moved on, or, when a whole copy already lies in `to`, removed from
// `from`; copies left half-made in `to` are removed. A different file of
// the same name in `to` stays where it is, and so does the document
// (returned in `kept`).
export async function finishMove(from, to, names, options = {}) {
  const folders = [to];
  for (const sub of subfoldersIn(names)) {
    if ((await subfolderKind(to, sub)) === 'folder') folders.push(path.join(to, sub));
  }
  for (const folder of folders) {
    for (const entry of await fsp.readdir(folder).catch(() => [])) {
      if (COPY_LEFTOVER.test(entry)) await fsp.rm(path.join(folder, entry), { force: true });
    }
  }
  const kept = [];
  const rest = [];
  for (const name of names) {
    const src = path.join(from, name);
    const dst = path.join(to, name);
    if (!(await exists(src))) continue;
    if (!(await exists(dst))) rest.push(name);
    else if (await sameContent(src, dst)) await fsp.unlink(src);
    else kept.push(name);
  }
  const { moved } = await moveFiles(from, to, rest, options);
  return { moved, kept };
}
