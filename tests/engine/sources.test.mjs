// What the engine tells the window about itself while still locked: which
// sources it fetches for real, and the terminal command that creates a
// configuration where it runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { initCommand } from '../../src/engine/install.mjs';
import { providerFor } from '../../src/engine/providers/index.mjs';
import { EngineClient, tempDirs } from './engine-client.mjs';

test('"sources" and "initCommand" answer before any configuration exists; real means a provider that reaches the source', async (t) => {
  const dirs = tempDirs(t);
  // The banks' addresses from the institute data, not the tests' closed port.
  const c = await EngineClient.start(dirs, { QUILLARO_FINTS_URL: '' });
  t.after(() => c.child.kill());
  const sources = await c.call('sources');
  for (const { key, real } of sources) {
    const provider = await providerFor(key);
    assert.equal(real, provider !== undefined && provider.simulatedBecause?.(key, {}) === undefined, key);
  }
  const byKey = Object.fromEntries(sources.map((s) => [s.key, s.real]));
  assert.equal(byKey.ovh, true);
  assert.equal(byKey.dkb, true);
  // No FinTS address is known for VW Bank: simulated, and its log says why.
  assert.equal(byKey['vw-bank'], false);
  assert.equal(byKey.amazon, false);
  assert.equal(new Set(sources.map((s) => s.key)).size, sources.length, 'a source is listed twice');
  // The banks' accounts carry options of their own (their editor asks for them), no other's.
  assert.deepEqual(
    sources.filter((s) => s.options === true).map((s) => s.key),
    ['dkb', 'vw-bank', 'fyrst', 'ing'],
  );
  // Run from the repository: the checkout's command.
  assert.equal(await c.call('initCommand'), 'node src/cli.mjs init');
});

test('an installed engine names the command its installation wrote beside it, and only a plain name', (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-install-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const marker = path.join(dir, 'installed.json');
  const cases = [
    ['{"command": "quillaro"}', 'quillaro init'],
    ['{"command": "quillaro-beta"}', 'quillaro-beta init'],
    [null, 'node src/cli.mjs init'],
    ['kein json', 'node src/cli.mjs init'],
    ['{"command": ""}', 'node src/cli.mjs init'],
    ['{"command": 7}', 'node src/cli.mjs init'],
    ['{"command": "rm -rf ~; quillaro"}', 'node src/cli.mjs init'],
    ['{"command": "$(touch x)"}', 'node src/cli.mjs init'],
  ];
  for (const [content, expected] of cases) {
    fs.rmSync(marker, { force: true });
    if (content !== null) fs.writeFileSync(marker, content);
    assert.equal(initCommand(marker), expected, String(content));
  }
});
