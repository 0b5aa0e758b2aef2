// Test helper: changes one account's folder with its documents, as the
// engine does, and kills itself (SIGKILL) right before step number
// `killAt` of the move (0: never). With "exdev" every rename between two
// folders fails as it does across file systems, so documents are copied.
//   node move-worker.mjs CONFIG_DIR DOCUMENTS_ROOT ID NEW_FOLDER KILL_AT [exdev]
// Prints {"steps": n} when it was not killed.
import fsp from 'node:fs/promises';
import path from 'node:path';
import { setAccountOption } from '../../src/engine/accounts.mjs';
import { changeFolderMoving } from '../../src/engine/documents/folderchange.mjs';
import { openLedger } from '../../src/engine/ledger.mjs';
import { openConfig, withSaveLock } from '../../src/engine/store.mjs';
import { PASSWORD } from './engine-client.mjs';

const [configDir, root, id, folder, killAt, mode] = process.argv.slice(2);
const { session, data } = await openConfig(configDir, PASSWORD);
const ledger = await openLedger(configDir, session);
const ctx = {
  root,
  accounts: data.accounts,
  snapshot: await ledger.snapshot(),
  isNew: () => false,
  sourceLabel: String,
};
let steps = 0;
const onStep = () => {
  steps += 1;
  if (steps === Number(killAt)) process.kill(process.pid, 'SIGKILL');
};
const exdev = {
  rename: async (from, to) => {
    if (path.dirname(from) !== path.dirname(to)) throw Object.assign(new Error('EXDEV'), { code: 'EXDEV' });
    await fsp.rename(from, to);
  },
};
const next = setAccountOption(data, id, 'folder', folder);
await withSaveLock(configDir, session, (save) =>
  changeFolderMoving(ctx, { data, next, id, save, onStep, ops: mode === 'exdev' ? exdev : undefined }),
);
process.stdout.write(`${JSON.stringify({ steps })}\n`);
