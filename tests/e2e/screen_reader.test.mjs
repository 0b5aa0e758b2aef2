// The program used by keys under the GNOME desktop's screen reader (Orca),
// on a private session and accessibility bus: what Orca says at each step,
// and that it never says a character of a password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startSessionBus } from './lib/a11y_bus.mjs';
import { startScreenReader } from './lib/screen_reader.mjs';

const WRONG = 'falsch';

// Each step: what is pressed or typed, and an utterance Orca must make after it.
const JOURNEY = [
  { step: 'type a wrong password', type: WRONG, says: /^•$/ },
  { step: 'submit it', keys: ['Return'], page: `return $('form .error');` },
  { step: 'type the password over it', keys: ['ctrl+a'], type: PASSWORD, says: /^•$/ },
  { step: 'unlock', keys: ['Return'], page: `return $$('.card').length > 0;` },
];

/** Whether an utterance gives away a character of `secret` (Orca echoes a key as "k "). */
function leaks(utterance, secret) {
  const text = utterance.trim();
  return (text.length === 1 && secret.toLowerCase().includes(text.toLowerCase())) || text.includes(secret);
}

test(
  'unlocking by keys after a wrong password: Orca echoes each password character as a bullet, never in clear',
  { timeout: 240000 },
  async (t) => {
    const bus = await startSessionBus();
    let reader;
    let app;
    try {
      reader = await startScreenReader(bus.env);
      app = await openApp(t, { env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    } catch (e) {
      await reader?.stop();
      await bus.stop();
      throw e;
    }
    // After the program's own close (registered by openApp): a program whose
    // bus is gone first does not quit when its session ends.
    t.after(() => reader.stop());
    t.after(() => bus.stop());
    await app.session.waitFor('#pw');
    await focusWindow(app);
    await app.until(`return document.activeElement?.id === 'pw';`);

    for (const { step, keys: pressed = [], type, says, page } of JOURNEY) {
      const mark = reader.mark();
      if (pressed.length) keys(...pressed);
      if (type) typeText(type);
      if (page) await app.until(page);
      if (says) await reader.waitFor(says, mark, 20000).catch((e) => assert.fail(`${step}: ${e.message}`));
    }
    const spoken = reader.spoken();
    for (const secret of [PASSWORD, WRONG]) {
      assert.deepEqual(
        spoken.filter((u) => leaks(u, secret)),
        [],
        `spoken: ${JSON.stringify(spoken)}`,
      );
    }
  },
);
