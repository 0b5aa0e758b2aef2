// The keyboard shortcuts in the real window, pressed as real X key events:
// F5 and Ctrl+R run all without reloading the page, Ctrl+1 / Ctrl+2 switch
// the tabs, Ctrl+N opens the new-account dialog (and no page shortcut reaches
// through it), Ctrl+L locks. Tooltips name the keys while each control keeps
// its visible text as its accessible name.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp } from './journeys/app.mjs';
import { focusWindow, keys, typeText } from './journeys/keyboard.mjs';

const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const SELECTED_TAB = `return $('[role=tab][aria-selected=true]')?.id;`;
const RUN_OVER = `return !$('header button').disabled;`;

test('shortcuts as real key presses, and what the web view does with F5 and Ctrl+R by itself', async (t) => {
  const app = await openApp(t);
  await app.session.waitFor('#pw');
  await focusWindow(app);

  // Without a handler of the page, WebKitGTK reloads nothing on F5 or Ctrl+R:
  // a mark left in the document stays.
  await app.query(`window.stillHere = true;`);
  keys('F5', 'ctrl+r');
  await pause(1000);
  assert.equal(await app.query(`return window.stillHere === true;`), true, 'the unlock page was reloaded');

  await app.unlock();
  await app.query(`window.stillHere = true;`);
  const since = app.requests().length;
  const calls = () => app.requestsSince(since).map(([method]) => method);

  keys('F5');
  await app.until(`return $('#tab-log[aria-selected=true]') && $$('.log-line').length > 0;`);
  await app.until(RUN_OVER);
  keys('ctrl+1');
  await app.until(`return $('#tab-accounts[aria-selected=true]');`);
  keys('ctrl+r');
  await app.until(`return $('#tab-log[aria-selected=true]');`);
  await app.until(RUN_OVER);
  assert.deepEqual(calls(), ['runAll', 'runAll']);
  assert.equal(await app.query(`return window.stillHere === true;`), true, 'F5 or Ctrl+R reloaded the dashboard');

  keys('ctrl+1');
  await app.until(`return $('#tab-accounts[aria-selected=true]');`);
  keys('ctrl+2');
  await app.until(`return $('#tab-log[aria-selected=true]');`);

  // A dialog open: the page's shortcuts stay quiet, typed text goes to its field.
  keys('ctrl+n');
  await app.until(`return $('.modal') && document.activeElement.closest('.modal');`);
  await app.query(`$$('.modal input[type=text]').find((i) => !i.disabled).focus();`);
  typeText('abc');
  keys('ctrl+l', 'F5', 'ctrl+1', 'ctrl+n');
  await pause(800);
  assert.equal(await app.query(SELECTED_TAB), 'tab-log');
  assert.equal(await app.query(`return $$('.modal').length;`), 1);
  assert.equal(await app.query(`return document.activeElement.value;`), 'abc');
  assert.deepEqual(calls(), ['runAll', 'runAll']);
  keys('Escape');
  await app.until(`return !$('.modal');`);

  // Tooltips name the keys; the accessible names stay the visible texts.
  const tips = await app.query(
    `return [...$$('header button'), ...$$('[role=tab]')].map((b) => [b.textContent.trim(), b.title]);`,
  );
  assert.deepEqual(tips, [
    ['Alle holen', 'Alle holen (F5, Strg+R)'],
    ['+ Hinzufügen', 'Konto hinzufügen (Strg+N)'],
    ['Dokumente', 'Dokumente aller Konten (Strg+F)'],
    ['Abmelden', 'Abmelden (Strg+L)'],
    ['Einstellungen', 'Einstellungen: automatischer Abruf, Schlüsselbund, Master-Passwort'],
    ['Konten', 'Konten (Strg+1)'],
    [await app.query(`return $('#tab-log').textContent.trim();`), 'Log (Strg+2)'],
  ]);
  for (const [css, text] of [
    ['header button', 'Alle holen'],
    ['header button', 'Abmelden'],
    ['[role=tab]', 'Konten'],
  ]) {
    const element = await app.session.waitForText(css, text);
    assert.equal(await app.session.request('GET', `/element/${element}/computedlabel`), text, 'accessible name');
  }

  keys('ctrl+l');
  await app.waitForUrl('quillaro://app/');
  await app.session.waitFor('#pw');
  assert.deepEqual(calls(), ['runAll', 'runAll', 'lock', 'configExists']);
  assert.equal(await app.query(`return window.stillHere === true;`), true, 'locking reloaded the page');
});
