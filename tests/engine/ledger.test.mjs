// The run ledger: encrypted bookkeeping beside the configuration, read fresh
// on every call, updated per account under its own lock; a run's view of it,
// written once per account.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { LEDGER_MESSAGES, openLedger } from '../../src/engine/ledger.mjs';
import { RunLedger } from '../../src/engine/runledger.mjs';
import { keyOfConfig, writeConfigWithParams } from './config-crypt.mjs';
import { EngineClient, PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';

const LEDGER = fileURLToPath(new URL('../../src/engine/ledger.mjs', import.meta.url));
const fakeSession = () => ({ key: crypto.randomBytes(32), salt: crypto.randomBytes(16) });
const ledgerFile = (dir) => path.join(dir, 'ledger.enc');

function folder(t) {
  const { configDir } = tempDirs(t);
  fs.mkdirSync(configDir, { mode: 0o700 });
  return configDir;
}

test('round trip: entries come back as written, the file is private and shows nothing in the clear', async (t) => {
  const dir = folder(t);
  const session = fakeSession();
  const warnings = [];
  const ledger = await openLedger(dir, session, { onWarning: (w) => warnings.push(w) });
  assert.equal(await ledger.get('girokonto'), undefined, 'a missing file reads as empty');
  assert.deepEqual(await ledger.all(), {});

  const entry = { lastRun: '2026-12-16T10:00:00Z', systemId: 'Geheime-System-ID-42', filed: ['a.pdf', 'b.pdf'] };
  assert.deepEqual(await ledger.update('girokonto', () => entry), entry);
  assert.deepEqual(await ledger.update('__proto__', (e) => ({ runs: (e?.runs ?? 0) + 1 })), { runs: 1 });
  assert.deepEqual(await ledger.update('girokonto', (e) => ({ ...e, filed: [...e.filed, 'c.pdf'] })), {
    ...entry,
    filed: ['a.pdf', 'b.pdf', 'c.pdf'],
  });
  // A second handle (another window) reads what the first wrote.
  const other = await openLedger(dir, session);
  assert.deepEqual(Object.keys(await other.all()).sort(), ['__proto__', 'girokonto']);
  assert.equal(Object.getPrototypeOf(await other.all()), Object.prototype);
  assert.deepEqual((await other.get('girokonto')).filed, ['a.pdf', 'b.pdf', 'c.pdf']);
  // Returned entries are copies: changing one changes nothing stored.
  (await other.get('girokonto')).filed.push('x.pdf');
  assert.equal((await ledger.get('girokonto')).filed.length, 3);

  // A throwing or non-object callback leaves the file alone.
  const before = fs.readFileSync(ledgerFile(dir));
  await assert.rejects(
    ledger.update('girokonto', () => {
      throw new Error('nein');
    }),
    /nein/,
  );
  await assert.rejects(
    ledger.update('girokonto', () => [1, 2]),
    /JSON-Objekt/,
  );
  assert.deepEqual(fs.readFileSync(ledgerFile(dir)), before);
  // An entry that would make the file too large to read back is refused.
  await assert.rejects(
    ledger.update('girokonto', () => ({ riesig: 'x'.repeat(65 * 1024 * 1024) })),
    /zu groß/,
  );
  assert.deepEqual(fs.readFileSync(ledgerFile(dir)), before);
  // Undefined removes the entry.
  assert.equal(await ledger.update('__proto__', () => undefined), undefined);
  assert.deepEqual(Object.keys(await ledger.all()), ['girokonto']);

  const bytes = fs.readFileSync(ledgerFile(dir));
  for (const needle of ['girokonto', 'Geheime-System-ID-42', 'a.pdf', 'lastRun'])
    assert.equal(bytes.includes(needle), false, needle);
  assert.equal(fs.statSync(ledgerFile(dir)).mode & 0o777, 0o600);
  // Written twice with the same content, the file differs (fresh nonce).
  await ledger.update('girokonto', (e) => e);
  assert.notDeepEqual(fs.readFileSync(ledgerFile(dir)), bytes);
  assert.deepEqual(warnings, []);

  // Closed: every later call rejects.
  ledger.close();
  for (const call of [
    () => ledger.get('girokonto'),
    () => ledger.all(),
    () => ledger.update('x', () => ({})),
    () => ledger.remove('girokonto'),
  ]) {
    await assert.rejects(call(), /geschlossen/);
  }
  assert.ok(await other.get('girokonto'));
});

test('rename and remove move and drop one entry and leave the others', async (t) => {
  const dir = folder(t);
  const ledger = await openLedger(dir, fakeSession());
  for (const id of ['a', 'b', 'c']) await ledger.update(id, () => ({ id }));
  await ledger.rename('a', 'neu');
  await ledger.rename('fehlt', 'x');
  await ledger.remove('b');
  await ledger.remove('gibt-es-nicht');
  assert.deepEqual(await ledger.all(), { c: { id: 'c' }, neu: { id: 'a' } });
});

test('a ledger of another key or a damaged file reads as empty with one warning; the next write starts afresh', async (t) => {
  const dir = folder(t);
  const first = await openLedger(dir, fakeSession());
  await first.update('a', () => ({ n: 1 }));
  for (const spoil of [
    () => {},
    () => {
      const buf = fs.readFileSync(ledgerFile(dir));
      buf[buf.length - 20] ^= 1;
      fs.writeFileSync(ledgerFile(dir), buf);
    },
    () => fs.writeFileSync(ledgerFile(dir), 'kein Protokoll'),
  ]) {
    await first.update('a', () => ({ n: 1 }));
    spoil();
    const warnings = [];
    const second = await openLedger(dir, fakeSession(), { onWarning: (w) => warnings.push(w) });
    assert.equal(await second.get('a'), undefined);
    assert.deepEqual(await second.all(), {});
    assert.equal(warnings.length, 1);
    assert.match(warnings[0], /Abrufprotokoll .* beschädigt/);
    await second.update('b', () => ({ n: 2 }));
    assert.deepEqual(await second.all(), { b: { n: 2 } });
    // The file is now the second key's: the first handle in turn reads it as empty.
    const firstWarnings = [];
    const again = await openLedger(
      dir,
      { key: Buffer.alloc(32, 7), salt: Buffer.alloc(16) },
      { onWarning: (w) => firstWarnings.push(w) },
    );
    assert.deepEqual(await again.all(), {});
    assert.equal(firstWarnings.length, 1);
  }
});

// Another process updating the ledger `rounds` times: each round adds one to
// the counter of a shared account and of its own.
function updater(dir, session, own, rounds) {
  const script = `
    import { openLedger } from ${JSON.stringify(LEDGER)};
    const [dir, key, salt, own, rounds] = process.argv.slice(1);
    const ledger = await openLedger(dir, { key: Buffer.from(key, 'hex'), salt: Buffer.from(salt, 'hex') });
    for (let i = 0; i < Number(rounds); i++) {
      await ledger.update('gemeinsam', (e) => ({ n: (e?.n ?? 0) + 1 }));
      await ledger.update(own, (e) => ({ n: (e?.n ?? 0) + 1 }));
    }`;
  const child = spawn(
    process.execPath,
    [
      '--input-type=module',
      '-e',
      script,
      dir,
      session.key.toString('hex'),
      session.salt.toString('hex'),
      own,
      String(rounds),
    ],
    { stdio: ['ignore', 'ignore', 'pipe'] },
  );
  let stderr = '';
  child.stderr.on('data', (d) => (stderr += d));
  return new Promise((resolve, reject) =>
    child.on('close', (code) => (code === 0 ? resolve() : reject(new Error(stderr)))),
  );
}

test('two processes updating the same and different accounts at once lose no update', async (t) => {
  const dir = folder(t);
  const session = fakeSession();
  const rounds = 40;
  await Promise.all([updater(dir, session, 'eins', rounds), updater(dir, session, 'zwei', rounds)]);
  const ledger = await openLedger(dir, session);
  assert.deepEqual(await ledger.all(), { gemeinsam: { n: 2 * rounds }, eins: { n: rounds }, zwei: { n: rounds } });
});

test("the engine moves and drops an account's entry with the account and keeps it across lock and unlock", async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  for (const id of ['alt', 'weg', 'bleibt']) await c.call('addAccount', { account: { id, label: id, source: 'dkb' } });
  // The ledger's key as the engine derives it: from the unlocked configuration's key.
  const ledger = await openLedger(dirs.configDir, keyOfConfig(path.join(dirs.configDir, 'config.enc'), PASSWORD));
  for (const id of ['alt', 'weg', 'bleibt']) await ledger.update(id, () => ({ von: id }));

  await c.call('renameAccount', { oldId: 'alt', newId: 'neu' });
  await c.call('removeAccount', { id: 'weg' });
  assert.deepEqual(await ledger.all(), { bleibt: { von: 'bleibt' }, neu: { von: 'alt' } });
  // A refused change leaves the ledger alone.
  await assert.rejects(c.call('renameAccount', { oldId: 'neu', newId: 'bleibt' }));
  await assert.rejects(c.call('removeAccount', { id: 'fehlt' }));
  await c.call('lock');
  await c.call('unlock', { password: PASSWORD });
  await c.call('renameAccount', { oldId: 'neu', newId: 'wieder' });
  assert.deepEqual(await ledger.all(), { bleibt: { von: 'bleibt' }, wieder: { von: 'alt' } });
  assert.equal(c.events('log').filter((e) => e.payload.level === 'WARN').length, 0);
});

test('when an older configuration moves to a new key at its next save, the ledger moves with it', async (t) => {
  const dirs = tempDirs(t);
  fs.mkdirSync(dirs.configDir, { mode: 0o700 });
  const file = path.join(dirs.configDir, 'config.enc');
  const old = writeConfigWithParams(file, { N: 2 ** 14, r: 8, p: 1 }, { version: 1, accounts: [] }, PASSWORD);
  await (await openLedger(dirs.configDir, old)).update('konto', () => ({ letzterAbruf: 'gestern' }));
  const c = await EngineClient.start(dirs);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  await c.call('addAccount', { account: { id: 'konto', label: 'Konto', source: 'dkb' } });
  const now = keyOfConfig(file, PASSWORD);
  assert.notDeepEqual(now.salt, old.salt);
  assert.deepEqual(await (await openLedger(dirs.configDir, now)).all(), { konto: { letzterAbruf: 'gestern' } });
  assert.equal(c.events('log').filter((e) => e.payload.level === 'WARN').length, 0);
});

test("a run's view keeps changes in memory and writes them in one go on the file's entries; a failed write keeps them", async (t) => {
  const dir = folder(t);
  const session = fakeSession();
  const warnings = [];
  const handle = await openLedger(dir, session, { holdLock: true });
  t.after(() => handle.close());
  const run = new RunLedger(handle, { onWarning: (w) => warnings.push(w) });
  const other = await openLedger(dir, session);
  await other.update('konto', () => ({ documents: ['alt.pdf'] }));
  const written = () => fs.statSync(ledgerFile(dir)).ino;
  const before = written();

  await run.update('konto', (e) => ({ ...e, fints: { statements: ['2026-1'] } }));
  await run.update('konto', (e) => ({ ...e, lastRun: { at: 1 } }));
  await run.update('neu', () => ({ n: 1 }));
  assert.deepEqual(await run.get('konto'), {
    documents: ['alt.pdf'],
    fints: { statements: ['2026-1'] },
    lastRun: { at: 1 },
  });
  assert.equal((await run.all()).neu.n, 1);
  assert.equal(written(), before, 'nothing written before the flush');
  assert.equal(run.pending, 3);

  // Another window changes the entry meanwhile: its key stays.
  await other.update('konto', (e) => ({ ...e, documents: [...e.documents, 'neu.pdf'] }));
  const ino = written();
  await run.flush();
  assert.notEqual(written(), ino);
  assert.equal(run.pending, 0);
  assert.deepEqual(await other.all(), {
    konto: { documents: ['alt.pdf', 'neu.pdf'], fints: { statements: ['2026-1'] }, lastRun: { at: 1 } },
    neu: { n: 1 },
  });
  // Nothing pending writes nothing.
  const flushed = written();
  await run.flush();
  assert.equal(written(), flushed);

  // A change that the file's entry makes fail is left out, with a warning.
  await run.update('neu', (e) => {
    if (e?.gesperrt) throw new Error('gesperrt');
    return { n: (e?.n ?? 0) + 1 };
  });
  await other.update('neu', () => ({ gesperrt: true }));
  await run.flush();
  assert.deepEqual(await other.get('neu'), { gesperrt: true });
  assert.equal(warnings.length, 1);
  assert.match(warnings[0], /nicht übernommen \(gesperrt\)/);
  // A throwing change is refused at once and never kept.
  await assert.rejects(
    run.update('konto', () => {
      throw new Error('nein');
    }),
    /nein/,
  );
  await assert.rejects(
    run.update('konto', () => [1]),
    /JSON-Objekt/,
  );
  assert.equal(run.pending, 0);

  // The lock held elsewhere past the wait: the write is refused as busy and
  // its changes wait for the next flush, which takes a new lock helper.
  const holder = spawn('flock', ['-o', path.join(dir, '.ledger.enc.lock'), 'sleep', '600'], { stdio: 'ignore' });
  t.after(() => holder.kill('SIGKILL'));
  await new Promise((resolve) => setTimeout(resolve, 300));
  await run.update('konto', (e) => ({ ...e, lastRun: { at: 2 } }));
  await assert.rejects(run.flush(), { message: LEDGER_MESSAGES.BUSY });
  assert.equal(run.pending, 1);
  holder.kill('SIGKILL');
  await new Promise((resolve) => holder.on('exit', resolve));
  await run.flush();
  assert.deepEqual((await other.get('konto')).lastRun, { at: 2 });
});

test("a run's lock helper refuses a lock path that is no file, and is gone once the handle closes", async (t) => {
  const dir = folder(t);
  const session = fakeSession();
  fs.symlinkSync('/tmp', path.join(dir, '.ledger.enc.lock'));
  const handle = await openLedger(dir, session, { holdLock: true });
  await assert.rejects(
    handle.update('a', () => ({})),
    /keine gewöhnliche Datei, sondern ein symbolischer Link/,
  );
  fs.unlinkSync(path.join(dir, '.ledger.enc.lock'));
  await handle.update('a', () => ({ n: 1 }));
  const children = () => fs.readFileSync(`/proc/${process.pid}/task/${process.pid}/children`, 'utf8').trim();
  const helper = Number(children().split(' ').at(-1));
  assert.ok(helper > 0, 'a helper runs while the handle is open');
  handle.close();
  const deadline = Date.now() + 5000;
  while (fs.existsSync(`/proc/${helper}`) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 20));
  assert.equal(fs.existsSync(`/proc/${helper}`), false);
  // The lock is free again: another handle writes at once.
  await (await openLedger(dir, session)).update('a', () => ({ n: 2 }));
});

test('a configuration moving to a new key during a run takes the run along: nothing of the ledger is lost', async (t) => {
  const dirs = tempDirs(t);
  fs.mkdirSync(dirs.configDir, { mode: 0o700 });
  const file = path.join(dirs.configDir, 'config.enc');
  const account = {
    id: 'lauf',
    label: 'Lauf',
    source: 'gothaer',
    credentials: { username: 'u', password: 'geheim-1' },
  };
  const old = writeConfigWithParams(file, { N: 2 ** 14, r: 8, p: 1 }, { version: 1, accounts: [account] }, PASSWORD);
  await (await openLedger(dirs.configDir, old)).update('bleibt', () => ({ letzterAbruf: 'gestern' }));
  const c = await EngineClient.start(dirs, { QUILLARO_RUN_STEP_MS: '300' });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  const run = c.request('runAccount', { id: 'lauf' });
  await c.waitFor((m) => m.event === 'account-start');
  // The first save during the run writes the configuration under a new key.
  await c.call('addAccount', { account: { id: 'neu', label: 'Neu', source: 'dkb' } });
  assert.equal((await run).result, null);
  const now = keyOfConfig(file, PASSWORD);
  assert.notDeepEqual(now.salt, old.salt);
  const all = await (await openLedger(dirs.configDir, now)).all();
  assert.deepEqual(all.bleibt, { letzterAbruf: 'gestern' });
  assert.equal(all.lauf?.lastRun?.outcome, 'simulated');
  assert.deepEqual(
    c.events('log').filter((e) => e.payload.level === 'WARN' && /Abrufprotokoll/.test(e.payload.message)),
    [],
  );
});
