// The account editor in a window of the smallest size the program allows:
// with a refused save's error box shown, the dialog's title and its buttons
// stay inside the dialog's visible box and the error box is scrolled into
// view; only the fields scroll.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp } from './journeys/app.mjs';

// The host's minimum window size.
const MIN = { width: 720, height: 540 };

// Whether each part is wholly visible: inside the viewport and inside every
// clipping (scrolling) box between it and the document, and not covered by
// anything else at its centre.
const LAYOUT = `
  const visible = (el) => {
    let r = el.getBoundingClientRect();
    let clip = { top: 0, left: 0, bottom: innerHeight, right: innerWidth };
    for (let a = el.parentElement; a; a = a.parentElement) {
      if (getComputedStyle(a).overflowY === 'visible') continue;
      const c = a.getBoundingClientRect();
      clip = { top: Math.max(clip.top, c.top), left: Math.max(clip.left, c.left),
               bottom: Math.min(clip.bottom, c.bottom), right: Math.min(clip.right, c.right) };
    }
    const inside = r.top >= clip.top - 0.5 && r.bottom <= clip.bottom + 0.5 &&
                   r.left >= clip.left - 0.5 && r.right <= clip.right + 0.5;
    const hit = document.elementFromPoint((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    return inside && (hit === el || el.contains(hit));
  };
  const modal = $('.modal');
  const scrolling = $$('*', modal).filter((e) => e.scrollHeight > e.clientHeight + 1 &&
                                                  getComputedStyle(e).overflowY === 'auto');
  return {
    viewport: [innerWidth, innerHeight],
    error: $('.modal .error')?.textContent.trim() ?? null,
    title: visible($('.modal h2')),
    close: visible($('.modal .close')),
    buttons: $$('.modal .buttons button').map((b) => [b.textContent.trim(), visible(b)]),
    errorVisible: visible($('.modal .error')),
    // Only the fields scroll, and here they have to.
    scrolling: scrolling.map((e) => e.contains($('.modal input')) && !e.contains($('.modal .buttons'))),
  };
`;

// Only the fields scroll: a control below their visible part is scrolled to
// first, as the user would (WebDriver scrolls the page, not the fields).
function reveal(app, css) {
  return app.query(`$(arguments[0]).scrollIntoView({ block: 'nearest' });`, css);
}

async function fill(app, css, text) {
  await reveal(app, css);
  await app.fill(css, text);
}

async function fillCredentials(app) {
  const ids = await app.query(`return $$('.modal fieldset input').map((i) => i.id);`);
  for (const id of ids) await fill(app, `[id="${id}"]`, 'geheim');
}

test('at the minimum window size the editor keeps its title and buttons in view when a save is refused', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  // Smaller than allowed: the window stays at its minimum size.
  await app.session.setWindowRect({ width: 400, height: 300 });
  await app.until(`return innerWidth === ${MIN.width} && innerHeight === ${MIN.height};`);

  const cases = [
    [
      'create: a duplicate id',
      async () => {
        await app.click('header button', '+ Hinzufügen');
        await app.until(`return $('.modal');`);
        await app.query(`const s = $('.modal select'); s.value = 'ovh'; s.dispatchEvent(new Event('change'));`);
        await fill(app, await app.input('Account-ID'), 'dkb-giro');
        await fillCredentials(app);
        return app.save('Konto anlegen');
      },
      'Konto "dkb-giro" existiert bereits.',
    ],
    [
      'edit: an invalid folder, new credentials',
      async () => {
        await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
        await app.until(`return $('.modal');`);
        await reveal(app, '.modal .checkbox input');
        await app.click('.modal .checkbox input');
        await fill(app, await app.input('Ziel-Unterordner'), '../außen');
        await fillCredentials(app);
        return app.save('Speichern');
      },
      'Ungültiger Ordner "../außen": nur Unterordner des Dokumentenordners sind erlaubt.',
    ],
  ];
  for (const [name, refuse, text] of cases) {
    assert.equal(await refuse(), text, name);
    const layout = await app.query(LAYOUT);
    assert.deepEqual(
      layout,
      {
        viewport: [MIN.width, MIN.height],
        error: text,
        title: true,
        close: true,
        buttons: [
          ['Abbrechen', true],
          [name.startsWith('create') ? 'Konto anlegen' : 'Speichern', true],
        ],
        errorVisible: true,
        scrolling: [true],
      },
      name,
    );
    // The keyboard goes on from inside the dialog, not from the page's start.
    assert.equal(await app.query(`return !!document.activeElement.closest('.modal');`), true, name);
    await app.click('.modal button', 'Abbrechen');
    await app.until(`return !$('.modal');`);
  }
});
