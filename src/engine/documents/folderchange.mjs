// An account's folder changed with its documents taken along. All of it
// runs under the configuration's save lock (`save` writes the configuration
// while that lock is held):
//   1. the documents to move are found and the new folder checked for files
//      of the same names (one there: nothing is changed, a clear error);
//   2. the configuration is saved with the new folder and a mark
//      `movingFrom` (the old folder) on the account;
//   3. the documents are moved (move.mjs);
//   4. the configuration is saved without the mark.
// Killed anywhere after 2, the mark tells the next unlock to finish the move
// (`finishPendingMoves`). The run ledger's records are by name in the
// account's folder ("sub/name" for one in a subfolder), so the ledger knows
// the documents in their new folder as before.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { getAccount, targetFolder } from '../accounts.mjs';
import { RpcError } from '../errors.mjs';
import { findFolderInside, makeFolderInside, OUTSIDE_ROOT } from '../folders.mjs';
import { clashes, clashError, finishMove, moveFiles, removeEmptySubfolders, subfoldersIn } from './move.mjs';
import { filedRecords, recordedSubfolders } from './records.mjs';
import { resolveFolder, scanFolder } from './shelf.mjs';

const MARK = 'movingFrom';

// The names of the documents of `account` in folder `dir`, where `there`
// are the accounts filing into it: all visible files when it is the only
// one, else those the ledger says it filed, and for the first of them those
// none recorded (what its list shows).
async function ownedNames(ctx, account, dir, there) {
  const names = [];
  await scanFolder(ctx.root, dir, there, ctx.snapshot, (name, owner) => {
    if (owner === account.id) names.push(name);
  });
  return names;
}

function withMark(data, id, from) {
  const next = structuredClone(data);
  const account = next.accounts.find((a) => a.id === id);
  if (from === undefined) delete account[MARK];
  else account[MARK] = from;
  return next;
}

const pending = (account) => typeof account[MARK] === 'string';

// Removes the resolved folder `real` when it is empty (never the root).
async function removeIfEmpty(root, real) {
  if (real === (await fsp.realpath(root).catch(() => root))) return;
  await fsp.rmdir(real).catch(() => {});
}

// Turns a failure of the file system into the text the user reads.
function moveFailure(err) {
  if (err instanceof RpcError) return err;
  return new RpcError(
    `Verschieben abgebrochen (${err.code ?? err.message}); die übrigen Dokumente werden beim nächsten Entsperren verschoben.`,
  );
}

// Saves `next` (the configuration with account `id`'s new folder, made from
// `data`) and moves the account's documents from its old folder into the
// new one. Resolves { moved, from, to, names }: the resolved folders and
// the names moved (from and to null when nothing was to move). An old
// folder left empty, and used by no other account, is removed. `onStep` and
// `ops` as for moveFiles (tests); `onStep('finish', '')` comes before the
// last save.
/**
 * @param {object} ctx
 * @param {{ data: object, next: object, id: string, save: (data: object) => Promise<void>,
 *   onStep?: (step: string, name: string) => (void | Promise<void>), ops?: { rename: (a: string, b: string) => Promise<void> } }} change
 */
export async function changeFolderMoving(ctx, { data, next, id, save, onStep, ops }) {
  const before = getAccount(data, id);
  const fromDir = targetFolder(ctx.root, before);
  const toDir = targetFolder(ctx.root, getAccount(next, id));
  const nothing = async () => {
    await save(next);
    return { moved: 0, from: null, to: null, names: [] };
  };
  if (fromDir === undefined || toDir === undefined || fromDir === toDir) return nothing();
  const there = data.accounts.filter((a) => targetFolder(ctx.root, a) === fromDir);
  const from = await findFolderInside(ctx.root, fromDir).catch(() => null);
  // No old folder, or one a run never filed into: nothing of ours to move.
  if (!from) return nothing();
  const names = await ownedNames(ctx, before, fromDir, there);
  if (names.length === 0) return nothing();
  const existing = await resolveFolder(ctx.root, toDir).catch((err) => {
    throw new RpcError(`${err.message.startsWith(OUTSIDE_ROOT) ? OUTSIDE_ROOT : err.message} – nichts verschoben.`);
  });
  if (existing === from) return nothing();
  const taken = await clashes(existing, names);
  if (taken.length > 0) {
    const error = clashError(taken[0], toDir);
    if (taken.length === 1) throw error;
    throw new RpcError(`${error.message} (${taken.length} Dateien gleichen Namens)`);
  }
  await save(withMark(next, id, path.relative(ctx.root, fromDir)));
  let moved;
  try {
    const to = await makeFolderInside(ctx.root, toDir);
    if (to === undefined) throw new RpcError(`${OUTSIDE_ROOT} – nichts verschoben.`);
    ({ moved } = await moveFiles(from, to, names, { onStep, ops }));
    await onStep?.('finish', '');
    await save(next);
    await removeEmptySubfolders(from, subfoldersIn(names));
    if (there.length === 1) await removeIfEmpty(ctx.root, from);
    return { moved, from, to, names };
  } catch (err) {
    throw moveFailure(err);
  }
}

// Finishes the moves that a killed engine left marked in `data`. Each
// account's documents still in its old folder are moved on (or their
// leftover copy removed); a document whose name is taken in the new folder
// by another file stays and is named through `warn`. Saves the
// configuration without the marks of the moves finished.
export async function finishPendingMoves(ctx, { data, save, warn }) {
  let next = data;
  for (const account of data.accounts.filter(pending)) {
    try {
      const fromDir = targetFolder(ctx.root, { id: account.id, folder: account[MARK] });
      const toDir = targetFolder(ctx.root, account);
      const from = fromDir === undefined ? null : await findFolderInside(ctx.root, fromDir).catch(() => null);
      if (from && toDir !== undefined && fromDir !== toDir) {
        const there = [account, ...data.accounts.filter((a) => a !== account && targetFolder(ctx.root, a) === fromDir)];
        const to = await makeFolderInside(ctx.root, toDir);
        if (to === undefined) throw new RpcError(OUTSIDE_ROOT);
        const names = await ownedNames(ctx, account, fromDir, there);
        const { kept } = await finishMove(from, to, names);
        for (const name of kept) {
          warn(`„${name}“ blieb in ${fromDir}: in ${toDir} liegt eine andere Datei dieses Namens.`);
        }
        // Also those a move cut short had emptied already.
        await removeEmptySubfolders(from, recordedSubfolders(filedRecords(ctx.snapshot[account.id])));
        if (there.length === 1) await removeIfEmpty(ctx.root, from);
      }
      next = withMark(next, account.id, undefined);
    } catch (err) {
      warn(`Die Dokumente von „${account.id}“ konnten nicht fertig verschoben werden: ${err.message}`);
    }
  }
  if (next !== data) await save(next);
  return next;
}

export const hasPendingMoves = (data) => data.accounts.some(pending);
