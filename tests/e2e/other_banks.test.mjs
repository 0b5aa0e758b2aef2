// Any German bank by its IBAN in the real window, against the local FinTS
// bank of the engine tests playing a Sparkasse with pushTAN 2.0 and two
// accounts: the user picks "Andere Bank (FinTS)" and types the IBAN with
// real keys, the bank's name appears and becomes label and folder, the run
// asks for the approval in the app and files each account into its
// subfolder; the user then files only the Girokonto, and the next run asks
// the bank for it alone. axe finds nothing in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { eventually, openApp } from './journeys/app.mjs';
import { axeViolations, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startFintsFake, statementPdf } from '../engine/fints-fake.mjs';
import { sparkasse } from '../engine/fints-profiles/sparkasse.mjs';

const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };
const PIN = 'Pin-48213';
const GIRO = 'DE46100500001234567890';
const TAGESGELD = 'DE51100500009876543210';
const statements = (tag) =>
  [1, 2, 3].map((n) => ({ year: 2025, number: n, date: `2025-0${n}-28`, pdf: statementPdf(`${tag}-${n}`) }));
const LOG_DONE = (n) =>
  `return $$('.log-line').filter((l) => l.textContent.includes('Abruf beendet')).length === ${n} && !$('header button').disabled;`;

// Saved as {name}.png in QUILLARO_SCREENSHOT_DIR (docs/screenshots for the
// README) when it is set: the window's 960 × 720 at the screen's corner.
function screenshot(name) {
  const dir = process.env.QUILLARO_SCREENSHOT_DIR;
  if (dir)
    execFileSync('import', ['-window', 'root', '-crop', '960x720+0+0', '+repage', path.join(dir, `${name}.png`)]);
}

const pdfs = (dir) =>
  existsSync(dir)
    ? readdirSync(dir)
        .filter((n) => n.endsWith('.pdf'))
        .sort()
    : [];

// Focuses the dialog's control captioned `caption` and types `text` as X key events.
async function typeInto(app, caption, text) {
  const css = await app.input(caption);
  await app.query(`$(arguments[0]).focus();`, css);
  await focusWindow(app);
  typeText(text);
  await app.until(`return $(arguments[0]).value === arguments[1];`, css, text);
}

for (const [theme, gtkTheme] of Object.entries(THEMES)) {
  const suffix = theme === 'dark' ? '-dark' : '';
  test(`${theme}: a Sparkasse by IBAN with real keys, its accounts chosen, each filed into its subfolder`, async (t) => {
    const accounts = [
      { number: '1234567890', iban: GIRO, statements: statements('giro') },
      { number: '9876543210', iban: TAGESGELD, product: 'Tagesgeld', type: 10, statements: statements('tg') },
    ];
    const fake = await startFintsFake({
      ...sparkasse({ kunde1: { pin: PIN, tan: 'pushtan', accounts } }),
      extraOrders: ['HKEKA'],
      receipts: false,
    });
    t.after(() => fake.close());
    const app = await openApp(t, {
      env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000', GTK_THEME: gtkTheme },
    });
    await app.unlock();

    await app.click('header button', '+ Hinzufügen');
    await app.until(`return $('.modal h2')?.textContent === 'Neues Konto';`);
    // The source by keys: the last but one of the choice, after the catalogue's eight.
    const source = await app.input('Quelle');
    await app.query(`$(arguments[0]).focus();`, source);
    await focusWindow(app);
    keys('End', 'Up');
    await app.until(`return $(arguments[0]).value === 'fints';`, source);
    await typeInto(app, 'Account-ID', 'sparkasse');
    await typeInto(app, 'Bankleitzahl oder IBAN', 'DE46 1005 0000 1234 5678 90');
    await app.until(`return $('.bank-note')?.textContent.trim() === '\u{1F3E6} Berliner Sparkasse';`);
    assert.equal(await app.value(await app.input('Label')), 'Berliner Sparkasse');
    assert.equal(await app.value(await app.input('Ziel-Unterordner')), 'Berliner Sparkasse');
    await typeInto(app, 'Anmeldename', 'kunde1');
    await typeInto(app, 'PIN', PIN);
    assert.deepEqual(await axeViolations(app), []);
    screenshot(`bank-by-iban${suffix}`);
    // Return in the PIN field creates the account.
    keys('Return');
    await app.until(`return !$('.modal') && $$('.card .label').some((l) => l.textContent === 'Berliner Sparkasse');`);

    await app.clickInCard('Berliner Sparkasse', '.run-btn');
    const asked = await app.until(
      `const d = $('[role=alertdialog]'); return d && document.getElementById(d.getAttribute('aria-labelledby')).textContent;`,
    );
    assert.equal(asked, 'Freigabe für Berliner Sparkasse');
    fake.waitingApprovals().forEach((ref) => fake.approve(ref));
    await app.until(LOG_DONE(1));
    const folder = path.join(app.documents, 'Berliner Sparkasse');
    assert.deepEqual(readdirSync(folder).sort(), ['Girokonto-7890', 'Tagesgeld-3210']);
    assert.equal(pdfs(path.join(folder, 'Girokonto-7890')).length, 3);
    assert.equal(pdfs(path.join(folder, 'Tagesgeld-3210')).length, 3);

    // The editor lists both, new; the Tagesgeld is unticked with the space bar.
    await app.click('.tab', 'Konten');
    await app.menu('Berliner Sparkasse', 'Bearbeiten');
    const rows = `return $$('.modal fieldset .account').map((r) => ({
      name: $('.checkbox', r).textContent.replace(/\\s+/g, ' ').trim(),
      checked: $('input[type=checkbox]', r).checked,
      folder: $('input[type=text]', r).value,
    }));`;
    await app.until(`return $$('.modal fieldset .account').length === 2;`);
    assert.deepEqual(await app.query(rows), [
      { name: 'Girokonto …7890 neu', checked: true, folder: 'Girokonto-7890' },
      { name: 'Tagesgeld …3210 neu', checked: true, folder: 'Tagesgeld-3210' },
    ]);
    assert.deepEqual(await app.query(`return $('.modal fieldset legend').textContent;`), 'Konten dieses Zugangs');
    assert.deepEqual(await axeViolations(app), []);
    screenshot(`bank-accounts${suffix}`);
    await app.query(`$$('.modal fieldset .account input[type=checkbox]')[1].focus();`);
    await focusWindow(app);
    keys('space');
    await app.until(`return !$$('.modal fieldset .account input[type=checkbox]')[1].checked;`);
    const mark = app.requests().length;
    assert.equal(await app.save('Speichern'), null);
    const saved = app.requestsSince(mark).filter(([m, p]) => m === 'setAccountOption' && p.field === 'accounts');
    assert.deepEqual(
      saved.map(([, p]) => JSON.parse(p.value)),
      [
        {
          [GIRO]: { file: true, folder: 'Girokonto-7890' },
          [TAGESGELD]: { file: false, folder: 'Tagesgeld-3210' },
        },
      ],
    );

    // A new statement at each account: only the Girokonto's is asked for and filed.
    for (const a of accounts)
      a.statements.push({ year: 2025, number: 4, date: '2025-04-30', pdf: statementPdf(`${a.number}-4`) });
    const ordered = fake.ordered.length;
    await app.clickInCard('Berliner Sparkasse', '.run-btn');
    await eventually(() => pdfs(path.join(folder, 'Girokonto-7890')).length === 4);
    await app.until(LOG_DONE(1));
    assert.deepEqual(new Set(fake.ordered.slice(ordered).map((o) => o.split(' ')[1])), new Set([GIRO]));
    assert.equal(pdfs(path.join(folder, 'Girokonto-7890')).length, 4);
    assert.equal(pdfs(path.join(folder, 'Tagesgeld-3210')).length, 3);
  });
}
