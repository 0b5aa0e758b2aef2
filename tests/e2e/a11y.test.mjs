// Keyboard and screen-reader use in the real window: axe-core on every screen
// and state in the light and the dark theme, a journey made of real X key events with the expected focus after
// each step, and Tab/Shift+Tab at both ends of every dialog.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { eventually } from './lib/webdriver.mjs';
import {
  axeViolations,
  contrast,
  expectFocus,
  focusRing,
  focusWindow,
  focused,
  keys,
  typeText,
} from './journeys/keyboard.mjs';

// A run in an account's history, by its time.
const RUN_ROW = /^button "\d\d\.\d\d\.\d{4}, \d\d:\d\d" in dialog$/;
const SETTINGS_LOADED = `return $('.settings #auto-title');`;
const LOG_DONE = `return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`;

// The desktop's light or dark preference, as WebKitGTK takes it from the GTK theme.
const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };

async function axeEveryState(t, theme) {
  const env = { GTK_THEME: THEMES[theme] };
  const found = {};
  const check = async (app, state) => {
    const violations = await axeViolations(app);
    if (violations.length > 0) found[state] = violations;
  };

  const fresh = await openApp(t, { config: 'none', env });
  await fresh.until(`return $('.hint');`);
  assert.equal(await fresh.query(`return matchMedia('(prefers-color-scheme: dark)').matches;`), theme === 'dark');
  await check(fresh, 'set-up hint');
  await fresh.click('button', 'Konfiguration anlegen');
  await fresh.until(`return $('#new-pw');`);
  await fresh.fill('#new-pw', 'kurz');
  await check(fresh, 'set-up form open, a weak password typed');
  await fresh.click('form.setup button[type=submit]');
  await fresh.until(`return $('#setup-error');`);
  await check(fresh, 'set-up refused with an error');

  // The demo with its examples tried: the bank and OVH fail here, so their cards say why.
  const app = await openApp(t, { config: 'examples', env });
  await app.session.waitFor('#pw');
  await check(app, 'unlock');
  await app.fill('#pw', 'falsch');
  await app.click('form button[type=submit]');
  await app.until(`return $('form .error');`);
  await check(app, 'unlock with an error');

  await app.unlock();
  await check(app, 'dashboard');
  await app.menu('ING Extra-Konto (Beispiel)', 'Deaktivieren');
  await app.until(`return $('.card.disabled');`);
  await check(app, 'dashboard with a disabled account');
  await app.click('#tab-log');
  await check(app, 'empty log');
  await app.click('.tab', 'Konten');
  await app.clickInCard('ING Extra-Konto (Beispiel)', '.kebab');
  await app.until(`return $('.menu');`);
  await check(app, 'menu open');
  await app.query(`document.body.click();`);

  // A single run held before its end: the card's running mark.
  app.hold();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(LOG_DONE);
  await app.click('.tab', 'Konten');
  await app.until(`return $('.card [role=progressbar]');`);
  await check(app, 'a card running');
  app.release();
  await app.until(`return !$('header button').disabled;`);

  // A run of all held before its end: the progress bar; then the cards after it.
  app.hold();
  await app.click('header button', 'Alle holen');
  await app.until(LOG_DONE);
  await app.click('.tab', 'Konten');
  await app.until(`return $('.run-progress');`);
  await check(app, 'progress bar during a run');
  app.release();
  await app.until(`return !$('header button').disabled && $('.card .run-mark.error');`);
  await check(app, 'cards after a run, some with their reason');
  await app.menu('DKB Girokonto (Beispiel)', 'Verlauf …');
  await app.until(`return $('.history tbody tr');`);
  await app.click('.history tbody button');
  await app.until(`return $('.history [role=log] .log-line');`);
  await check(app, "history with a run's lines");
  await app.click('.history .close');
  await app.click('#tab-log');
  await check(app, 'log with lines');

  await app.click('.tab', 'Konten');
  await app.click('header button', '+ Hinzufügen');
  await app.until(`return $('.modal');`);
  await check(app, 'editor, create');
  await app.click('.modal button', 'Abbrechen');
  await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
  await app.until(`return $('.modal');`);
  await check(app, 'editor, edit');
  await app.click('.modal button', 'Abbrechen');
  await app.menu('DKB Girokonto (Beispiel)', 'Löschen');
  await app.until(`return $('.confirm');`);
  await check(app, 'delete dialog, dashboard');
  await app.click('.confirm button', 'Abbrechen');
  // No keyring on the bus here: the option is disabled with its reason.
  await app.click('header button', 'Einstellungen');
  await app.until(SETTINGS_LOADED);
  await check(app, 'settings without a keyring');
  await app.click('.settings .close');

  await app.session.navigate('quillaro://app/accounts');
  await app.until(`return $$('tbody tr').length > 0;`);
  await check(app, 'accounts page');
  assert.equal(await app.session.title(), 'Konten – Quillaro');
  await app.click('.row-buttons .danger');
  await app.until(`return $('[role=dialog]');`);
  await check(app, 'delete dialog, accounts page');

  await app.session.navigate('quillaro://app/nowhere');
  await app.until(`return $('main h1')?.textContent === '404';`);
  await check(app, '404');
  assert.equal(await app.session.title(), 'Seite nicht gefunden – Quillaro');
  assert.equal(await app.query(`return $('main a')?.getAttribute('href');`), '/');

  assert.deepEqual(found, {});
}

for (const theme of Object.keys(THEMES)) {
  test(`axe reports no violation on any screen or state, ${theme} theme`, (t) => axeEveryState(t, theme));
}

test('keyboard only: unlock after a wrong password, run all, a card menu, the history, an edit, an escaped removal, tabs, lock', async (t) => {
  const app = await openApp(t, { config: 'examples' });
  await app.session.waitFor('#pw');
  await focusWindow(app);
  const mark = () => app.requests().length;
  let since = 0;

  // [what the user does, the keys (or text) pressed, where focus must be afterwards]
  const steps = [
    ['the unlock screen appears', [], 'input#pw "Master-Passwort"'],
    ['a wrong password', ['type', 'falsch', 'Return'], 'input#pw "Master-Passwort"'],
    ['the right one replaces the selected text', ['type', PASSWORD, 'Return'], 'h1 "Quillaro"'],
    ['to "Alle holen"', ['Tab'], 'button "Alle holen"'],
    ['run all', ['Return'], 'log "Log-Zeilen"'],
    ['back to the tabs', ['wait-run', 'shift+Tab'], /^tab "Log \(\d+\)"$/],
    ['← to "Konten"', ['Left'], 'tab "Konten"'],
    ['into the first card', ['Tab'], 'button "DKB Girokonto (Beispiel) holen"'],
    ['to its menu button', ['Tab'], 'button "Aktionen für DKB Girokonto (Beispiel)"'],
    ['open the menu', ['Return'], 'menuitem "Bearbeiten"'],
    ['↓', ['Down'], 'menuitem "Deaktivieren"'],
    ['End', ['End'], 'menuitem "Löschen"'],
    ['↓ wraps', ['Down'], 'menuitem "Bearbeiten"'],
    ['↑ wraps', ['Up'], 'menuitem "Löschen"'],
    ['Home', ['Home'], 'menuitem "Bearbeiten"'],
    ['Escape closes the menu', ['Escape'], 'button "Aktionen für DKB Girokonto (Beispiel)"'],
    ['"Verlauf …": the newest run', ['Return', 'Down', 'Down', 'Down', 'Return'], RUN_ROW],
    ['its log lines', ['Return'], RUN_ROW],
    ['Escape closes the history', ['Escape'], 'button "Aktionen für DKB Girokonto (Beispiel)"'],
    ['open it again, "Bearbeiten"', ['Return', 'Return'], 'input "Account-ID" in dialog'],
    ['to the label', ['Tab'], 'input "Label" in dialog'],
    ['a new label, saved with Enter', ['ctrl+a', 'type', 'Giro neu', 'Return'], 'button "Aktionen für Giro neu"'],
    ['"Löschen" from the menu', ['Return', 'End', 'Return'], 'button "Abbrechen" in dialog'],
    ['Escape cancels the removal', ['Escape'], 'button "Aktionen für Giro neu"'],
    ['back past the card to the tabs', ['shift+Tab', 'shift+Tab'], 'tab "Konten"'],
    ['→ to the log', ['Right'], /^tab "Log \(\d+\)"$/],
    ['past "Einstellungen"', ['shift+Tab'], 'button "Einstellungen"'],
    ['to "Abmelden"', ['shift+Tab'], 'button "Abmelden"'],
    ['lock', ['Return'], 'input#pw "Master-Passwort"'],
  ];

  for (const [step, pressed, expected] of steps) {
    for (let i = 0; i < pressed.length; i++) {
      if (pressed[i] === 'type') typeText(pressed[++i]);
      else if (pressed[i] === 'wait-run') await app.until(`return !$('header button').disabled;`);
      else keys(pressed[i]);
    }
    if (typeof expected === 'string') await expectFocus(app, expected, step);
    else {
      // Focus may still be on its way (a dialog that loads its rows first).
      let at;
      await eventually(async () => expected.test((at = await focused(app))), 5000).catch(() => {});
      assert.match(at, expected, step);
    }
    // A ring of at least 2px and 3:1 on white, the page and the grey fills;
    // inside a menu entry, where the menu's clipping cannot cut it.
    const ring = await focusRing(app);
    if (ring) {
      assert.equal(ring.style, 'solid', step);
      assert.ok(ring.width >= 2, step);
      for (const fill of [
        [255, 255, 255],
        [246, 247, 249],
        [243, 244, 246],
      ]) {
        assert.ok(contrast(ring.color, fill) >= 3, `${step}: ring ${ring.color} on ${fill}`);
      }
      if (ring.menuitem) assert.ok(ring.offset < 0, `${step}: ring inside the entry`);
    }
    if (step === 'a wrong password') {
      await app.until(`return $('form .error');`);
      assert.deepEqual(
        await app.query(`const f = $('#pw'); return [f.value, f.selectionStart, f.selectionEnd, f.getAttribute('aria-invalid'),
          f.getAttribute('aria-describedby'), $('#' + f.getAttribute('aria-describedby')).getAttribute('role')];`),
        ['falsch', 0, 6, 'true', 'pw-error', 'alert'],
      );
    }
    if (step === 'the right one replaces the selected text') {
      assert.equal(await app.url(), 'quillaro://app/dashboard');
      assert.equal(await app.session.title(), 'Übersicht – Quillaro');
      since = mark();
    }
    if (step === '"Verlauf …": the newest run') {
      assert.match(
        await app.query(
          `return $('[role=dialog]').getAttribute('aria-describedby') && $('[role=dialog] .next-step').textContent;`,
        ),
        /^Den Grund beheben und erneut abrufen\.$/,
      );
    }
    if (step === 'its log lines') {
      await app.until(`return $('[role=dialog] [role=log] .log-line');`);
      assert.equal(await app.query(`return document.activeElement.getAttribute('aria-expanded');`), 'true');
    }
    if (step === 'a new label, saved with Enter') {
      assert.deepEqual(app.requestsSince(since).at(-1), [
        'setAccountOption',
        { id: 'dkb-giro', field: 'label', value: 'Giro neu' },
      ]);
    }
  }

  assert.deepEqual(
    app
      .requests()
      .slice(0, 3)
      .map(([m]) => m),
    ['configExists', 'unlock', 'unlock'],
  );
  assert.deepEqual(
    app.requestsSince(since).map(([m]) => m),
    ['runAll', 'setAccountOption', 'lock', 'configExists'],
  );
  assert.equal(await app.url(), 'quillaro://app/');
  assert.equal(await app.session.title(), 'Entsperren – Quillaro');
});

test('Tab and Shift+Tab at both ends of every dialog stay inside it', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await focusWindow(app);

  const dialogs = [
    ['editor, create', () => app.click('header button', '+ Hinzufügen')],
    ['editor, edit', () => app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten')],
    ['delete dialog, dashboard', () => app.menu('DKB Girokonto (Beispiel)', 'Löschen')],
    [
      'settings',
      async () => {
        await app.click('header button', 'Einstellungen');
        await app.until(SETTINGS_LOADED);
      },
    ],
    [
      'delete dialog, accounts page',
      async () => {
        await app.session.navigate('quillaro://app/accounts');
        await app.click('.row-buttons .danger');
      },
    ],
  ];
  // [the control focused first, the key, the control that must have focus then]
  const ends = [
    ['first', 'shift+Tab', 'last'],
    ['first', 'Tab', 'second'],
    ['last', 'Tab', 'first'],
    ['last', 'shift+Tab', 'before last'],
  ];
  const CONTROLS = `return $$('a[href], button, input, select, textarea, [tabindex]:not([tabindex="-1"])', $('[role=dialog]'))
    .filter((e) => !e.disabled)`;
  const pick = { first: 'c[0]', second: 'c[1]', last: 'c[c.length - 1]', 'before last': 'c[c.length - 2]' };

  for (const [name, open] of dialogs) {
    await open();
    await app.until(`return $('[role=dialog]');`);
    for (const [from, key, to] of ends) {
      await app.query(`const c = (() => { ${CONTROLS}; })(); ${pick[from]}.focus();`);
      keys(key);
      const ok = await app
        .until(`const c = (() => { ${CONTROLS}; })(); return document.activeElement === ${pick[to]};`)
        .then(
          () => true,
          () => false,
        );
      assert.ok(ok, `${name}: ${key} from the ${from} control went to ${await focused(app)}, not the ${to}`);
    }
    // The page behind is inert while the dialog is open.
    assert.equal(await app.query(`return !!$('main header').closest('[inert]');`), true, name);
    keys('Escape');
    await app.until(`return !$('[role=dialog]');`);
    assert.equal(await app.query(`return $$('[inert]').length;`), 0, `${name}: nothing stays inert`);
  }
});
