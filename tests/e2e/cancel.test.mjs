// Cancelling a run of all accounts in the real window with real key presses:
// from the log the run shows, Shift+Tab reaches "Abbrechen" beside the progress
// bar (a button by role and name), Enter asks the engine to stop, the account
// under way ends at its next step, no later one starts, the log says
// "Abruf abgebrochen." and the dashboard is ready for the next run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync } from 'node:fs';
import path from 'node:path';
import { openApp } from './journeys/app.mjs';
import { expectFocus, focused, focusWindow, keys } from './journeys/keyboard.mjs';

const RUN_OVER = `return !$('header button').disabled && !$('.run-progress');`;

// Every entry below `dir`, as paths relative to it.
function tree(dir, rel = '') {
  let entries;
  try {
    entries = readdirSync(path.join(dir, rel), { withFileTypes: true });
  } catch {
    return [];
  }
  return entries.flatMap((e) => {
    const name = path.join(rel, e.name);
    return e.isDirectory() ? [name, ...tree(dir, name)] : [name];
  });
}

test('"Abbrechen" beside the progress bar, reached and pressed by keys, stops the run', async (t) => {
  // A slow pace (the run of all takes about 25 s), so it is still going
  // while the keys are pressed on a busy machine.
  const app = await openApp(t, { env: { QUILLARO_RUN_STEP_MS: '1500' } });
  await app.unlock();
  await focusWindow(app);
  const enabled = await app.query(`return $$('.card:not(.disabled)').length;`);
  const since = app.requests().length;

  keys('F5');
  await app.until(`return $('.run-progress button');`);
  // The run puts focus on its log; the control sits before the tabs.
  await expectFocus(app, 'log "Log-Zeilen"', 'run start');
  for (let i = 0; i < 6 && (await focused(app)) !== 'button "Abbrechen"'; i++) keys('shift+Tab');
  assert.equal(await focused(app), 'button "Abbrechen"');
  const element = await app.session.waitForText('.run-progress button', 'Abbrechen');
  assert.equal(await app.session.request('GET', `/element/${element}/computedrole`), 'button');
  assert.equal(await app.session.request('GET', `/element/${element}/computedlabel`), 'Abbrechen');

  keys('Return');
  await app.until(RUN_OVER);
  assert.deepEqual(
    app.requestsSince(since).map(([method]) => method),
    ['runAll', 'cancelRun'],
  );
  const lines = await app.texts('.log-line');
  assert.ok(
    lines.some((l) => l.includes('Abruf abgebrochen.')),
    lines.join('\n'),
  );
  const summary = lines.find((l) => l.includes('Abruf beendet:'));
  assert.match(summary, /nicht begonnen\./);
  const started = lines.filter((l) => l.includes('Starte Abruf')).length;
  assert.ok(started < enabled, `${started} of ${enabled} accounts started`);
  // Focus did not fall to the page when the bar went: it is back on the log.
  assert.equal(await focused(app), 'log "Log-Zeilen"');
  // Nothing half-written below the documents folder: no hidden part files.
  assert.deepEqual(
    tree(app.documents).filter((p) => p.split(path.sep).some((s) => s.startsWith('.'))),
    [],
  );

  // The next run starts afresh (the earlier cancel does not carry over) and
  // gets through its first account; a click stops it too.
  keys('F5');
  await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Fertig.'));`);
  await app.click('.run-progress button', 'Abbrechen');
  await app.until(RUN_OVER);
  const after = await app.texts('.log-line');
  assert.match(after[0], /Abruf gestartet/);
  assert.ok(after.some((l) => l.includes('Abruf abgebrochen.')));
});
