// Test helper: one engine that changes the master password and, when told,
// kills itself with SIGKILL at one step of the change.
//   node rekey-worker.mjs <configDir> <step|-> (the passwords on stdin: old\nnew\n)
// Prints "step <name>" as each step is reached, then "ok" or "error <text>".
import path from 'node:path';
import readline from 'node:readline';
import { Engine } from '../../src/engine/engine.mjs';

const [configDir, killAt] = process.argv.slice(2);
const lines = readline.createInterface({ input: process.stdin });
const [oldPassword, newPassword] = await new Promise((resolve) => {
  const got = [];
  lines.on('line', (l) => got.push(l) === 2 && resolve(got));
});
lines.close();
const engine = new Engine({
  configDir,
  documentsRoot: path.join(configDir, 'docs'),
  stepMs: 1,
  emit: () => {},
  env: { DBUS_SESSION_BUS_ADDRESS: '' },
});
await engine.unlock({ password: oldPassword });
try {
  await engine.automation.changePassword(
    { oldPassword, newPassword },
    {
      onStep: (step) => {
        process.stdout.write(`step ${step}\n`);
        if (step === killAt) process.kill(process.pid, 'SIGKILL');
      },
    },
  );
  process.stdout.write('ok\n');
} catch (err) {
  process.stdout.write(`error ${err.message}\n`);
}
