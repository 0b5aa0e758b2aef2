// What the engine tells the window about itself while still locked: the
// sources it serves (how the window shows them, whether it fetches them for
// real and why not), and the terminal command that creates a configuration
// where it runs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { initCommand } from '../../src/engine/install.mjs';
import { providerFor, sourceList } from '../../src/engine/providers/index.mjs';
import { EngineClient, tempDirs } from './engine-client.mjs';

const CATALOGUE_KEYS = ['dkb', 'vw-bank', 'n26', 'fyrst', 'ing', 'gothaer', 'ovh', 'amazon'];

test('"sources" and "initCommand" answer before any configuration exists; "sources" describes every source the engine serves', async (t) => {
  const dirs = tempDirs(t);
  // The banks' addresses from the institute data, not the tests' closed port.
  const c = await EngineClient.start(dirs, { QUILLARO_FINTS_URL: '' });
  t.after(() => c.child.kill());
  const sources = await c.call('sources');
  // The window's eight in its order, then what the engine offers beyond them.
  assert.deepEqual(
    sources.map((s) => s.key),
    [...CATALOGUE_KEYS, 'fints', 'imap'],
  );
  const byKey = Object.fromEntries(sources.map((s) => [s.key, s]));
  for (const key of ['ovh', 'dkb', 'ing', 'fints', 'imap']) {
    assert.equal(byKey[key].real, true, key);
    assert.equal('reason' in byKey[key], false, key);
  }
  // Simulated: those without an open interface point to the mailbox; Fyrst
  // says what its provider lacks and what to use instead; VW Bank, which
  // the bank provider serves but cannot reach, says why and what to do.
  for (const key of ['n26', 'gothaer', 'amazon', 'vw-bank']) {
    assert.equal(byKey[key].real, false, key);
    assert.match(byKey[key].reason, /holt ein E-Mail-Postfach-Konto\.$/, key);
  }
  assert.equal(byKey.fyrst.real, false);
  assert.match(
    byKey.fyrst.reason,
    /^Für Fyrst ist die Bankleitzahl nicht eindeutig: .*welche gilt\. .*„Andere Bank \(FinTS\)“ mit seiner IBAN anlegen\.$/,
  );
  assert.match(byKey['vw-bank'].reason, /^VW Bank bietet keinen FinTS-Zugang, nur die PSD2-Schnittstelle/);
  assert.deepEqual(
    { ...byKey.fints, fields: byKey.fints.fields.map((f) => [f.key, f.label, f.type]) },
    {
      key: 'fints',
      label: 'Andere Bank (FinTS)',
      icon: '\u{1F3E6}',
      group: 'Banken',
      real: true,
      defaultFolder: 'Bank',
      options: true,
      fields: [
        ['bankCode', 'Bankleitzahl oder IBAN', 'text'],
        ['username', 'Anmeldename', 'text'],
        ['password', 'PIN', 'password'],
      ],
    },
  );
  assert.deepEqual(
    { ...byKey.imap, fields: byKey.imap.fields.map((f) => f.key) },
    {
      key: 'imap',
      label: 'E-Mail-Postfach (IMAP)',
      icon: '\u{1F4E7}',
      group: 'Sonstige',
      real: true,
      defaultFolder: 'E-Mail',
      fields: ['server', 'port', 'username', 'password', 'mailbox', 'rules'],
    },
  );
  // Every field in the editor's form; the password hidden.
  for (const { key, fields } of sources) {
    for (const f of fields) {
      assert.deepEqual(
        Object.keys(f).filter((k) => !['hint', 'value'].includes(k)),
        ['key', 'label', 'type', 'autocomplete'],
        key,
      );
      assert.ok(['text', 'password', 'multiline'].includes(f.type), `${key}.${f.key}`);
    }
    assert.equal(fields.find((f) => f.key === 'password')?.type ?? 'password', 'password', key);
  }
  // The banks' accounts carry options of their own (their editor asks for them), no other's.
  assert.deepEqual(
    sources.filter((s) => s.options === true).map((s) => s.key),
    ['dkb', 'vw-bank', 'fyrst', 'ing', 'fints'],
  );
  // Run from the repository: the checkout's command.
  assert.equal(await c.call('initCommand'), 'node src/cli.mjs init');
});

test('every field a provider needs is one its editor asks for, so an account made in the window can run', async () => {
  for (const { key, fields } of await sourceList({})) {
    const provider = await providerFor(key);
    if (provider === undefined) continue;
    const asked = new Set(fields.map((f) => f.key));
    for (const needed of provider.credentialFields) assert.ok(asked.has(needed.key), `${key} needs ${needed.key}`);
  }
});

test('a source whose provider does not load is described as simulated, with a reason; the others as before', async (t) => {
  const dirs = tempDirs(t);
  const hook = new URL('./broken-module.mjs', import.meta.url).href;
  const c = await EngineClient.start(dirs, {
    NODE_OPTIONS: `--import=${hook}`,
    QUILLARO_TEST_BROKEN_MODULE: '/providers/imap/index.mjs',
  });
  t.after(() => c.child.kill());
  const byKey = Object.fromEntries((await c.call('sources')).map((s) => [s.key, s]));
  assert.equal(byKey.imap.real, false);
  assert.equal(byKey.imap.reason, 'Die Anbindung für E-Mail-Postfach (IMAP) konnte nicht geladen werden.');
  assert.equal(byKey.ovh.real, true);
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
