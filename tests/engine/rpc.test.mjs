// The line protocol and the locked/unlocked rules, spoken to a real engine
// process.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { EngineClient, PASSWORD, initConfig, startUnlocked, tempDirs } from './engine-client.mjs';

const LOCKED = 'Konfiguration ist gesperrt. Bitte zuerst entsperren.';

const GATED = [
  ['listAccounts', null],
  ['addAccount', { account: { id: 'a', label: 'A', source: 'dkb', folder: 'DKB', credentials: {} } }],
  ['renameAccount', { oldId: 'a', newId: 'b' }],
  ['setAccountOption', { id: 'a', field: 'label', value: 'x' }],
  ['setCredentials', { id: 'a', credentials: { username: 'u' } }],
  ['checkAccountChange', { method: 'renameAccount', params: { oldId: 'a', newId: 'b' } }],
  ['removeAccount', { id: 'a' }],
  ['runAccount', { id: 'a' }],
  ['runAll', {}],
  ['listAccounts', 'not an object'],
];

test('ready comes first; without a configuration unlock explains how to create one', async (t) => {
  const dirs = tempDirs(t);
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  assert.deepEqual(c.lines[0], { event: 'ready' });
  assert.equal(await c.call('configExists'), false);
  await assert.rejects(c.call('unlock', { password: 'x' }), /Keine Konfiguration vorhanden.*init/);
  assert.equal(c.events('ready').length, 1);
});

test('while locked every gated method fails with the locked text; configExists, unlock, lock do not', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());

  for (const [method, params] of GATED) {
    await assert.rejects(c.call(method, params), { message: LOCKED }, method);
  }
  assert.equal(await c.call('configExists'), true);
  assert.equal(await c.call('lock'), null);
  await assert.rejects(c.call('unlock', { password: 'falsch' }), { message: 'Falsches Master-Passwort.' });
  await assert.rejects(c.call('listAccounts'), { message: LOCKED });

  assert.equal(await c.call('unlock', { password: PASSWORD }), null);
  assert.deepEqual(await c.call('listAccounts'), []);
  await c.call('lock');
  for (const [method, params] of GATED) {
    await assert.rejects(c.call(method, params), { message: LOCKED }, `${method} after lock`);
  }
});

test('malformed lines get an error reply when they carry an id, else are ignored; the engine stays up', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  c.send('kein json {');
  c.send('[1,2,3]');
  c.send('{"method":"listAccounts"}');
  c.send('"text"');
  c.send('{"id":{"x":1},"method":"lock"}');
  c.send('{"id":91}');
  c.send('{"id":92,"method":42}');
  c.send('{"id":93,"method":"gibtsNicht","params":null}');
  c.send('{"id":94,"method":"addAccount","params":[1]}');
  c.send('{"id":95,"method":"addAccount","params":{"account":"x"}}');
  const err = async (id) => (await c.waitFor((m) => m.id === id)).error;
  assert.match(await err(91), /method/);
  assert.match(await err(92), /method/);
  assert.equal(await err(93), 'Unbekannte Methode: gibtsNicht');
  assert.match(await err(94), /Parameter/);
  assert.match(await err(95), /account/);
  // Still serving, and still unlocked: the ignored "lock" had no valid id.
  assert.deepEqual(await c.call('listAccounts'), []);
  const ignored = c.stderr.split('\n').filter((l) => l.startsWith('Anfrage ignoriert')).length;
  assert.equal(ignored, 5);
  // Every reply is one line with the id and exactly one of result/error.
  for (const m of c.lines.filter((l) => l.event === undefined)) {
    assert.equal(Object.keys(m).length, 2);
    assert.ok('result' in m !== 'error' in m);
  }
});

test('changes persist across restarts', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const add = (id, extra = {}) =>
    c.call('addAccount', {
      account: {
        id,
        label: id.toUpperCase(),
        source: 'dkb',
        folder: 'DKB',
        credentials: { username: 'u', password: 'p' },
        ...extra,
      },
    });
  await add('eins');
  await add('zwei', { source: 'ovh', folder: 'OVH/Server', credentials: {} });
  await add('drei');
  await c.call('renameAccount', { oldId: 'eins', newId: 'uno' });
  await c.call('setAccountOption', { id: 'uno', field: 'label', value: 'Neu' });
  await c.call('setAccountOption', { id: 'uno', field: 'folder', value: 'Bank/Giro' });
  await c.call('setAccountOption', { id: 'uno', field: 'disabled', value: 'true' });
  await c.call('setCredentials', { id: 'zwei', credentials: { appKey: 'k', appSecret: 's', consumerKey: 'c' } });
  await c.call('removeAccount', { id: 'drei' });
  const before = await c.call('listAccounts');
  assert.equal(await c.stop(), 0);

  const d = await EngineClient.start(dirs);
  t.after(() => d.child.kill());
  await d.call('unlock', { password: PASSWORD });
  const after = await d.call('listAccounts');
  assert.deepEqual(after, before);
  assert.deepEqual(after, [
    { id: 'uno', label: 'Neu', source: 'dkb', folder: 'Bank/Giro', disabled: true, hasCredentials: true },
    { id: 'zwei', label: 'ZWEI', source: 'ovh', folder: 'OVH/Server', disabled: false, hasCredentials: true },
  ]);
  await d.call('setAccountOption', { id: 'uno', field: 'disabled', value: 'null' });
  assert.equal((await d.call('listAccounts'))[0].disabled, false);
});

test('the configuration file is encrypted, private and written atomically', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const secret = 'Sehr-Geheimes-Passwort-4711';
  await c.call('addAccount', {
    account: {
      id: 'mein-girokonto',
      label: 'Girokonto Familie',
      source: 'dkb',
      folder: 'DKB',
      credentials: { username: 'max.mustermann', password: secret },
    },
  });
  const file = path.join(dirs.configDir, 'config.enc');
  const bytes = fs.readFileSync(file);
  for (const needle of ['mein-girokonto', 'Girokonto Familie', 'max.mustermann', secret, PASSWORD, 'accounts']) {
    assert.equal(bytes.includes(Buffer.from(needle)), false, needle);
  }
  assert.equal(fs.statSync(file).mode & 0o777, 0o600);
  assert.equal(fs.statSync(dirs.configDir).mode & 0o777, 0o700);
  // Beside the file only its (empty, private) lock file.
  assert.deepEqual(fs.readdirSync(dirs.configDir).sort(), ['.config.enc.lock', 'config.enc']);
  assert.equal(fs.statSync(path.join(dirs.configDir, '.config.enc.lock')).size, 0);
  assert.equal(fs.statSync(path.join(dirs.configDir, '.config.enc.lock')).mode & 0o777, 0o600);
  // Credentials never come back out, not in lists and not in the log.
  const list = JSON.stringify(await c.call('listAccounts'));
  assert.equal(list.includes(secret) || list.includes('max.mustermann') || list.includes('credentials'), false);
  await c.call('runAll', {});
  const all = c.raw.join('\n') + c.stderr;
  assert.equal(all.includes(secret) || all.includes('max.mustermann') || all.includes(PASSWORD), false);
});

test('temporary files of interrupted writes are removed at unlock and after a save, never while their writer may live', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const dir = dirs.configDir;
  const ours = ['.config.enc.999.abc.tmp', '.config.enc.lock.999.0a1b2c', '.ledger.enc.4242.ff00.tmp'];
  const foreign = ['.config.enc.notizen', 'config.enc.999.abc.tmp', '.config.enc.x.abc.tmp', 'eigene.tmp'];
  const plant = () => [...ours, ...foreign].forEach((n) => fs.writeFileSync(path.join(dir, n), 'alter Stand'));
  const names = () =>
    fs
      .readdirSync(dir)
      .filter((n) => !['config.enc', '.config.enc.lock', '.ledger.enc.lock', 'ledger.enc'].includes(n))
      .sort();

  // A writer holds the lock (its save under way): nothing of its may go.
  plant();
  const holder = spawn('flock', ['-o', path.join(dir, '.config.enc.lock'), 'sleep', '600'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  assert.ok(names().includes('.config.enc.999.abc.tmp'));
  holder.kill('SIGKILL');
  await new Promise((resolve) => holder.on('exit', resolve));

  // Unlocking removes the configuration's and the ledger's leftovers, nothing else.
  await c.call('lock');
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(names(), [...foreign].sort());
  // So does a save, and loading and saving work as ever.
  plant();
  await c.call('addAccount', { account: { id: 'x', label: 'X', source: 'n26', folder: 'N26', credentials: {} } });
  assert.deepEqual(
    (await c.call('listAccounts')).map((a) => a.id),
    ['x'],
  );
  assert.deepEqual(
    names(),
    [...foreign, '.ledger.enc.4242.ff00.tmp'].sort(),
    'a configuration save leaves the ledger to its own lock',
  );
});

test('a corrupt or foreign configuration file gives a clear error, not a crash', async (t) => {
  const dirs = tempDirs(t);
  initConfig(dirs);
  const file = path.join(dirs.configDir, 'config.enc');
  const good = fs.readFileSync(file);
  const cases = [
    ['truncated', good.subarray(0, 30), /beschädigt/],
    ['not ours', Buffer.from('{"accounts":[]}'), /beschädigt/],
    [
      'absurd cost',
      (() => {
        const b = Buffer.from(good);
        b.writeUInt32BE(2 ** 30, 21);
        return b;
      })(),
      /beschädigt/,
    ],
    [
      'flipped ciphertext byte',
      (() => {
        const b = Buffer.from(good);
        b[60] ^= 1;
        return b;
      })(),
      /Falsches Master-Passwort/,
    ],
    [
      'flipped nonce byte (authenticated header)',
      (() => {
        const b = Buffer.from(good);
        b[40] ^= 1;
        return b;
      })(),
      /Falsches Master-Passwort/,
    ],
  ];
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  for (const [name, bytes, expected] of cases) {
    fs.writeFileSync(file, bytes);
    await assert.rejects(c.call('unlock', { password: PASSWORD }), expected, name);
    await assert.rejects(c.call('listAccounts'), /gesperrt/, name);
  }
  fs.writeFileSync(file, good);
  assert.equal(await c.call('unlock', { password: PASSWORD }), null);
});

// Each refusal of an edit, and the account member it is about, which
// "checkAccountChange" answers for the same edit with the same text.
test('account validation texts and the fields they are about', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const acc = (id, extra = {}) => ({
    account: { id, label: id, source: 'dkb', folder: 'DKB', credentials: {}, ...extra },
  });
  await c.call('addAccount', acc('a'));
  await c.call('addAccount', acc('b', { source: 'unbekannt-xyz' }));
  const folderText = 'Ungültiger Ordner "../x": nur Unterordner des Dokumentenordners sind erlaubt.';
  const cases = [
    ['addAccount', acc('a'), 'Konto "a" existiert bereits.', 'id'],
    ['addAccount', acc('  '), 'Account-ID darf nicht leer sein.', 'id'],
    ['addAccount', acc('c', { source: '' }), 'Quelle darf nicht leer sein.', 'source'],
    ['addAccount', acc('c', { label: 5 }), 'Bezeichnung muss ein Text sein.', 'label'],
    ['addAccount', acc('c', { folder: '../x' }), folderText, 'folder'],
    [
      'addAccount',
      acc('c', { credentials: { password: 5 } }),
      'Zugangsdaten: Feld "password" muss ein Text sein.',
      'credentials',
    ],
    ['addAccount', { account: 'x' }, 'Ungültige Parameter: "account" fehlt.', null],
    ['renameAccount', { oldId: 'a', newId: 'b' }, 'Konto "b" existiert bereits.', 'id'],
    ['renameAccount', { oldId: 'fehlt', newId: 'z' }, 'Konto "fehlt" nicht gefunden.', null],
    ['renameAccount', { oldId: 'a', newId: '' }, 'Neue Account-ID darf nicht leer sein.', 'id'],
    [
      'setAccountOption',
      { id: 'b', field: 'source', value: 'x' },
      'Unbekannte Option "source" (erlaubt: label, folder, disabled).',
      null,
    ],
    // A bank account has options of its source besides.
    [
      'setAccountOption',
      { id: 'a', field: 'source', value: 'x' },
      'Unbekannte Option "source" (erlaubt: label, folder, disabled, fintsUrl, tanMethod, accounts).',
      null,
    ],
    [
      'setAccountOption',
      { id: 'a', field: 'fintsUrl', value: 'http://fints.example.de/' },
      'Die FinTS-Adresse muss eine https-Adresse sein (ohne Benutzername und Passwort).',
      'fintsUrl',
    ],
    [
      'setAccountOption',
      { id: 'a', field: 'disabled', value: 'vielleicht' },
      'Ungültiger Wert für "disabled": "vielleicht" (erwartet "true" oder "null").',
      'disabled',
    ],
    ['setAccountOption', { id: 'a', field: 'folder', value: '../x' }, folderText, 'folder'],
    ['setAccountOption', { id: 'fehlt', field: 'label', value: 'x' }, 'Konto "fehlt" nicht gefunden.', null],
    ['setCredentials', { id: 'fehlt', credentials: {} }, 'Konto "fehlt" nicht gefunden.', null],
    ['setCredentials', { id: 'a', credentials: [] }, 'Zugangsdaten müssen ein Objekt sein.', 'credentials'],
    ['removeAccount', { id: 'fehlt' }, 'Konto "fehlt" nicht gefunden.'],
    ['runAccount', { id: 'fehlt' }, 'Konto "fehlt" nicht gefunden.'],
  ];
  for (const [method, params, message, field] of cases) {
    const what = `${method} ${JSON.stringify(params)}`;
    if (field !== undefined) {
      assert.deepEqual(await c.call('checkAccountChange', { method, params }), { field, message }, what);
    }
    await assert.rejects(c.call(method, params), { message }, what);
  }
  // Nothing of the failed calls or the checks changed the list.
  assert.deepEqual(await c.call('listAccounts'), [
    { id: 'a', label: 'a', source: 'dkb', folder: 'DKB', disabled: false, hasCredentials: false },
    { id: 'b', label: 'b', source: 'unbekannt-xyz', folder: 'DKB', disabled: false, hasCredentials: false },
  ]);
  // An edit the engine takes is answered null and stays undone until sent.
  const rename = { oldId: 'a', newId: 'z' };
  assert.equal(await c.call('checkAccountChange', { method: 'renameAccount', params: rename }), null);
  assert.equal((await c.call('listAccounts'))[0].id, 'a');
  for (const [params, message] of [
    [{ method: 'removeAccount', params: { id: 'a' } }, /^Unbekannte Änderung "removeAccount" \(erlaubt: addAccount, /],
    [{ method: 'renameAccount', params: 'x' }, /^Ungültige Parameter/],
  ]) {
    await assert.rejects(c.call('checkAccountChange', params), { message }, JSON.stringify(params));
  }
  await c.call('renameAccount', { oldId: 'a', newId: 'a' });
});

test('folders that could leave the documents root are refused', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const bad = ['/etc', '..', '../x', 'a/../../b', 'a/./b', 'a//b', 'a\\..\\b', 'a\nb', ' /abs'];
  for (const folder of bad) {
    await assert.rejects(
      c.call('addAccount', {
        account: { id: `x${bad.indexOf(folder)}`, label: 'x', source: 'dkb', folder, credentials: {} },
      }),
      /Ungültiger Ordner/,
      JSON.stringify(folder),
    );
  }
  await c.call('addAccount', { account: { id: 'ok', label: 'ok', source: 'dkb', folder: 'DKB', credentials: {} } });
  for (const folder of bad) {
    await assert.rejects(c.call('setAccountOption', { id: 'ok', field: 'folder', value: folder }), /Ungültiger Ordner/);
  }
  // Accepted forms: sub-folders, and surrounding blanks or a trailing slash dropped.
  const good = [
    ['Bank/Giro', 'Bank/Giro'],
    ['  VW-BANK/ ', 'VW-BANK'],
    ['..hidden', '..hidden'],
    ['Konto 2024', 'Konto 2024'],
  ];
  for (const [input, stored] of good) {
    await c.call('setAccountOption', { id: 'ok', field: 'folder', value: input });
    assert.equal((await c.call('listAccounts'))[0].folder, stored);
  }
  assert.equal((await c.call('listAccounts')).length, 1);
});

// Writes `total` bytes of `fill` without holding them all, waiting for the
// pipe to drain as it goes.
async function writeHuge(stream, prefix, total, suffix) {
  const block = Buffer.alloc(1024 * 1024, 'a');
  const write = (b) => (stream.write(b) ? Promise.resolve() : new Promise((r) => stream.once('drain', r)));
  await write(prefix);
  for (let left = total; left > 0; left -= block.length) {
    await write(left >= block.length ? block : block.subarray(0, left));
  }
  await write(suffix);
}

test('an over-long line gets an error reply (or is ignored without an id) and the engine keeps serving', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  // Past the length a JavaScript string can have, so the line cannot be held whole.
  await writeHuge(c.child.stdin, '{"id":"gross","method":"listAccounts","params":{"x":"', 600 * 1024 * 1024, '"}}\n');
  assert.match((await c.waitFor((m) => m.id === 'gross')).error, /^Anfrage zu lang: höchstens \d+ MiB je Zeile\.$/);
  // Without a readable id only standard error says why; split by "\r" this time.
  await writeHuge(c.child.stdin, '{"method":"lock","id":7,"p":"', 40 * 1024 * 1024, '"}\r');
  // A line below the bound is still read whole, and the one after it too.
  c.send(
    `{"id":8,"method":"listAccounts","params":{"pad":"${'b'.repeat(4 * 1024 * 1024)}"}}\r\n{"id":9,"method":"listAccounts"}`,
  );
  assert.deepEqual((await c.waitFor((m) => m.id === 8)).result, []);
  assert.deepEqual((await c.waitFor((m) => m.id === 9)).result, []);
  assert.equal(
    c.lines.some((m) => m.id === 7),
    false,
  );
  assert.match(c.stderr, /Anfrage ignoriert: Anfrage zu lang/);
  assert.equal(c.exitCode, undefined);
});

test('a lock takes effect for every request read after it, even before its reply', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const account = { id: 'a', label: 'A', source: 'dkb', folder: 'DKB', credentials: {} };
  // One write, so the engine reads all three before answering any.
  c.send(
    [
      JSON.stringify({ id: 'add', method: 'addAccount', params: { account } }),
      JSON.stringify({ id: 'lock', method: 'lock' }),
      ...GATED.map(([method, params], i) => JSON.stringify({ id: `after${i}`, method, params })),
    ].join('\n'),
  );
  // What was read before the lock still completes.
  assert.equal((await c.waitFor((m) => m.id === 'add')).result, null);
  assert.equal((await c.waitFor((m) => m.id === 'lock')).result, null);
  for (const [i, [method]] of GATED.entries()) {
    assert.equal((await c.waitFor((m) => m.id === `after${i}`)).error, LOCKED, method);
  }
  // Unlocking again opens it, with the change made before the lock.
  c.send(
    [
      JSON.stringify({ id: 'u', method: 'unlock', params: { password: PASSWORD } }),
      JSON.stringify({ id: 'l', method: 'lock' }),
      JSON.stringify({ id: 'x', method: 'listAccounts' }),
    ].join('\n'),
  );
  assert.equal((await c.waitFor((m) => m.id === 'x')).error, LOCKED);
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(
    (await c.call('listAccounts')).map((a) => a.id),
    ['a'],
  );
});
