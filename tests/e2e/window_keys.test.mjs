// Ctrl+Q and Ctrl+W close the window, as in every GNOME program, whether the
// page's focus is on a button or in a text field. Real key presses (xdotool)
// into the product build: closing ends the program, which WebDriver would
// take for a lost session.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import path from 'node:path';
import { buildDir, eventually } from './lib/webdriver.mjs';
import { makeFixture } from './lib/fixture.mjs';

const TITLE = 'Quillaro · Tuka';

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

const cases = [
  // keys, the keys pressed first, what has the page's focus then
  ['ctrl+q', [], "the first screen's button"],
  ['ctrl+w', [], "the first screen's button"],
  ['ctrl+w', ['Return'], "the set-up's password field"],
  ['ctrl+q', ['Return'], "the set-up's password field"],
];

for (const [combo, before, focus] of cases) {
  test(`${combo} closes the window and ends the program (focus on ${focus})`, async (t) => {
    // The scripted engine answers that no configuration exists: the first
    // screen's "Konfiguration anlegen" has focus, Return opens the set-up
    // with focus in its password field.
    const fixture = makeFixture();
    const env = { ...fixture.env, DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(fixture.root, 'no-bus')}` };
    const child = spawn(path.join(buildDir(), 'quillaro-gui'), [], { cwd: fixture.cwd, env, stdio: 'ignore' });
    const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
    t.after(async () => {
      if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
      await exited;
      fixture.remove();
    });

    await eventually(() => fixture.requests().some((r) => r.method === 'configExists'), 30000);
    const window = await eventually(() => {
      try {
        return xdotool('search', '--onlyvisible', '--name', TITLE).split('\n').at(-1) || null;
      } catch {
        return null;
      }
    }, 20000);
    xdotool('windowfocus', '--sync', window);
    // The first screen's button takes focus once the probe is answered.
    await new Promise((r) => setTimeout(r, 500));
    if (before.length > 0) {
      xdotool('key', '--delay', '40', ...before);
      await new Promise((r) => setTimeout(r, 500));
    }
    xdotool('key', combo);
    // A window that stays open fails here instead of holding the suite.
    const still = new Promise((resolve) => setTimeout(() => resolve('still running'), 30000).unref());
    assert.deepEqual(await Promise.race([exited, still]), { code: 0, signal: null });
  });
}
