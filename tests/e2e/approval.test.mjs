// The bank's approval step in the real window, against the local FinTS bank
// of the engine tests: the dialog "Freigabe für …" opens over the dashboard
// when the demo's DKB account runs, the bank approves in its "app" or the
// user types the TAN (or photoTAN) with real keys, the statements land on
// disk and focus goes back. axe finds nothing on any kind of dialog in either
// theme. With the window in the background the desktop shows one
// notification, withdrawn when the approval ends. Nothing is left waiting: a
// reloaded page is shown the question still open, a TAN nobody types ends
// the account after the time limit, and when the engine dies the dialog goes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { execFileSync } from 'node:child_process';
import { eventually, openApp } from './journeys/app.mjs';
import { axeViolations, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startDesktop } from './lib/desktop.mjs';
import { startFintsFake, statementPdf } from '../engine/fints-fake.mjs';

// The demo configuration's DKB example signs in with these.
const LOGIN = 'demo.nutzer@example.org';
const PIN = 'demo-passwort';
const IBAN = 'DE02120300001234567890';
const STATEMENTS = [
  { year: 2025, number: 1, date: '2025-01-31', pdf: statementPdf('2025-1') },
  { year: 2025, number: 2, date: '2025-02-28', pdf: statementPdf('2025-2') },
];
const FILES = STATEMENTS.map((s) => `${s.date}_Kontoauszug_${s.year}-${String(s.number).padStart(3, '0')}_7890.pdf`);
const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };

async function bank(t, tan) {
  const fake = await startFintsFake({
    users: { [LOGIN]: { pin: PIN, tan, accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] } },
  });
  t.after(() => fake.close());
  return fake;
}

// The open approval dialog as the user meets it, or null.
const DIALOG = `
  const d = $('[role=alertdialog]');
  if (!d) return null;
  const a = document.activeElement;
  return {
    name: document.getElementById(d.getAttribute('aria-labelledby')).textContent,
    description: d.getAttribute('aria-describedby').split(' ').map((id) => document.getElementById(id).textContent).join(' ').replace(/\\s+/g, ' ').trim(),
    modal: d.getAttribute('aria-modal'),
    waiting: !!$('progress', d) && !$('progress', d).hasAttribute('value'),
    field: $('input', d) && ['type', 'autocomplete', 'inputmode'].map((a) => $('input', d).getAttribute(a)),
    bold: $$('.bank-text b', d).map((b) => b.textContent),
    image: !!$('img', d),
    focus: a === d ? 'dialog' : d.contains(a) ? (a.labels?.[0]?.textContent ?? a.textContent).trim() : null,
  };`;

// Remembers, in the page, the last control outside a dialog that had focus.
const TRACK_FOCUS = `
  window.__lastOutside = document.activeElement;
  document.addEventListener('focusin', (e) => {
    if (!e.target.closest('[role=alertdialog]')) window.__lastOutside = e.target;
  });`;

const filed = (app) => {
  const dir = path.join(app.documents, 'DKB');
  return existsSync(dir)
    ? readdirSync(dir)
        .filter((n) => !n.startsWith('.'))
        .sort()
    : [];
};

for (const theme of ['light', 'dark']) {
  test(`${theme}: an approval in the banking app, then a second run needs none`, async (t) => {
    const fake = await bank(t, 'decoupled');
    const app = await openApp(t, { config: 'examples', env: { ...fake.env, GTK_THEME: THEMES[theme] } });
    await app.unlock();
    await app.query(TRACK_FOCUS);
    await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');

    const shown = await app.until(`return (() => { ${DIALOG} })();`);
    assert.deepEqual(shown, {
      name: 'Freigabe für DKB Girokonto (Beispiel)',
      description:
        'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App. Bitte in der Banking-App freigeben. Warte auf die Freigabe',
      modal: 'true',
      waiting: true,
      field: null,
      bold: [],
      image: false,
      // The dialog itself, so that a screen reader says its name and text.
      focus: 'dialog',
    });
    assert.deepEqual(await axeViolations(app), []);

    fake.waitingApprovals().forEach((ref) => fake.approve(ref));
    await app.until(`return !$('[role=alertdialog]');`);
    // Focus is back where it was before the dialog opened.
    assert.equal(
      await app.query(
        `return document.activeElement === window.__lastOutside && document.activeElement !== document.body;`,
      ),
      true,
    );
    await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
    assert.deepEqual(filed(app), FILES);
    for (const [i, s] of STATEMENTS.entries())
      assert.deepEqual(readFileSync(path.join(app.documents, 'DKB', FILES[i])), s.pdf);

    if (theme === 'light') {
      // Within the approval period the next run asks nothing.
      const before = fake.challengesIssued;
      await app.until(`return !$('header button').disabled;`);
      await app.click('.tab', 'Konten');
      await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
      await app.until(
        `return $$('.log-line').filter((l) => l.textContent.includes('Abruf beendet')).length === 1 && !$('header button').disabled;`,
      );
      assert.equal(fake.challengesIssued, before);
      assert.equal(await app.query(`return !!$('[role=alertdialog]');`), false);
    }
  });

  // A typed TAN in the light theme, a photoTAN in the dark one.
  const kind = theme === 'light' ? 'tan' : 'photo';
  test(`${theme}: a ${kind === 'tan' ? 'TAN' : 'photoTAN'} typed with real keys`, async (t) => {
    const fake = await bank(t, kind);
    const app = await openApp(t, { config: 'examples', env: { ...fake.env, GTK_THEME: THEMES[theme] } });
    await app.unlock();
    await app.query(TRACK_FOCUS);
    await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');

    const shown = await app.until(`return (() => { ${DIALOG} })();`);
    assert.deepEqual(shown, {
      name: 'Freigabe für DKB Girokonto (Beispiel)',
      // The bank's formatting shows as formatting.
      description:
        kind === 'tan'
          ? 'Bitte geben Sie die TAN ein. Auftrag HKIDN'
          : 'Bitte geben Sie die TAN ein. Auftrag HKIDN Bitte die Grafik mit der Banking-App scannen.',
      modal: 'true',
      waiting: false,
      field: ['password', 'one-time-code', 'numeric'],
      bold: ['Auftrag'],
      image: kind === 'photo',
      focus: 'dialog',
    });
    assert.deepEqual(await axeViolations(app), []);

    // Typed at once, with the dialog itself focused: the TAN goes into its field.
    await focusWindow(app);
    typeText(fake.lastTan);
    keys('Return');
    await app.until(`return !$('[role=alertdialog]');`);
    assert.equal(
      await app.query(
        `return document.activeElement === window.__lastOutside && document.activeElement !== document.body;`,
      ),
      true,
    );
    await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
    assert.deepEqual(filed(app), FILES);
    assert.equal(fake.timesTanSent(fake.lastTan), 1);
  });
}

test('a reloaded page is shown the question still open, and the run goes on with its answer', async (t) => {
  const fake = await bank(t, 'tan');
  const app = await openApp(t, { config: 'examples', env: fake.env });
  await app.unlock();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(`return $('[role=alertdialog]');`);
  // The document loads again on the dashboard; the engine stays unlocked.
  await app.query(`location.reload();`);
  await app.until(`return document.readyState === 'complete' && $$('.card').length > 0;`);
  const shown = await app.until(`return (() => { ${DIALOG} })();`);
  assert.equal(shown.name, 'Freigabe für DKB Girokonto (Beispiel)');
  assert.equal(shown.focus, 'dialog');
  await focusWindow(app);
  typeText(fake.lastTan);
  keys('Return');
  await app.until(`return !$('[role=alertdialog]');`);
  await eventually(() => filed(app).length === FILES.length);
  assert.deepEqual(filed(app), FILES);
});

test('a TAN nobody types: after the time limit the dialog closes and the account ends saying why', async (t) => {
  const fake = await bank(t, 'tan');
  const app = await openApp(t, { config: 'examples', env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '3000' } });
  await app.unlock();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(`return $('[role=alertdialog]');`);
  await app.until(`return !$('[role=alertdialog]');`);
  await app.until(
    `return $$('.log-line').some((l) => l.textContent.includes('Freigabe nicht erteilt – Zeit abgelaufen.'));`,
  );
  assert.deepEqual(filed(app), []);
  assert.deepEqual(fake.openDialogs(), []);
});

test('the engine dies while the TAN dialog is open: the dialog goes, the banner stays, focus is on the page', async (t) => {
  const fake = await bank(t, 'tan');
  const app = await openApp(t, { config: 'examples', env: fake.env });
  await app.unlock();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(`return $('[role=alertdialog]');`);
  process.kill(app.enginePid(), 'SIGKILL');
  await app.until(`return $('main > .error')?.textContent.includes('Node-Subprozess wurde beendet.');`);
  await app.until(`return !$('[role=alertdialog]');`);
  const focus = await app.query(
    `const a = document.activeElement;
     return { inPage: !!a && a !== document.body && !a.closest('[inert]'), inert: $$('[inert]').length };`,
  );
  assert.deepEqual(focus, { inPage: true, inert: 0 });
});

test('Escape gives the approval up: the account ends with "Freigabe abgebrochen." and nothing is filed', async (t) => {
  const fake = await bank(t, 'decoupled');
  const app = await openApp(t, { config: 'examples', env: fake.env });
  await app.unlock();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(`return $('[role=alertdialog]');`);
  await focusWindow(app);
  keys('Escape');
  await app.until(`return !$('[role=alertdialog]');`);
  await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Freigabe abgebrochen.'));`);
  assert.deepEqual(filed(app), []);
  assert.deepEqual(fake.openDialogs(), []);
  // The user's own cancel is no error: the status line counts it apart, the card's mark is grey.
  await app.until(`return !$('header button').disabled;`);
  assert.equal(
    await app.until(
      `return $('[role=status]')?.textContent.trim().startsWith('Abruf beendet') && $('[role=status]').textContent.trim();`,
    ),
    'Abruf beendet: 0 erfolgreich, 0 mit Fehler, 1 abgebrochen.',
  );
  await app.click('.tab', 'Konten');
  assert.deepEqual(
    await app.until(`const m = $('.card .run-mark');
      return m && [m.classList.contains('neutral'), m.textContent.replace(/\\s+/g, ' ').trim()];`),
    [true, 'Abgebrochen: Freigabe abgebrochen.'],
  );
});

// Takes the keyboard focus from the program's window to the root window
// (as when another program is active), the pointer to the far corner.
function blur() {
  const root = String(
    Number(execFileSync('xwininfo', ['-root'], { encoding: 'utf8' }).match(/Window id: (0x[0-9a-f]+)/)[1]),
  );
  const [width, height] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8' }).trim().split(' ');
  execFileSync('xdotool', ['mousemove', String(width - 1), String(height - 1)]);
  execFileSync('xdotool', ['windowfocus', '--sync', root]);
}

test('in the background: one notification for the approval, withdrawn once it is given', async (t) => {
  const fake = await bank(t, 'decoupled');
  const desktop = await startDesktop({ notifications: true });
  let app;
  try {
    app = await openApp(t, { config: 'examples', env: { ...desktop.env, ...fake.env } });
  } finally {
    // The desktop ends after the program.
    t.after(() => desktop.stop());
  }
  await app.unlock();
  await focusWindow(app);
  blur();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(`return $('[role=alertdialog]');`);
  const calls = await eventually(async () => {
    const c = await desktop.notifications();
    return c.length > 0 && c;
  });
  assert.equal(calls.length, 1);
  const [appName, , icon, summary, body, actions, hints] = calls[0];
  assert.deepEqual(
    [appName, icon, summary, body],
    [
      'Quillaro',
      'app.quillaro.Gui',
      'Freigabe nötig – DKB Girokonto (Beispiel)',
      'Bitte in der Banking-App freigeben.',
    ],
  );
  assert.deepEqual(actions, ['default', 'Anzeigen']);
  assert.equal(hints['desktop-entry'], 'app.quillaro.Gui');

  fake.waitingApprovals().forEach((ref) => fake.approve(ref));
  // The mock numbers its notifications from 1.
  const closed = await eventually(async () => {
    const c = await desktop.closedNotifications();
    return c.length > 0 && c;
  });
  assert.deepEqual(closed, [[1]]);
  await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
  assert.deepEqual(filed(app), FILES);
  // Still one about the approval (the run's own end is announced apart).
  assert.equal((await desktop.notifications()).filter((c) => c[3].startsWith('Freigabe')).length, 1);
});
