// The program on a desktop of its own: private session and system buses with
// mocked logind, screensavers and notification service. The session locking
// locks the configuration (as "Abmelden" does, after a run in progress ends);
// a run that ends while the window is in the background is announced once,
// and a click on the announcement brings the window back.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { eventually } from './journeys/app.mjs';
import { openOnDesktop } from './lib/desktop.mjs';

const SCREENSAVERS = ['org.freedesktop.ScreenSaver', 'org.gnome.ScreenSaver'];
const IDLE_HEADER = `return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

/** Records the host event `name` in the page from now on (afresh on each call); resolves once listening. */
function recordHostEvent(app, name) {
  return app.session.executeAsync(
    `const [name, done] = arguments;
     const host = window.__HOST_INTERNALS__;
     const seen = (window.__seenHostEvents ??= {});
     if (seen[name]) {
       seen[name].length = 0;
       return done(null);
     }
     seen[name] = [];
     const handler = host.transformCallback((e) => seen[name].push(e.payload));
     host.invoke('plugin:event|listen', { event: name, target: { kind: 'Any' }, handler }).then(() => done(null));`,
    name,
  );
}

/** Waits for the first recorded `name` event (after the page's own listeners ran) and returns its payload. */
function recordedHostEvent(app, name) {
  return app.until('return window.__seenHostEvents[arguments[0]][0];', name);
}

// The keyboard focus of the display, as the window system sees it (the page
// itself always reports focus while under automation).
const focusedWindow = () => execFileSync('xdotool', ['getwindowfocus'], { encoding: 'utf8' }).trim();

function rootWindow() {
  const info = execFileSync('xwininfo', ['-root'], { encoding: 'utf8' });
  return String(Number(info.match(/Window id: (0x[0-9a-f]+)/)[1]));
}

/**
 * Takes the keyboard focus from the program's window (to the root window, as
 * when another program is active); returns the window that had it.
 */
async function blur() {
  const window = await eventually(() => {
    const focused = focusedWindow();
    return focused !== rootWindow() && focused;
  });
  // With the focus on the root window, keys go to the window under the
  // pointer; so the pointer goes to the screen's far corner (the window sits
  // at the top left).
  const [width, height] = execFileSync('xdotool', ['getdisplaygeometry'], { encoding: 'utf8' }).trim().split(' ');
  execFileSync('xdotool', ['mousemove', String(width - 1), String(height - 1)]);
  execFileSync('xdotool', ['windowfocus', rootWindow()]);
  await eventually(() => focusedWindow() === rootWindow());
  return window;
}

test('the session locking locks the configuration: logind Lock, then ActiveChanged(true) of each screensaver', async (t) => {
  const { desktop, app } = await openOnDesktop(t, { logind: true, screensavers: SCREENSAVERS });
  const signals = [
    ['logind', () => desktop.lock()],
    ...SCREENSAVERS.map((name) => [
      name,
      async () => {
        // The screensaver going off is no reason to lock; only coming on is.
        await desktop.screensaver(name, false);
        await desktop.screensaver(name, true);
      },
    ]),
  ];
  for (const [name, signal] of signals) {
    await app.unlock();
    const mark = app.requests().length;
    await recordHostEvent(app, 'host:session-locked');
    await signal();
    await app.waitForUrl('quillaro://app/');
    await app.session.waitFor('#pw');
    await eventually(() => app.requestsSince(mark).length >= 2);
    assert.deepEqual(
      app.requestsSince(mark).slice(0, 2),
      [
        ['lock', null],
        ['configExists', null],
      ],
      name,
    );
    // One event for the lock; none for the screensaver going off before it.
    const source = name === 'logind' ? 'logind' : 'screensaver';
    assert.deepEqual(await app.query('return window.__seenHostEvents["host:session-locked"];'), [{ source }], name);
  }
  // Locked already: another signal changes nothing and sends nothing.
  const mark = app.requests().length;
  await recordHostEvent(app, 'host:session-locked');
  await desktop.lock();
  assert.deepEqual(await recordedHostEvent(app, 'host:session-locked'), { source: 'logind' });
  await sleep(300);
  assert.deepEqual(app.requestsSince(mark), []);
});

test('a run in progress holds the session lock back until it ends', async (t) => {
  const { desktop, app } = await openOnDesktop(t, { logind: true });
  await app.unlock();
  const mark = app.requests().length;
  app.hold();
  await app.click('header button', 'Alle holen');
  await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
  await recordHostEvent(app, 'host:session-locked');
  await desktop.lock();
  await recordedHostEvent(app, 'host:session-locked');
  await sleep(500);
  assert.equal(await app.url(), 'quillaro://app/dashboard');
  assert.deepEqual(app.requestsSince(mark), [['runAll', {}]]);

  app.release();
  await app.waitForUrl('quillaro://app/');
  assert.deepEqual(app.requestsSince(mark).slice(0, 2), [
    ['runAll', {}],
    ['lock', null],
  ]);
});

/** The run notification's text for the engine's "run-done" summary (each count 0 when missing). */
function notificationText(summary) {
  const n = (key) => summary?.[key] ?? 0;
  const accounts = ['ok', 'error', 'halted', 'needsApproval', 'cancelled', 'simulated'].reduce((a, k) => a + n(k), 0);
  let text = `${accounts} ${accounts === 1 ? 'Konto' : 'Konten'}, ${n('error') + n('halted')} mit Fehlern`;
  if (n('needsApproval') > 0)
    text += `, ${n('needsApproval')} ${n('needsApproval') === 1 ? 'wartet' : 'warten'} auf Freigabe`;
  if (n('cancelled') > 0) text += `, ${n('cancelled')} abgebrochen`;
  if (n('filed') > 0) text += `, ${n('filed')} ${n('filed') === 1 ? 'neues Dokument' : 'neue Dokumente'}`;
  return text;
}

/** Runs `start` to its end; resolves with the text its notification carries, from the engine's own summary. */
async function runAndExpect(app, start) {
  await recordHostEvent(app, 'rpc:run-done');
  await start();
  const summary = await recordedHostEvent(app, 'rpc:run-done');
  await app.until(IDLE_HEADER);
  return notificationText(summary);
}

const runAll = (app) => runAndExpect(app, () => app.click('header button', 'Alle holen'));

test('a run that ends in the background is announced once; the click brings the window back', async (t) => {
  const { desktop, app } = await openOnDesktop(t, { config: 'examples', notifications: true });
  await app.unlock();
  const window = await blur();

  const body = await runAll(app);
  // The demo with its examples enabled: OVH fails, whose API the tests point
  // at a closed local port, and so do the two banks, for want of a registered
  // FinTS product id.
  assert.equal(body, '7 Konten, 3 mit Fehlern');
  const calls = await eventually(async () => {
    const c = await desktop.notifications();
    return c.length > 0 && c;
  });
  assert.equal(calls.length, 1);
  const [appName, replaces, icon, summary, text, actions, hints, timeout] = calls[0];
  assert.deepEqual(
    [appName, replaces, icon, summary, text, timeout],
    ['Quillaro', 0, 'app.quillaro.Gui', 'Abruf abgeschlossen', body, -1],
  );
  assert.deepEqual(actions, ['default', 'Anzeigen']);
  assert.equal(hints['desktop-entry'], 'app.quillaro.Gui');

  // The click on it (the mock numbers its notifications from 1).
  await desktop.click(1);
  await eventually(() => focusedWindow() === window);

  // In the foreground a run ends without a word; in the background again,
  // the next announcement replaces the first.
  await app.click('.tab', 'Konten');
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(IDLE_HEADER);
  await blur();
  await app.click('.tab', 'Konten');
  const second = await runAndExpect(app, () => app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn'));
  const after = await eventually(async () => {
    const c = await desktop.notifications();
    return c.length > 1 && c;
  });
  await sleep(300);
  assert.equal((await desktop.notifications()).length, 2);
  assert.deepEqual(after[1].slice(1, 5), [1, 'app.quillaro.Gui', 'Abruf abgeschlossen', second]);
});

test('without a notification service a run in the background ends as usual', async (t) => {
  const { app } = await openOnDesktop(t, {});
  await app.unlock();
  await blur();
  await runAll(app);
  await runAll(app);
  // Still answering: "Abmelden" locks as ever.
  await app.click('header button', 'Abmelden');
  await app.waitForUrl('quillaro://app/');
});

test("the page follows the desktop's colour scheme from the settings portal, also when it changes", async (t) => {
  const { desktop, app } = await openOnDesktop(t, { colorScheme: 1 });
  const dark = `return matchMedia('(prefers-color-scheme: dark)').matches;`;
  await app.until(dark);
  await desktop.colorScheme(0);
  await app.until(`return !matchMedia('(prefers-color-scheme: dark)').matches;`);
  await desktop.colorScheme(1);
  await app.until(dark);
});
