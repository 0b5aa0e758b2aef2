// Test helper: one engine that saves on request, for the save stress test.
// It runs the engine's own Engine class on the configuration but takes the
// unlocked key from its parent instead of deriving it, since a fresh scrypt
// for every restart and every reload would take the test minutes.
//
// Input lines:  {"key","salt","N","r","p"} once, then {"seq","id"}: add the
//               account `id`.
// Output lines: {"ready":true}, then {"seq","ok":true} or {"seq","ok":false,"error"}.
// After a failed save the worker reads the file again, as a user would by
// unlocking again.
import path from 'node:path';
import readline from 'node:readline';
import { Engine } from '../../src/engine/engine.mjs';
import { readConfigWithKey } from './config-crypt.mjs';

const [configDir] = process.argv.slice(2);
const engine = new Engine({ configDir, documentsRoot: path.join(configDir, 'docs'), stepMs: 1, emit: () => {} });
let secret;

function reload() {
  const { data, digest } = readConfigWithKey(path.join(configDir, 'config.enc'), secret.key);
  engine.session = { key: Buffer.from(secret.key), salt: secret.salt, params: secret.params, digest };
  engine.data = data;
}

const out = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);

readline.createInterface({ input: process.stdin }).on('line', async (line) => {
  const msg = JSON.parse(line);
  if (msg.key !== undefined) {
    secret = {
      key: Buffer.from(msg.key, 'hex'),
      salt: Buffer.from(msg.salt, 'hex'),
      params: { N: msg.N, r: msg.r, p: msg.p },
    };
    reload();
    out({ ready: true });
    return;
  }
  try {
    await engine.call('addAccount', { account: { id: msg.id, label: msg.id, source: 'dkb' } });
    out({ seq: msg.seq, ok: true });
  } catch (err) {
    out({ seq: msg.seq, ok: false, error: err.message });
    reload();
  }
});
