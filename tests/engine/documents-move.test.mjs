// A changed folder takes its documents along ("setAccountOption" for the
// folder with moveDocuments): none, one and a thousand documents, a name
// taken in the new folder, an engine killed at every step of a move (by
// rename and by copy), a folder two accounts share, and the ledger still
// knowing every document afterwards, so the next run files nothing twice.
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { openLedger } from '../../src/engine/ledger.mjs';
import { openConfig } from '../../src/engine/store.mjs';
import { PASSWORD, startUnlocked, tempDirs, unlockedOn, initConfig, EngineClient } from './engine-client.mjs';
import { addBank, approver, fakeFor, IBAN, listing, ofAccount, PIN, STATEMENTS } from './fints-helpers.mjs';

const WORKER = fileURLToPath(new URL('./move-worker.mjs', import.meta.url));

// Writes documents `names` ("sub/name" in a subfolder) into `dir`, each
// with bytes of its own.
function fill(dir, names) {
  fs.mkdirSync(dir, { recursive: true });
  for (const name of names) {
    fs.mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
    fs.writeFileSync(path.join(dir, name), `%PDF-1.4 ${name}\n`);
  }
}

// Every file below `dir` as "sub/name", sorted ([] when there is no `dir`).
const tree = (dir) =>
  fs.existsSync(dir)
    ? fs
        .readdirSync(dir, { recursive: true })
        .filter((n) => fs.lstatSync(path.join(dir, n)).isFile())
        .sort()
    : [];

// Records `names` in the run ledger as filed by account `id`, as a run does.
async function recordAs(dirs, id, names) {
  const { session } = await openConfig(dirs.configDir, PASSWORD);
  const ledger = await openLedger(dirs.configDir, session);
  await ledger.update(id, () => ({ documents: Object.fromEntries(names.map((n) => [n, { filed: 1 }])) }));
  ledger.close();
}

const move = (c, id, value, moveDocuments = true) =>
  c.call('setAccountOption', { id, field: 'folder', value, moveDocuments });

async function withGiro(t, names = []) {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Alt/Giro' } });
  const from = path.join(dirs.docsDir, 'Alt', 'Giro');
  fill(from, names);
  return { dirs, c, from, to: path.join(dirs.docsDir, 'Neu') };
}

const folderOf = async (c, id) => (await c.call('listAccounts')).find((a) => a.id === id).folder;

test('moving 0, 1 and 1,000 documents: all land in the new folder whole, the old one goes when empty', async (t) => {
  for (const count of [0, 1, 1000]) {
    const names = Array.from(
      { length: count },
      (_, i) => `2024-01-${String((i % 28) + 1).padStart(2, '0')}_Doc${i}.pdf`,
    );
    const { c, from, to } = await withGiro(t, names);
    assert.deepEqual(await move(c, 'giro', 'Neu'), { moved: count }, `${count}`);
    assert.equal(await folderOf(c, 'giro'), 'Neu');
    assert.deepEqual(listing(to), [...names].sort(), `${count}`);
    for (const name of names.slice(0, 5))
      assert.equal(fs.readFileSync(path.join(to, name), 'utf8'), `%PDF-1.4 ${name}\n`);
    // An emptied old folder is removed; with nothing to move it stays as it was.
    assert.equal(fs.existsSync(from), count === 0, `${count}`);
    const listed = await c.call('listDocuments', { id: 'giro', limit: 100_000 });
    assert.equal(listed.total, count);
    assert.equal(listed.folder, to);
    c.child.kill();
  }
});

test('a name taken in the new folder: nothing is overwritten, nothing moves, the folder stays', async (t) => {
  const { c, from, to } = await withGiro(t, ['a.pdf', 'b.pdf', 'c.pdf']);
  fs.mkdirSync(to, { recursive: true });
  fs.writeFileSync(path.join(to, 'b.pdf'), 'fremd');
  await assert.rejects(move(c, 'giro', 'Neu'), {
    message: `Im neuen Ordner ${to} liegt schon „b.pdf“ – nichts überschrieben, nicht verschoben.`,
  });
  assert.equal(await folderOf(c, 'giro'), 'Alt/Giro');
  assert.deepEqual(listing(from), ['a.pdf', 'b.pdf', 'c.pdf']);
  assert.deepEqual(listing(to), ['b.pdf']);
  assert.equal(fs.readFileSync(path.join(to, 'b.pdf'), 'utf8'), 'fremd');
  // "Dort lassen": the folder changes, the documents stay.
  assert.equal(await move(c, 'giro', 'Neu', false), null);
  assert.equal(await folderOf(c, 'giro'), 'Neu');
  assert.deepEqual(listing(from), ['a.pdf', 'b.pdf', 'c.pdf']);
});

test('refused while a run is going on, in this engine or another, and for a new folder that leads out of the root', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { QUILLARO_RUN_STEP_MS: '2000' } });
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Alt/Giro' } });
  const from = path.join(dirs.docsDir, 'Alt', 'Giro');
  fill(from, ['a.pdf']);
  await c.call('addAccount', {
    account: {
      id: 'gothaer',
      label: 'Gothaer',
      source: 'gothaer',
      folder: 'G',
      credentials: { username: 'u', password: 'p' },
    },
  });
  const run = c.call('runAccount', { id: 'gothaer' });
  await c.waitFor((m) => m.event === 'account-start');
  await assert.rejects(move(c, 'giro', 'Neu'), { message: /Während eines Abrufs werden keine Dokumente verschoben/ });
  await c.call('cancelRun');
  await run;
  // Nor while another engine runs this configuration (a run without the window).
  const other = await unlockedOn(t, dirs, { QUILLARO_RUN_STEP_MS: '2000' });
  const elsewhere = other.call('runAccount', { id: 'gothaer' });
  await other.waitFor((m) => m.event === 'account-start');
  await assert.rejects(move(c, 'giro', 'Neu'), { message: /Während eines Abrufs werden keine Dokumente verschoben/ });
  assert.deepEqual(fs.readdirSync(from), ['a.pdf']);
  await other.call('cancelRun');
  await elsewhere;

  fs.symlinkSync(dirs.base, path.join(dirs.docsDir, 'Raus'));
  await assert.rejects(move(c, 'giro', 'Raus/X'), { message: /symbolische Verknüpfung .* nichts verschoben/ });
  assert.equal(await folderOf(c, 'giro'), 'Alt/Giro');
  await assert.rejects(c.call('setAccountOption', { id: 'giro', field: 'folder', value: 'X', moveDocuments: 'ja' }), {
    message: /"moveDocuments" muss true oder false sein/,
  });
  assert.deepEqual(listing(from), ['a.pdf']);
});

test('a kill at any step of a move leaves each document whole in exactly one place; the next unlock finishes it', async (t) => {
  // Two in a subfolder of the account's folder, as a bank login files its accounts.
  const names = ['2024-01-31_A.pdf', '2024-02-29_B.pdf', 'Giro-7890/2024-03-31_C.pdf', 'Giro-7890/2024-04-30_D.pdf'];
  const content = (name) => `%PDF-1.4 ${name}\n`;
  const worker = (dirs, killAt, mode) =>
    spawnSync(process.execPath, [WORKER, dirs.configDir, dirs.docsDir, 'giro', 'Neu', String(killAt), mode ?? ''], {
      encoding: 'utf8',
    });
  // One configuration with the account, copied afresh for every kill.
  const template = tempDirs(t);
  initConfig(template);
  {
    const c = await unlockedOn(t, template);
    await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder: 'Alt' } });
    await c.stop();
    await recordAs(template, 'giro', names);
  }
  const setUp = () => {
    const dirs = tempDirs(t);
    fs.cpSync(template.configDir, dirs.configDir, { recursive: true });
    fill(path.join(dirs.docsDir, 'Alt'), names);
    return dirs;
  };
  for (const mode of ['rename', 'exdev']) {
    // How many steps a whole move takes.
    const whole = worker(setUp(), 0, mode);
    assert.equal(whole.status, 0, whole.stderr);
    const { steps } = JSON.parse(whole.stdout);
    assert.ok(steps >= names.length * (mode === 'exdev' ? 5 : 2));

    for (let killAt = 1; killAt <= steps; killAt += 1) {
      const dirs = setUp();
      const from = path.join(dirs.docsDir, 'Alt');
      const to = path.join(dirs.docsDir, 'Neu');
      const r = worker(dirs, killAt, mode);
      assert.equal(r.signal, 'SIGKILL', `${mode} step ${killAt}: ${r.stderr}`);
      // Right after the kill: every document visible, whole, in one place
      // (by copy it may be whole in both until the move is finished).
      for (const name of names) {
        const places = [from, to].filter((d) => fs.existsSync(path.join(d, name)));
        assert.ok(places.length === 1 || (mode === 'exdev' && places.length === 2), `${mode} ${killAt} ${name}`);
        for (const d of places) assert.equal(fs.readFileSync(path.join(d, name), 'utf8'), content(name));
      }
      // The next unlock finishes the move.
      const c = await unlockedOn(t, dirs);
      assert.equal(await folderOf(c, 'giro'), 'Neu', `${mode} ${killAt}`);
      assert.deepEqual(tree(to), names, `${mode} ${killAt}`);
      for (const name of names) assert.equal(fs.readFileSync(path.join(to, name), 'utf8'), content(name));
      // The old folder and its subfolder are gone.
      assert.deepEqual(listing(from), [], `${mode} ${killAt}`);
      assert.deepEqual(
        c.events('log').filter((e) => e.payload.level === 'WARN'),
        [],
        `${mode} ${killAt}`,
      );
      await c.stop();
    }
  }
});

test('documents in subfolders move along into subfolders of the new folder; a subfolder name taken there by a file moves nothing', async (t) => {
  const names = ['2024-01-31_A.pdf', 'Giro-7890/2024-02-29_B.pdf', 'Tages-1000/2024-03-31_C.pdf'];
  const { dirs, c, from, to } = await withGiro(t, [...names, 'Privat/2024-04-30_D.pdf']);
  await recordAs(dirs, 'giro', names);
  // The new folder holds a file where a subfolder would go.
  fill(to, ['Tages-1000']);
  await assert.rejects(move(c, 'giro', 'Neu'), {
    message: `Im neuen Ordner ${to} liegt schon „Tages-1000“ – nichts überschrieben, nicht verschoben.`,
  });
  assert.equal(await folderOf(c, 'giro'), 'Alt/Giro');
  assert.deepEqual(tree(to), ['Tages-1000']);
  fs.rmSync(path.join(to, 'Tages-1000'));
  // One subfolder is there already and holds a document of its own.
  fill(to, ['Giro-7890/2023-12-31_Alt.pdf']);

  assert.deepEqual(await move(c, 'giro', 'Neu'), { moved: 3 });
  assert.deepEqual(tree(to), ['2024-01-31_A.pdf', 'Giro-7890/2023-12-31_Alt.pdf', ...names.slice(1)]);
  for (const name of names) assert.equal(fs.readFileSync(path.join(to, name), 'utf8'), `%PDF-1.4 ${name}\n`);
  // The emptied subfolders are removed; one no record names stays, and so does the folder.
  assert.deepEqual(tree(from), ['Privat/2024-04-30_D.pdf']);
  assert.deepEqual(listing(from), ['Privat']);
  // The account's folder is its own: the document found in its subfolder is listed too.
  const listed = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    listed.documents.map((d) => d.path).sort(),
    tree(to).map((n) => path.join(to, n)),
  );
});

test('a folder two accounts share: each lists and moves only what it filed (the first also what none recorded)', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
      kunde2: {
        pin: PIN,
        tan: 'decoupled',
        accounts: [{ number: '5550001111', iban: 'DE02120300005550001111', statements: STATEMENTS.slice(0, 2) }],
      },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' } });
  await addBank(c, 'eins', { folder: 'DKB' });
  await addBank(c, 'zwei', { folder: 'DKB', username: 'kunde2' });
  const user = approver(c, fake);
  t.after(user.stop);
  const dir = path.join(dirs.docsDir, 'DKB');
  // Put there by hand: recorded by neither, so the first account's.
  fill(dir, ['Notiz.pdf']);
  await c.call('runAll', {});
  assert.equal(listing(dir).length, 6, ofAccount(c, 'zwei').join('\n'));

  const names = async (id) => (await c.call('listDocuments', { id })).documents.map((d) => d.name).sort();
  assert.deepEqual(
    await names('eins'),
    listing(dir).filter((n) => n.endsWith('_7890.pdf') || n === 'Notiz.pdf'),
  );
  assert.deepEqual(
    await names('zwei'),
    listing(dir).filter((n) => n.endsWith('_1111.pdf')),
  );
  assert.equal((await c.call('listDocuments', { id: 'zwei' })).total, 2);

  const own = await names('zwei');
  const others = await names('eins');
  assert.deepEqual(await move(c, 'zwei', 'DKB-2'), { moved: 2 });
  assert.deepEqual(listing(path.join(dirs.docsDir, 'DKB-2')), own);
  // The shared folder keeps the other account's statements.
  assert.deepEqual(listing(dir), others);
  assert.deepEqual(await names('eins'), others);
  assert.deepEqual(await names('zwei'), own);
});

test('after a move the ledger still knows every statement: the next run files nothing twice', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
    },
  });
  const dirs = tempDirs(t);
  const env = { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' };
  const c = await startUnlocked(t, dirs, { env });
  const from = path.join(dirs.docsDir, await addBank(c, 'giro'));
  const user = approver(c, fake);
  t.after(user.stop);
  await c.call('runAccount', { id: 'giro' });
  const filed = listing(from);
  assert.equal(filed.length, 3);
  const before = await c.call('listDocuments', { id: 'giro' });

  assert.deepEqual(await move(c, 'giro', 'Banken/DKB-Giro'), { moved: 3 });
  const to = path.join(dirs.docsDir, 'Banken', 'DKB-Giro');
  assert.deepEqual(listing(to), filed);
  // Moved, the documents keep their dates, filing times and "new" marks.
  const after = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    after.documents.map(({ name, date, filed: at, new: fresh }) => ({ name, date, at, fresh })),
    before.documents.map(({ name, date, filed: at, new: fresh }) => ({ name, date, at, fresh })),
  );
  assert.ok(after.documents.every((d) => d.new && d.path.startsWith(to)));

  // A new engine (as after a restart) runs again: nothing new, nothing twice.
  c.child.kill();
  const c2 = await EngineClient.start(dirs, env);
  t.after(() => c2.child.kill());
  await c2.call('unlock', { password: PASSWORD });
  const user2 = approver(c2, fake);
  t.after(user2.stop);
  await c2.call('runAccount', { id: 'giro' });
  assert.deepEqual(listing(to), filed);
  assert.deepEqual(listing(from), []);
  assert.ok(ofAccount(c2, 'giro').some((l) => l.includes('Keine neuen Kontoauszüge')));
});

test('renaming an account without a folder keeps the folder it filed into', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'alt', label: 'Alt', source: 'dkb' } });
  fill(path.join(dirs.docsDir, 'alt'), ['a.pdf']);
  await c.call('renameAccount', { oldId: 'alt', newId: 'neu' });
  assert.equal(await folderOf(c, 'neu'), 'alt');
  assert.equal((await c.call('listDocuments', { id: 'neu' })).total, 1);
});
