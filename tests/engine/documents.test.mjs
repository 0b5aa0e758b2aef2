// The documents of an account as the window lists them ("listDocuments"),
// the "document-filed" events of a run, which files count as new, and where
// the documents root lies on a desktop with or without xdg-user-dirs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { isDocumentName } from '../../src/engine/documents.mjs';
import { documentsRoot, xdgDocumentsDir } from '../../src/engine/paths.mjs';
import { PASSWORD, startUnlocked, tempDirs } from './engine-client.mjs';
import { fakeFor, KEYS } from './ovh-run.mjs';

// Writes `name` into `dir` with `bytes` bytes and the given modification time (seconds).
function put(dir, name, seconds, bytes = 10) {
  fs.mkdirSync(dir, { recursive: true });
  const file = path.join(dir, name);
  fs.writeFileSync(file, Buffer.alloc(bytes, 'x'));
  fs.utimesSync(file, seconds, seconds);
  return file;
}

async function withAccount(t, folder = 'Bank/Giro') {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', { account: { id: 'giro', label: 'Giro', source: 'dkb', folder } });
  return { dirs, c, dir: path.join(dirs.docsDir, folder) };
}

test('listDocuments: no folder yet, one file, and the folder path', async (t) => {
  const { c, dir } = await withAccount(t);
  const empty = { folder: dir, documents: [], total: 0, missing: [] };
  assert.deepEqual(await c.call('listDocuments', { id: 'giro' }), empty);
  fs.mkdirSync(dir, { recursive: true });
  assert.deepEqual(await c.call('listDocuments', { id: 'giro' }), empty);

  // A file the engine did not file and whose name carries no date is dated
  // by its last change.
  const file = put(dir, 'Kontoauszug 2024-01.pdf', 1_700_000_000, 1234);
  const day = new Date(1_700_000_000_000);
  const local = `${day.getFullYear()}-${String(day.getMonth() + 1).padStart(2, '0')}-${String(day.getDate()).padStart(2, '0')}`;
  assert.deepEqual(await c.call('listDocuments', { id: 'giro' }), {
    ...empty,
    documents: [
      {
        name: 'Kontoauszug 2024-01.pdf',
        path: file,
        size: 1234,
        modified: '2023-11-14T22:13:20.000Z',
        date: local,
        new: false,
      },
    ],
    total: 1,
  });
});

test('listDocuments: regular files only, newest first, ties by name, limited', async (t) => {
  const { c, dir, dirs } = await withAccount(t);
  put(dir, 'b.pdf', 2000);
  put(dir, 'a.pdf', 2000);
  put(dir, 'neu.csv', 3000);
  put(dir, 'alt.txt', 1000);
  // Neither hidden downloads in progress, nor folders (another account's
  // folder may lie below this one), links or pipes are documents.
  put(dir, '.2024_X.pdf.part', 4000);
  put(path.join(dir, 'Unterkonto'), 'fremd.pdf', 5000);
  fs.symlinkSync(put(dirs.base, 'draussen.pdf', 6000), path.join(dir, 'link.pdf'));
  fs.symlinkSync(path.join(dir, 'a.pdf'), path.join(dir, 'innen.pdf'));
  await import('node:child_process').then(({ execFileSync }) => execFileSync('mkfifo', [path.join(dir, 'pipe.pdf')]));

  const all = await c.call('listDocuments', { id: 'giro' });
  assert.deepEqual(
    all.documents.map((d) => d.name),
    ['neu.csv', 'a.pdf', 'b.pdf', 'alt.txt'],
  );
  assert.equal(all.total, 4);
  const two = await c.call('listDocuments', { id: 'giro', limit: 2 });
  assert.deepEqual(
    two.documents.map((d) => d.name),
    ['neu.csv', 'a.pdf'],
  );
  assert.equal(two.total, 4);
});

test('listDocuments refuses unknown ids, bad limits, a locked engine and a folder that is not one', async (t) => {
  const { c, dirs } = await withAccount(t);
  const cases = [
    [{ id: 'nix' }, 'Konto "nix" nicht gefunden.'],
    [{}, 'Ungültige Parameter: "id" fehlt.'],
    ...[0, -1, 1.5, '10', 100_001].map((limit) => [{ id: 'giro', limit }, /"limit" muss eine ganze Zahl/]),
  ];
  for (const [params, message] of cases) {
    await assert.rejects(c.call('listDocuments', params), { message }, JSON.stringify(params));
  }
  // A file where the folder should be is reported, not taken as empty.
  fs.mkdirSync(path.join(dirs.docsDir, 'Bank'), { recursive: true });
  fs.writeFileSync(path.join(dirs.docsDir, 'Bank', 'Giro'), '');
  await assert.rejects(c.call('listDocuments', { id: 'giro' }), { message: /kann nicht gelesen werden \(ENOTDIR\)/ });

  await c.call('lock');
  await assert.rejects(c.call('listDocuments', { id: 'giro' }), { message: /gesperrt/ });
  // The root is no secret: the host asks for it whether locked or not.
  assert.equal(await c.call('documentsRoot'), dirs.docsDir);
});

test('listDocuments lists only a folder a run would file into: a link out of the root is refused', async (t) => {
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  const outside = path.join(dirs.base, 'draussen');
  put(outside, 'fremd.pdf', 1000, 77);
  fs.mkdirSync(path.join(dirs.docsDir, 'Echt'), { recursive: true });
  put(path.join(dirs.docsDir, 'Echt'), 'innen.pdf', 2000);
  // The account's folder itself, or a level above it, leads out; a link
  // that stays inside the root is followed as a run follows it.
  fs.symlinkSync(outside, path.join(dirs.docsDir, 'Raus'));
  fs.symlinkSync(outside, path.join(dirs.docsDir, 'Ebene'));
  fs.symlinkSync(path.join(dirs.docsDir, 'Echt'), path.join(dirs.docsDir, 'Alias'));
  const cases = [
    ['raus', 'Raus', null],
    ['ebene', 'Ebene/Unter', null],
    ['alias', 'Alias', ['innen.pdf']],
  ];
  for (const [id, folder] of cases) {
    await c.call('addAccount', { account: { id, label: id, source: 'dkb', folder } });
  }
  fs.mkdirSync(path.join(outside, 'Unter'));
  put(path.join(outside, 'Unter'), 'tief.pdf', 1000);
  for (const [id, folder, names] of cases) {
    if (names === null) {
      await assert.rejects(
        c.call('listDocuments', { id }),
        { message: /symbolische Verknüpfung aus dem Dokumentenordner hinaus/ },
        folder,
      );
    } else {
      const list = await c.call('listDocuments', { id });
      assert.deepEqual(
        list.documents.map((d) => d.name),
        names,
        folder,
      );
    }
  }
});

test('listDocuments over 10,000 files returns the newest 500 by default, in order', async (t) => {
  const { c, dir } = await withAccount(t);
  fs.mkdirSync(dir, { recursive: true });
  for (let i = 0; i < 10_000; i += 1) {
    const file = path.join(dir, `${String(i).padStart(5, '0')}.pdf`);
    fs.writeFileSync(file, '');
    fs.utimesSync(file, 1_000_000 + i, 1_000_000 + i);
  }
  const { documents, total } = await c.call('listDocuments', { id: 'giro' });
  assert.equal(total, 10_000);
  assert.deepEqual(
    documents.map((d) => d.name),
    Array.from({ length: 500 }, (_, k) => `${String(9999 - k).padStart(5, '0')}.pdf`),
  );
  const all = await c.call('listDocuments', { id: 'giro', limit: 100_000 });
  assert.equal(all.documents.at(-1).name, '00000.pdf');
});

test('a run reports each filed document; those count as new until the engine is locked', async (t) => {
  const fake = await fakeFor(t, {
    bills: [
      { id: 'FR1', date: '2024-01-31', amount: '1 €', pdf: 'ok' },
      { id: 'FR2', date: '2024-02-29', amount: '2 €', pdf: 'html' },
      { id: 'FR3', date: '2024-03-31', amount: '3 €', pdf: 'ok' },
    ],
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await c.call('addAccount', { account: { id: 'ovh', label: 'OVH', source: 'ovh', folder: 'OVH', credentials: KEYS } });
  const dir = path.join(dirs.docsDir, 'OVH');
  put(dir, 'alt.pdf', 1000);

  await c.call('runAccount', { id: 'ovh' });
  // The bill whose link answers no PDF is not filed and not reported.
  assert.deepEqual(
    c.events('document-filed').map((e) => e.payload),
    [
      { id: 'ovh', name: '2024-01-31_FR1.pdf' },
      { id: 'ovh', name: '2024-03-31_FR3.pdf' },
    ],
  );
  const marks = async () =>
    Object.fromEntries((await c.call('listDocuments', { id: 'ovh' })).documents.map((d) => [d.name, d.new]));
  assert.deepEqual(await marks(), { '2024-01-31_FR1.pdf': true, '2024-03-31_FR3.pdf': true, 'alt.pdf': false });

  // A renamed account keeps its folder and with it what is new.
  await c.call('renameAccount', { oldId: 'ovh', newId: 'ovh-2' });
  const renamed = await c.call('listDocuments', { id: 'ovh-2' });
  assert.equal(renamed.documents.filter((d) => d.new).length, 2);

  await c.call('lock');
  await c.call('unlock', { password: PASSWORD });
  assert.deepEqual(
    (await c.call('listDocuments', { id: 'ovh-2' })).documents.map((d) => d.new),
    [false, false, false],
  );
});

test("only plain names of a provider's kinds can be reported as filed", () => {
  const table = [
    ['2024-01-31_FR1.pdf', true],
    ['Umsätze.csv', true],
    ['scan.jpg', true],
    ['a.b.xml', true],
    ['notiz.txt', true],
    ['bild.png', true],
    ['../draussen.pdf', false],
    ['Unter/ordner.pdf', false],
    ['/etc/passwd.txt', false],
    ['.versteckt.pdf', false],
    ['start.desktop', false],
    ['skript.sh', false],
    ['ohne-endung', false],
    ['.pdf', false],
    ['GROSS.PDF', false],
    ['zeile\nneu.pdf', false],
    ['', false],
    [`${'x'.repeat(252)}.pdf`, false],
  ];
  for (const [name, ok] of table) assert.equal(isDocumentName(name), ok, JSON.stringify(name));
  assert.equal(isDocumentName('a.csv', ['pdf']), false);
});

test("the documents root follows the desktop's documents folder", async (t) => {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-home-'));
  t.after(() => fs.rmSync(home, { recursive: true, force: true }));
  const dirsFile = path.join(home, '.config', 'user-dirs.dirs');
  const write = (text) => {
    fs.mkdirSync(path.dirname(dirsFile), { recursive: true });
    fs.writeFileSync(dirsFile, text);
  };
  const root = (env = {}) => documentsRoot(env, home);

  // Without user-dirs.dirs: ~/Documents.
  assert.equal(xdgDocumentsDir({}, home), path.join(home, 'Documents'));
  assert.equal(root(), path.join(home, 'Documents', 'Quillaro'));

  const table = [
    [
      '# comment\nXDG_DESKTOP_DIR="$HOME/Schreibtisch"\nXDG_DOCUMENTS_DIR="$HOME/Dokumente"\n',
      path.join(home, 'Dokumente'),
    ],
    ['XDG_DOCUMENTS_DIR="/srv/papiere/"', '/srv/papiere'],
    ['XDG_DOCUMENTS_DIR="$HOME/Meine \\"Akten\\""', path.join(home, 'Meine "Akten"')],
    // Not usable: relative, the home folder itself, unquoted. Then ~/Documents.
    ['XDG_DOCUMENTS_DIR="Dokumente"', path.join(home, 'Documents')],
    ['XDG_DOCUMENTS_DIR="$HOME/"', path.join(home, 'Documents')],
    ['XDG_DOCUMENTS_DIR=$HOME/Dokumente', path.join(home, 'Documents')],
  ];
  for (const [text, want] of table) {
    write(text);
    assert.equal(xdgDocumentsDir({}, home), want, text);
  }
  // XDG_CONFIG_HOME moves the file.
  const other = path.join(home, 'anders');
  fs.mkdirSync(other);
  fs.writeFileSync(path.join(other, 'user-dirs.dirs'), 'XDG_DOCUMENTS_DIR="$HOME/Papiere"\n');
  assert.equal(xdgDocumentsDir({ XDG_CONFIG_HOME: other }, home), path.join(home, 'Papiere'));

  write('XDG_DOCUMENTS_DIR="$HOME/Dokumente"\n');
  assert.equal(root(), path.join(home, 'Dokumente', 'Quillaro'));
  // Documents already in ~/Documents/Quillaro stay there …
  fs.mkdirSync(path.join(home, 'Documents', 'Quillaro'), { recursive: true });
  assert.equal(root(), path.join(home, 'Documents', 'Quillaro'));
  // … until the desktop's folder holds a Quillaro folder.
  fs.mkdirSync(path.join(home, 'Dokumente', 'Quillaro'), { recursive: true });
  assert.equal(root(), path.join(home, 'Dokumente', 'Quillaro'));
  // The environment wins over both.
  assert.equal(root({ QUILLARO_DOCUMENTS_DIR: 'rel/docs' }), path.resolve('rel/docs'));
});
