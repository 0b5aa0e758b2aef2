// The documents a run filed, in the real window: the card counts them, the
// list opens and opens a file by keyboard, a file is shown in its folder by
// the desktop's file manager, and the host refuses what lies outside the
// documents root. The host build under test records what it would open
// (the fixture's QUILLARO_TEST_OPEN_LOG) instead of starting a viewer; axe
// checks both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { realpathSync } from 'node:fs';
import path from 'node:path';
import { demoAccounts } from '../../src/engine/init.mjs';
import { startOvhFake } from '../engine/ovh-fake.mjs';
import { invoke } from './lib/fixture.mjs';
import { startDesktop } from './lib/desktop.mjs';
import { openApp } from './journeys/app.mjs';
import { axeViolations, expectFocus, focusWindow, keys } from './journeys/keyboard.mjs';

const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };
const BILLS = [
  { id: 'FR2024001', date: '2024-05-31', amount: '11.90 €', pdf: 'ok' },
  { id: 'FR2024002', date: '2024-06-30', amount: '23.80 €', pdf: 'ok' },
];
const FIRST = '2024-05-31_FR2024001.pdf';
const SECOND = '2024-06-30_FR2024002.pdf';
const NEW_DOCS = `return $$('.card').find((c) => $('.label', c)?.textContent.trim() === 'OVH Server (Beispiel)')
  ?.querySelector('.new-docs')?.textContent.trim().replace(/\\s+/g, ' ');`;

/**
 * The program with a fake of OVH's API that has two bills, on a private
 * desktop (`desktop` options; always one, so no real file manager is reached).
 */
async function openWithBills(t, { theme = 'light', desktop: desktopOptions = {} } = {}) {
  const keysOfDemo = demoAccounts().find((a) => a.source === 'ovh').credentials;
  const fake = await startOvhFake({ keys: keysOfDemo, bills: BILLS });
  t.after(() => fake.close());
  const desktop = await startDesktop(desktopOptions);
  const app = await openApp(t, {
    config: 'examples',
    env: {
      ...fake.env,
      ...desktop.env,
      GTK_THEME: THEMES[theme],
    },
  }).catch(async (e) => {
    await desktop.stop();
    throw e;
  });
  // The desktop ends after the program (hooks run in the order they were added).
  t.after(() => desktop.stop());
  // What the host would have opened, one "open <path>" line each.
  return { app, desktop, opened: () => app.fixture.openedDocuments() };
}

async function assertAxeClean(app, state) {
  const violations = await axeViolations(app);
  assert.deepEqual(violations, [], state);
}

test('a run files two documents; the card counts them and the list opens and opens them by keyboard', async (t) => {
  const { app, opened } = await openWithBills(t);
  const folder = path.join(realpathSync(app.fixture.root), 'documents', 'OVH');

  await app.unlock();
  await app.clickInCard('OVH Server (Beispiel)', '.run-btn');
  await app.until(`return !$('.card.running') && !$('header button').disabled;`);
  await app.click('.tab', 'Konten');
  assert.equal(await app.until(NEW_DOCS), '📄 2 neue Dokumente');
  await assertAxeClean(app, 'light: a card with new documents');

  // Real keys: the card's count takes focus and Enter opens the list.
  await focusWindow(app);
  await app.query(`$('.new-docs').focus();`);
  keys('Return');
  await app.until(`return $('[role=dialog]');`);
  assert.equal(await app.query(`return $('[role=dialog] h2').textContent;`), 'Dokumente – OVH Server (Beispiel)');
  // Newest first, both marked as new, focus on the newest.
  assert.deepEqual(
    await app.until(`const r = $$('[role=dialog] tbody tr'); return r.length === 2 && r.map((row) =>
      [...row.cells].slice(0, 1).map((c) => c.textContent.trim().replace(/\\s+/g, ' '))[0]);`),
    [`${SECOND} neu`, `${FIRST} neu`],
  );
  await expectFocus(app, `button "${SECOND}" in dialog`, 'list opened');
  await assertAxeClean(app, 'light: the document list');

  keys('Return');
  keys('Down', 'Return');
  const want = [`open ${path.join(folder, SECOND)}`, `open ${path.join(folder, FIRST)}`];
  await waitFor(() => opened().length >= 2);
  assert.deepEqual(opened(), want);

  keys('Escape');
  await app.until(`return !$('[role=dialog]');`);
  // Seen: the card's count went with it, and focus is on the card's menu button.
  await expectFocus(app, 'button "Aktionen für OVH Server (Beispiel)"', 'list closed');
  assert.equal(await app.query(NEW_DOCS), null);
  // The host asked the engine for the root once per opening; the page never named one.
  assert.equal(app.requests().filter(([m]) => m === 'documentsRoot').length, 2);
});

test('a file is shown in its folder by the file manager; the run of all sums up its documents (dark theme)', async (t) => {
  const { app, desktop, opened } = await openWithBills(t, { theme: 'dark', desktop: { fileManager: true } });
  const folder = path.join(realpathSync(app.fixture.root), 'documents', 'OVH');

  await app.unlock();
  await app.click('header button', 'Alle holen');
  await app.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
  await app.click('.tab', 'Konten');
  assert.equal(await app.until(`return $('.run-filed')?.textContent.trim();`), '2 neue Dokumente');
  assert.equal(await app.until(NEW_DOCS), '📄 2 neue Dokumente');
  await assertAxeClean(app, 'dark: a card with new documents and the run summary');

  await app.menu('OVH Server (Beispiel)', 'Dokumente …');
  await app.until(`return $$('[role=dialog] tbody tr').length === 2;`);
  await assertAxeClean(app, 'dark: the document list');
  await app.click(`[role=dialog] button[aria-label="${FIRST} im Ordner zeigen"]`);
  const shown = await waitFor(async () => {
    const calls = await desktop.shownItems();
    return calls.length > 0 && calls;
  });
  assert.deepEqual(shown, [[[`file://${path.join(folder, FIRST)}`], '']]);
  assert.deepEqual(opened(), []);
  assert.equal(await app.query(`return !!$('[role=dialog] .error');`), false);
});

test('without a file manager a file is shown by opening its folder; the host refuses paths outside the root', async (t) => {
  const { app, opened } = await openWithBills(t);
  const root = path.join(realpathSync(app.fixture.root), 'documents');
  const folder = path.join(root, 'OVH');

  await app.unlock();
  await app.clickInCard('OVH Server (Beispiel)', '.run-btn');
  await app.until(`return !$('.card.running') && !$('header button').disabled;`);
  await app.click('.tab', 'Konten');
  await app.until(NEW_DOCS);
  await app.menu('OVH Server (Beispiel)', 'Dokumente …');
  await app.until(`return $$('[role=dialog] tbody tr').length === 2;`);
  await app.click(`[role=dialog] button[aria-label="${FIRST} im Ordner zeigen"]`);
  await waitFor(() => opened().length > 0);
  assert.deepEqual(opened(), [`open ${folder}`]);

  const refusals = [
    // Written out: path.join would resolve the ".." away.
    [`${root}/../config/config.enc`, 'Dokument kann nicht geöffnet werden: ungültiger Pfad.'],
    ['/etc/passwd', '„passwd“ kann nicht geöffnet werden: es liegt außerhalb des Dokumentenordners.'],
    [path.join(folder, 'fehlt.pdf'), '„fehlt.pdf“ wurde nicht gefunden.'],
  ];
  for (const [target, text] of refusals) {
    assert.deepEqual(await invoke(app.session, 'open_document', { path: target, root: '/' }), {
      ok: false,
      error: text,
    });
  }
  assert.deepEqual(opened(), [`open ${folder}`]);
});

async function waitFor(check, ms = 10000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await new Promise((r) => setTimeout(r, 50));
  }
}
