// Test helper: one engine's run writing the run ledger, for the ledger's
// stress test. Each "account" of its run changes two entries in memory (its
// own counter and its column of a shared entry) and writes both with one
// flush, as the runner does at an account's end; with `plain` it writes each
// change at once through the engine's own handle (one flock(1) per write)
// instead.
//
// Arguments: configDir, key and salt (hex), name, mode ("run" or "plain").
// Output lines: {"helper": pid} once the run's lock helper is up, then
// {"confirmed": n} after each write that resolved (n is the counter now on
// disk), {"busy": true} for a write refused as busy; {"spawns": n} at the end
// of input (the processes its writes started).
import childProcess from 'node:child_process';
import fs from 'node:fs';
import { syncBuiltinESMExports } from 'node:module';
import readline from 'node:readline';

let spawns = 0;
const spawn = childProcess.spawn;
childProcess.spawn = (...args) => {
  spawns += 1;
  return spawn(...args);
};
syncBuiltinESMExports();

const { openLedger } = await import('../../src/engine/ledger.mjs');
const { RunLedger } = await import('../../src/engine/runledger.mjs');

const [configDir, key, salt, name, mode] = process.argv.slice(2);
const session = { key: Buffer.from(key, 'hex'), salt: Buffer.from(salt, 'hex') };
const out = (obj) => process.stdout.write(`${JSON.stringify(obj)}\n`);
const handle = await openLedger(configDir, session, { holdLock: mode === 'run' });
const ledger = mode === 'run' ? new RunLedger(handle) : handle;
// Counted from here: opening may have tidied leftovers under a lock of its own.
spawns = 0;

const bump = (e) => ({ n: (e?.n ?? 0) + 1 });
const column = (e) => ({ ...e, [name]: (e?.[name] ?? 0) + 1 });

let stopped = false;
readline.createInterface({ input: process.stdin }).on('close', () => {
  stopped = true;
});

let reported = false;
while (!stopped) {
  try {
    let own;
    if (mode === 'run') {
      own = await ledger.update(name, bump);
      await ledger.update('gemeinsam', column);
      await ledger.flush();
    } else {
      own = await ledger.update(name, bump);
      await ledger.update('gemeinsam', column);
    }
    out({ confirmed: own.n });
  } catch (err) {
    if (!/anderen Fenster/.test(err.message)) throw err;
    out({ busy: true });
  }
  if (!reported && mode === 'run') {
    const kids = fs.readFileSync(`/proc/${process.pid}/task/${process.pid}/children`, 'utf8').trim();
    if (kids !== '') out({ helper: Number(kids.split(' ')[0]) });
    reported = true;
  }
}
out({ spawns });
handle.close();
