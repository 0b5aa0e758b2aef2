// Secrets and the engine's memory: no core dumps at all, and after "lock"
// no live object holds the master password or a credential.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';
import { test } from 'node:test';
import { CLI, engineEnv, initConfig, tempDirs } from './engine-client.mjs';

// The core size limit (soft, hard) of a running process.
function coreLimit(pid) {
  const line = fs
    .readFileSync(`/proc/${pid}/limits`, 'utf8')
    .split('\n')
    .find((l) => l.startsWith('Max core file size'));
  return line.replace('Max core file size', '').trim().split(/\s+/).slice(0, 2);
}

// Starts `node [nodeArgs] cli.mjs rpc` with core dumps allowed as far as
// the hard limit lets (so the engine itself has to forbid them) and talks to it.
function startEngine(t, dirs, nodeArgs = [], cwd = undefined) {
  const child = spawn(
    'sh',
    ['-c', 'ulimit -S -c "$(ulimit -H -c)"; exec "$@"', 'sh', process.execPath, ...nodeArgs, CLI, 'rpc'],
    {
      env: engineEnv(dirs),
      cwd,
      stdio: ['pipe', 'pipe', 'inherit'],
    },
  );
  t.after(() => child.kill('SIGKILL'));
  const lines = [];
  const waiters = [];
  readline.createInterface({ input: child.stdout }).on('line', (l) => {
    lines.push(JSON.parse(l));
    waiters.splice(0).forEach((w) => w());
  });
  let id = 0;
  const until = async (pred) => {
    while (!lines.some(pred)) await new Promise((resolve) => waiters.push(resolve));
    return lines.find(pred);
  };
  const call = async (method, params = null) => {
    const my = ++id;
    child.stdin.write(`${JSON.stringify({ id: my, method, params })}\n`);
    const reply = await until((m) => m.id === my);
    assert.equal(reply.error, undefined, `${method}: ${reply.error}`);
    return reply.result;
  };
  return { child, call, ready: until((m) => m.event === 'ready') };
}

test('the engine forbids core dumps of itself before it reads any secret', async (t) => {
  const dirs = tempDirs(t);
  const e = startEngine(t, dirs);
  await e.ready;
  assert.deepEqual(coreLimit(e.child.pid), ['0', '0']);
});

test('after lock no live object in the engine holds the master password or a credential', async (t) => {
  const dirs = tempDirs(t);
  // Random, so no copy of them sits in any source text.
  const password = `Pw-${crypto.randomBytes(9).toString('hex')}`;
  const credential = `Cr-${crypto.randomBytes(9).toString('hex')}`;
  initConfig(dirs, { password });
  fs.mkdirSync(dirs.docsDir, { recursive: true });
  // On SIGUSR2 node writes a heap snapshot (after a full collection) into its working folder.
  const e = startEngine(t, dirs, ['--heapsnapshot-signal=SIGUSR2'], dirs.docsDir);
  await e.ready;
  const snapshot = async () => {
    const before = new Set(fs.readdirSync(dirs.docsDir));
    e.child.kill('SIGUSR2');
    for (;;) {
      await e.call('configExists');
      const name = fs.readdirSync(dirs.docsDir).find((n) => n.endsWith('.heapsnapshot') && !before.has(n));
      const text = name ? fs.readFileSync(path.join(dirs.docsDir, name), 'utf8') : '';
      // The snapshot is one JSON object: complete once it parses.
      try {
        JSON.parse(text);
        return text;
      } catch {
        // Still being written.
      }
      await new Promise((resolve) => setTimeout(resolve, 100));
    }
  };

  await e.call('unlock', { password });
  await e.call('addAccount', {
    account: { id: 'k', label: 'K', source: 'dkb', credentials: { username: 'u', password: credential } },
  });
  await e.call('setAccountOption', { id: 'k', field: 'label', value: 'Konto' });
  // While unlocked the credential is held (the check would see it).
  assert.equal((await snapshot()).includes(credential), true);
  await e.call('lock');
  const heap = await snapshot();
  assert.equal(heap.includes(password), false, 'master password');
  assert.equal(heap.includes(credential), false, 'credential');
});
