// Two journeys under Orca at once, as when two developers (or a developer's
// own screen reader and a test) share a machine: each runs the whole
// keyboard session of screen_reader.test.mjs with its own Orca on a display
// of its own, and both pass.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const HERE = path.dirname(fileURLToPath(import.meta.url));
const REPO = path.resolve(HERE, '../..');

/** Runs the journey on a private Xvfb; resolves to its exit code and output. */
function journey() {
  const env = { ...process.env };
  delete env.DISPLAY;
  // A test runner of its own, not a part of this one.
  delete env.NODE_TEST_CONTEXT;
  const script = [
    '. scripts/with-display.sh',
    'ensure_display',
    `"${process.execPath}" --test --test-name-pattern='a session by keys' tests/e2e/screen_reader.test.mjs`,
  ].join(' && ');
  const child = spawn('bash', ['-c', script], { cwd: REPO, env, stdio: ['ignore', 'pipe', 'pipe'] });
  let output = '';
  child.stdout.on('data', (d) => (output += d));
  child.stderr.on('data', (d) => (output += d));
  return new Promise((resolve) => child.on('close', (code) => resolve({ code, output })));
}

test('two journeys under Orca at once both pass', { timeout: 560000 }, async () => {
  const runs = await Promise.all([journey(), journey()]);
  for (const [i, { code, output }] of runs.entries()) {
    assert.equal(code, 0, `journey ${i + 1}:\n${output}`);
    assert.match(output, /^# pass 1$/m, `journey ${i + 1}:\n${output}`);
  }
});
