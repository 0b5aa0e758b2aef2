// Documents where they belong, in the real window: a changed folder takes
// its documents along when the user says so (real keys), the "Dokumente"
// view finds any of 1,000 documents of five accounts by keys, and one
// year's documents are exported into a ZIP file that an independent reader
// checks. The save dialog of the test build answers with the path the test
// gives (QUILLARO_TEST_SAVE_PATH); axe checks both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import {
  existsSync,
  mkdirSync,
  mkdtempSync,
  readdirSync,
  readFileSync,
  realpathSync,
  rmSync,
  writeFileSync,
} from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openApp } from './journeys/app.mjs';
import { axeViolations, expectFocus, focusWindow, keys, typeText } from './journeys/keyboard.mjs';

const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };
// The demo's accounts that run, by folder.
const FOLDERS = {
  'dkb-giro': 'DKB',
  'gothaer-kv': 'Gothaer',
  'ovh-server': 'OVH',
  'amazon-privat': 'Amazon',
  'n26-haushalt': 'N26',
};

/** Writes `count` documents of two years into each of the five folders; returns their bytes by relative path. */
function fileDocuments(root, perAccount) {
  const files = {};
  for (const [i, folder] of Object.values(FOLDERS).entries()) {
    mkdirSync(path.join(root, folder), { recursive: true });
    for (let n = 0; n < perAccount; n += 1) {
      const day = new Date(Date.UTC(2024, 0, 1) + (n * 3 + i) * 86_400_000).toISOString().slice(0, 10);
      const name =
        folder === 'DKB'
          ? `${day}_Kontoauszug_${day.slice(0, 4)}-${String(n + 1).padStart(3, '0')}_1234.pdf`
          : `${day}_Rechnung-${folder}-${n}.pdf`;
      const bytes = Buffer.from(`%PDF-1.4 ${folder} ${n}\n%%EOF\n`);
      writeFileSync(path.join(root, folder, name), bytes);
      files[`${folder}/${name}`] = bytes;
    }
  }
  return files;
}

async function open(t, { theme = 'light', save } = {}) {
  const env = { GTK_THEME: THEMES[theme] };
  if (save !== undefined) env.QUILLARO_TEST_SAVE_PATH = save;
  return openApp(t, { env });
}

async function assertAxeClean(app, state) {
  assert.deepEqual(await axeViolations(app), [], state);
}

const rowNames = (app) => app.query(`return $$('.search tbody tr .open').map((b) => b.textContent.trim());`);

test('a changed folder takes its documents along: the question by real keys, the files on disk, the list after', async (t) => {
  const app = await open(t);
  const files = fileDocuments(app.documents, 3);
  const dkb = Object.keys(files).filter((f) => f.startsWith('DKB/'));
  await app.unlock();

  await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
  const folderField = await app.input('Ziel-Unterordner');
  await focusWindow(app);
  await app.query(`$(arguments[0]).focus(); $(arguments[0]).select();`, folderField);
  typeText('Banken/DKB-Giro');
  keys('Return');
  await app.until(`return $('.move-question');`);
  assert.equal(
    await app.query(`return $('.move-question p').textContent;`),
    '3 Dokumente liegen in „DKB". Mitverschieben?',
  );
  // (An alert dialog: the helper names only role=dialog as "in dialog".)
  await expectFocus(app, 'button "Verschieben"', 'the question, its default');
  await assertAxeClean(app, 'light: the question before moving');
  keys('Return');
  await app.until(`return !$('.modal') && !$('.move-question');`);

  const moved = path.join(app.documents, 'Banken', 'DKB-Giro');
  assert.deepEqual(readdirSync(moved).sort(), dkb.map((f) => path.basename(f)).sort());
  for (const f of dkb) assert.deepEqual(readFileSync(path.join(moved, path.basename(f))), files[f]);
  assert.equal(existsSync(path.join(app.documents, 'DKB')), false, 'the emptied old folder is gone');
  assert.deepEqual(
    app.requests().filter(([m]) => m === 'setAccountOption'),
    [['setAccountOption', { id: 'dkb-giro', field: 'folder', value: 'Banken/DKB-Giro', moveDocuments: true }]],
  );

  // The account's list shows them in their new place.
  await app.menu('DKB Girokonto (Beispiel)', 'Dokumente …');
  await app.until(`return $$('[role=dialog] tbody tr').length === 3;`);
  assert.equal(
    await app.query(`return $('[role=dialog] .folder').textContent;`),
    `${path.join(realpathSync(app.fixture.root), 'documents', 'Banken', 'DKB-Giro')}/`,
  );
});

test('a folder another account files into is noted with a free one; "Dort lassen" leaves the documents (dark theme)', async (t) => {
  const app = await open(t, { theme: 'dark' });
  fileDocuments(app.documents, 1);
  await app.unlock();
  await app.menu('N26 Haushaltskonto', 'Bearbeiten');
  const folderField = await app.input('Ziel-Unterordner');
  await app.fill(folderField, 'DKB');
  assert.equal(
    await app.until(`return $('.folder-note p')?.textContent;`),
    'Der Ordner „DKB" wird schon von „DKB Girokonto (Beispiel)" benutzt.',
  );
  await assertAxeClean(app, 'dark: the note on a folder in use');
  // Saving anyway is allowed; the documents stay where they are.
  await app.click('.modal button[type=submit]', 'Speichern');
  await app.until(`return $('.move-question');`);
  await assertAxeClean(app, 'dark: the question before moving');
  await app.click('.move-question button', 'Dort lassen');
  await app.until(`return !$('.modal');`);
  assert.equal(readdirSync(path.join(app.documents, 'N26')).length, 1);
  assert.equal(readdirSync(path.join(app.documents, 'DKB')).length, 1);
  // In the folder both use, what neither recorded is the first account's.
  const listed = async (label) => {
    await app.menu(label, 'Dokumente …');
    await app.until(`return $('[role=dialog] .summary, [role=dialog] .empty');`);
    const text = await app.query(`return $('[role=dialog] .summary, [role=dialog] .empty').textContent.trim();`);
    keys('Escape');
    await app.until(`return !$('[role=dialog]');`);
    return text;
  };
  await focusWindow(app);
  assert.match(await listed('N26 Haushaltskonto'), /^Noch keine Dokumente in /);
  assert.equal(await listed('DKB Girokonto (Beispiel)'), '1 Dokument.');
});

test('the "Dokumente" view finds any of 1,000 documents of five accounts by keys; one year exported as a ZIP', async (t) => {
  const out = mkdtempSync(path.join(tmpdir(), 'quillaro-e2e-export-'));
  t.after(() => rmSync(out, { recursive: true, force: true }));
  const zip = path.join(realpathSync(out), 'Steuer 2024.zip');
  const app = await open(t, { save: zip });
  const files = fileDocuments(app.documents, 200);
  await app.unlock();

  // Ctrl+F opens it; focus is in the search field.
  await focusWindow(app);
  keys('ctrl+f');
  await app.until(`return $$('.search tbody tr').length === 500;`);
  await expectFocus(app, 'input "Dokumente durchsuchen" in dialog', 'the view opened');
  assert.equal(
    await app.query(`return $('.search .summary').textContent.trim();`),
    'Die neuesten 500 von 1.000 Dokumenten.',
  );
  // Newest first over all accounts.
  const all = Object.keys(files)
    .map((f) => path.basename(f))
    .sort((a, b) => (a.slice(0, 10) < b.slice(0, 10) ? 1 : a.slice(0, 10) > b.slice(0, 10) ? -1 : a < b ? -1 : 1));
  assert.deepEqual((await rowNames(app)).slice(0, 5), all.slice(0, 5));
  await assertAxeClean(app, 'light: the search view');

  // Typed words narrow it: a word of an account's label and the end of a name.
  typeText('krankenversicherung 17.pdf');
  await app.until(`return $('.search .filter-count')?.textContent === '2 gefunden';`);
  const found = Object.keys(files)
    .filter((f) => f.startsWith('Gothaer/') && f.endsWith('17.pdf'))
    .map((f) => path.basename(f))
    .sort()
    .reverse();
  assert.deepEqual(await rowNames(app), found);
  // Tab to the list, Down to the second row, Enter opens it.
  const opened = app.fixture.openedDocuments().length;
  keys('Tab', 'Tab', 'Tab');
  await expectFocus(app, `button "${found[0]}" in dialog`, 'the first row');
  keys('Down', 'Return');
  const want = path.join(realpathSync(app.fixture.root), 'documents', 'Gothaer', found[1]);
  for (let i = 0; i < 100 && app.fixture.openedDocuments().length === opened; i += 1)
    await new Promise((r) => setTimeout(r, 50));
  assert.deepEqual(app.fixture.openedDocuments().slice(opened), [`open ${want}`]);

  // Back to the field (Ctrl+F), cleared; the year 2024 chosen; exported.
  keys('ctrl+f', 'ctrl+a', 'BackSpace');
  await app.until(`return !$('.search .filter-count');`);
  await app.query(
    `const s = $$('.search select')[0]; s.value = [...s.options].find((o) => o.textContent === '2024').value;
     s.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
  const year = Object.entries(files).filter(([f]) => path.basename(f).startsWith('2024-'));
  await app.until(
    `return $('.search .summary')?.textContent.trim() === 'Die neuesten 500 von ${year.length.toLocaleString('de-DE')} Dokumenten.';`,
  );
  await app.click('.search button.export');
  await app.until(`return $('.search .exported')?.textContent.includes('exportiert');`);
  assert.equal(
    await app.query(`return $('.search .exported').textContent;`),
    `${year.length.toLocaleString('de-DE')} Dokumente exportiert nach ${zip}.`,
  );
  assert.deepEqual(
    app.fixture.openedDocuments().filter((l) => l.startsWith('save ')),
    ['save Dokumente exportieren|Dokumente 2024.zip'],
  );

  // Every document of the year whole, and the index names each with its hash.
  const entries = JSON.parse(
    execFileSync(
      'python3',
      [
        '-c',
        `import hashlib, json, sys, zipfile
z = zipfile.ZipFile(sys.argv[1]); assert z.testzip() is None
print(json.dumps({i.filename: hashlib.sha256(z.read(i)).hexdigest() for i in z.infolist()}))`,
        zip,
      ],
      { encoding: 'utf8' },
    ),
  );
  const sha = (b) => crypto.createHash('sha256').update(b).digest('hex');
  const index = execFileSync('unzip', ['-p', zip, 'index.csv'], { encoding: 'utf8' })
    .replace(/^\ufeff/, '')
    .split('\r\n');
  assert.equal(index[0], 'Datum;Konto;Quelle;Name;Größe;SHA-256');
  assert.equal(index.filter(Boolean).length, year.length + 1);
  assert.equal(Object.keys(entries).length, year.length + 1);
  const labels = {
    DKB: 'DKB Girokonto (Beispiel)',
    Gothaer: 'Gothaer Krankenversicherung',
    OVH: 'OVH Server (Beispiel)',
    Amazon: 'Amazon privat',
    N26: 'N26 Haushaltskonto',
  };
  for (const [rel, bytes] of year) {
    const [folder, name] = rel.split('/');
    const inZip = `${labels[folder]}/${name}`;
    assert.equal(entries[inZip], sha(bytes), inZip);
    assert.ok(
      index.some((l) => l.endsWith(`;${inZip};${bytes.length};${sha(bytes)}`)),
      inZip,
    );
  }
});

test('the "Dokumente" view in the dark theme', async (t) => {
  const app = await open(t, { theme: 'dark' });
  fileDocuments(app.documents, 20);
  await app.unlock();
  await app.click('header button', 'Dokumente');
  await app.until(`return $$('.search tbody tr').length === 100;`);
  await assertAxeClean(app, 'dark: the search view');
  keys('Escape');
});
