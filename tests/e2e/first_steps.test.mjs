// What a new user meets first, in the real window and with real keys: the
// set-up on the first screen at the smallest window size, a set-up refused
// because a configuration appeared meanwhile, the folder note of a new
// account, simulated sources on cards, in the editor and in the run's
// summary, the cards' last-run marks after locking and restarting, the last
// card's menu at the window's bottom edge, and WebKit's own texts in German.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import path from 'node:path';
import { ENGINE, PASSWORD, openApp } from './journeys/app.mjs';
import { expectFocus, focusWindow, keys, typeText } from './journeys/keyboard.mjs';

// The host's minimum window size.
const MIN = { width: 720, height: 540 };

async function smallest(app) {
  await app.session.setWindowRect({ width: MIN.width, height: MIN.height });
  await app.until(`return innerWidth === ${MIN.width} && innerHeight === ${MIN.height};`);
}

// Whether the element lies wholly inside the window's visible area.
const IN_VIEW = `
  const r = $(arguments[0])?.getBoundingClientRect();
  return !!r && r.top >= -0.5 && r.bottom <= innerHeight + 0.5 && r.height > 0;`;

test('first screen at the smallest size: Enter opens the set-up, a refusal shows beside its button and goes once mended', async (t) => {
  const app = await openApp(t, { config: 'none' });
  await smallest(app);
  await app.until(`return $('.hint');`);
  // From a checkout the hint names the checkout's command.
  assert.equal(await app.query(`return $('.hint code').textContent.trim();`), 'node src/cli.mjs init');
  await focusWindow(app);
  await expectFocus(app, 'button "Konfiguration anlegen"', 'first screen');
  keys('Return');
  await expectFocus(app, 'input "Neues Master-Passwort"', 'set-up opened');
  assert.ok(await app.query(IN_VIEW, '.setup button[type=submit]'), 'the "Anlegen" button is cut off');

  const refusals = [
    // typed into the password, into its repeat, the refusal, the mending keys
    ['kurz', 'kurz', 'Das Master-Passwort muss mindestens 8 Zeichen lang sein.', ['shift+Tab'], ' Pferd 42'],
    ['', '', 'Die beiden Passwörter stimmen nicht überein.', [], ' Pferd 42'],
  ];
  for (const [password, repeated, refusal, back, mend] of refusals) {
    if (password) typeText(password);
    keys('Tab');
    if (repeated) typeText(repeated);
    keys('Return');
    await app.until(`return $('.setup .error')?.textContent.trim() === arguments[0];`, refusal);
    // The error and the button it belongs to are scrolled into the window.
    assert.ok(await app.query(IN_VIEW, '.setup .error'), `${refusal}: the error is outside the window`);
    assert.ok(await app.query(IN_VIEW, '.setup button[type=submit]'), `${refusal}: the button is outside the window`);
    if (back.length > 0) keys(...back);
    keys('End');
    typeText(mend);
    await app.until(`return !$('.setup .error');`);
  }
  // Both fields hold "kurz Pferd 42" now: the configuration is created.
  keys('Return');
  await expectFocus(app, 'input#pw "Master-Passwort"', 'created');
});

test('a set-up refused because the configuration was made meanwhile offers its unlock form at once', async (t) => {
  const app = await openApp(t, { config: 'none' });
  await app.click('button', 'Konfiguration anlegen');
  await app.fill('#new-pw', 'mein neues Passwort');
  await app.fill('#new-pw-repeat', 'mein neues Passwort');
  // Meanwhile the terminal creates one with another password.
  execFileSync(process.execPath, [ENGINE, 'init'], {
    env: { ...process.env, QUILLARO_CONFIG_DIR: path.join(app.fixture.root, 'config') },
    input: `${PASSWORD}\n${PASSWORD}\n`,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  await app.click('form button[type=submit]', 'Anlegen');
  await app.until(`return $('#pw') && document.activeElement === $('#pw') && !$('.hint');`);
  assert.equal(
    await app.query(`return $('.found').textContent.trim();`),
    'Es gibt bereits eine Konfiguration. Entsperre sie mit ihrem Master-Passwort.',
  );
  // The terminal's password unlocks it.
  await app.fill('#pw', PASSWORD);
  await app.click('form button[type=submit]');
  await app.waitForUrl('quillaro://app/dashboard');
  await app.until(`return $('.empty')?.textContent.startsWith('Noch keine Konten');`);
});

test("a new account keeps the folder it was given, and the note offers the chosen source's own by keyboard", async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await focusWindow(app);
  keys('ctrl+n');
  await expectFocus(app, 'select "Quelle" in dialog', 'editor opened');
  const note = `return $('.modal [role=status]')?.textContent.trim().replace(/\\s+/g, ' ') ?? null;`;
  // The demo's DKB account already files into DKB's default folder.
  const inUse = (folder, user) => `Der Ordner „${folder}" wird schon von „${user}" benutzt. „${folder}-2" verwenden`;
  assert.equal(await app.query(note), inUse('DKB', 'DKB Girokonto (Beispiel)'));
  // DKB is fetched for real (over FinTS): no note under "Quelle".
  const simNote = `return $('.modal .sim-note')?.textContent.trim() ?? null;`;
  assert.equal(await app.query(simNote), null);

  // From DKB down to OVH (DKB, VW Bank, N26, Fyrst, ING, Gothaer, OVH).
  keys('Down', 'Down', 'Down', 'Down', 'Down', 'Down');
  await app.until(`return $('.modal select').value === 'ovh';`);
  const folder = await app.input('Ziel-Unterordner');
  assert.equal(await app.value(folder), 'DKB');
  await app.until(
    `return ${JSON.stringify(`„DKB" ist der Standardordner von DKB. „OVH" verwenden`)} === (() => { ${note} })();`,
  );
  assert.equal(await app.query(simNote), null, 'OVH is fetched for real');
  assert.equal(
    await app.query(
      `const f = $(arguments[0]); return $('#' + f.getAttribute('aria-describedby'))?.textContent.trim();`,
      folder,
    ),
    '„DKB" ist der Standardordner von DKB.',
  );

  // Account-ID, Label, Ziel-Unterordner, then the note's button.
  keys('Tab', 'Tab', 'Tab', 'Tab');
  await expectFocus(app, 'button "„OVH" verwenden" in dialog', 'note button');
  keys('space');
  await app.until(`return $(arguments[0]).value === 'OVH';`, folder);
  await expectFocus(app, 'input "Ziel-Unterordner" in dialog', 'after taking the default');
  assert.equal(await app.until(`return (() => { ${note} })();`), inUse('OVH', 'OVH Server (Beispiel)'));

  // A folder the user typed is theirs: no note when the source changes again.
  await app.fill(folder, 'Belege');
  await app.fill(folder, 'DKB');
  keys('shift+Tab', 'shift+Tab', 'shift+Tab', 'Down');
  await app.until(`return $('.modal select').value === 'amazon';`);
  assert.equal(await app.query(note), inUse('DKB', 'DKB Girokonto (Beispiel)'));
  assert.equal(await app.value(folder), 'DKB');
});

test("cards of simulated sources say so quietly; the run's summary counts them apart", async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await app.until(`return $$('.card .sim').length > 0;`);
  const simulated = [];
  // A source the engine does not know says so; one it knows says why, in the engine's words.
  const why = {
    'Stadtwerke Strom': /^Für stadtwerke gibt es noch keinen echten Abruf: Läufe werden nur simuliert/,
    'Amazon privat': /^Amazon bietet .* holt ein E-Mail-Postfach-Konto\. Läufe werden nur simuliert/,
  };
  for (const label of ['DKB Girokonto (Beispiel)', 'OVH Server (Beispiel)', 'Stadtwerke Strom', 'Amazon privat']) {
    const card = await app.card(label);
    if (card.simulated) {
      assert.equal(card.simulated.text, 'simuliert');
      assert.match(card.simulated.title, why[label]);
      simulated.push(label);
    }
  }
  // DKB is fetched for real (over FinTS); Stadtwerke and Amazon are not.
  assert.deepEqual(simulated, ['Stadtwerke Strom', 'Amazon privat']);

  await app.click('header button', 'Alle holen');
  const last = await app.until(
    `return $$('.log-line').map((l) => l.textContent).find((t) => t.includes('Abruf beendet'));`,
  );
  // The demo runs cleanly: its enabled accounts are simulated, its examples of real sources
  // (a bank, OVH) are disabled and reach no provider.
  assert.match(last, /Abruf beendet: 0 erfolgreich, 4 simuliert, 0 mit Fehler, 3 übersprungen\./);
  assert.equal(await app.query(`return $$('.log-line.lvl-err').length;`), 0);
});

test('the cards\' "zuletzt …" and their reasons come back after locking and after a restart', async (t) => {
  // The examples tried: the bank has no FinTS product id here, OVH's API is a closed port.
  const first = await openApp(t, { config: 'examples' });
  await first.unlock();
  const MARKS = `return $$('.card').map((c) => [$('.label', c).textContent.trim(),
    $('.last', c)?.textContent.replace(/\\s+/g, ' ').trim() ?? null]);`;
  await first.click('header button', 'Alle holen');
  await first.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
  await first.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
  // The run showed its log: back to the cards.
  await first.click('[role=tab]', 'Konten');
  const marks = await first.until(
    `const m = (() => { ${MARKS} })(); return m.filter(([, last]) => last).length === 7 && m;`,
  );
  const found = Object.fromEntries(marks);
  // The banks fail without a FinTS product id, OVH without its API; each card says why.
  for (const bank of ['DKB Girokonto (Beispiel)', 'ING Extra-Konto (Beispiel)'])
    assert.match(found[bank], /^zuletzt: gerade eben Fehler: QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt/);
  assert.deepEqual(
    { ...found, 'DKB Girokonto (Beispiel)': 'bank', 'ING Extra-Konto (Beispiel)': 'bank' },
    {
      'DKB Girokonto (Beispiel)': 'bank',
      'N26 Haushaltskonto': 'zuletzt: gerade eben',
      'ING Extra-Konto (Beispiel)': 'bank',
      'Gothaer Krankenversicherung': 'zuletzt: gerade eben',
      'OVH Server (Beispiel)':
        'zuletzt: gerade eben Fehler: OVH-API nicht erreichbar: Verbindung zu 127.0.0.1 abgelehnt (ECONNREFUSED).',
      'Amazon privat': 'zuletzt: gerade eben',
      'Stadtwerke Strom': 'zuletzt: gerade eben',
    },
  );

  // Locking forgets this session's marks: they come back from the engine.
  await first.click('header button', 'Abmelden');
  await first.waitForUrl('quillaro://app/');
  await first.unlock();
  assert.deepEqual(
    await first.until(`const m = (() => { ${MARKS} })(); return m.some(([, last]) => last) && m;`),
    marks,
  );

  // A new start of the program on the same configuration shows them as well.
  await first.session.close();
  const again = await openApp(t, { env: { QUILLARO_CONFIG_DIR: path.join(first.fixture.root, 'config') } });
  await again.unlock();
  assert.deepEqual(
    await again.until(`const m = (() => { ${MARKS} })(); return m.some(([, last]) => last) && m;`),
    marks,
  );
});

test("the last card's menu opens upwards at the window's bottom edge, the first one's downwards", async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await smallest(app);
  const MENU = `
    const card = $$('.card').at(arguments[0]);
    card.scrollIntoView({ block: arguments[0] === 0 ? 'start' : 'end' });
    return true;`;
  const OPEN = `
    const menu = $('.menu');
    if (!menu) return null;
    const r = menu.getBoundingClientRect();
    const kebab = menu.parentElement.querySelector('.kebab').getBoundingClientRect();
    return { inView: r.top >= 0 && r.bottom <= innerHeight, above: r.bottom <= kebab.top,
             focus: document.activeElement.textContent.trim() };`;
  await focusWindow(app);
  for (const [index, above] of [
    [-1, true],
    [0, false],
  ]) {
    await app.query(MENU, index);
    const kebab = await app.query(`return $$('.card').at(arguments[0]).querySelector('.kebab');`, index);
    await app.session.execute('arguments[0].focus();', kebab);
    keys('Return');
    const menu = await app.until(OPEN);
    assert.deepEqual(menu, { inView: true, above, focus: 'Bearbeiten' }, `card ${index}`);
    keys('End');
    await app.until(`return document.activeElement.textContent.trim() === 'Löschen';`);
    assert.ok(
      await app.query(`const r = document.activeElement.getBoundingClientRect(); return r.bottom <= innerHeight;`),
    );
    keys('Escape');
    await app.until(`return !$('.menu');`);
  }
});

test("WebKit's own texts are German: the page's language and a required field's message", async (t) => {
  const app = await openApp(t, { config: 'none', env: { LANG: 'C', LANGUAGE: 'en' } });
  await app.until(`return $('.hint');`);
  const [language, message] = await app.query(`
    const field = document.createElement('input');
    field.required = true;
    return [navigator.language, field.validationMessage];`);
  assert.equal(language, 'de-DE');
  assert.match(message, /^Bitte .*Feld/);
});
