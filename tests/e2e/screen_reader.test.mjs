// The program used by keys alone under the GNOME desktop's screen reader
// (Orca), on a private session and accessibility bus: what Orca says at each
// step of a whole session, and that it never says a character of a password.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { focused, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startSessionBus } from './lib/a11y_bus.mjs';
import { startScreenReader } from './lib/screen_reader.mjs';
import { eventually } from './lib/webdriver.mjs';

const WRONG = 'falsch';
const RENAMED = 'dkb-privat';

/** Whether an utterance gives away a character of `secret` (Orca echoes a key as "k "). */
function leaks(utterance, secret) {
  const text = utterance.trim();
  return (text.length === 1 && secret.toLowerCase().includes(text.toLowerCase())) || text.includes(secret);
}

/** Presses Tab until focus is on what `description` matches (see focused()); at most `max` times. */
async function tabTo(app, description, max = 40) {
  let last;
  for (let i = 0; i < max; i++) {
    last = await focused(app);
    if (description.test(last)) return;
    keys('Tab');
    // The key's focus move has reached the page before the next look.
    await eventually(async () => (await focused(app)) !== last, 5000).catch(() => {});
  }
  throw new Error(`Tab never reached ${description}; focus is on ${last}`);
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

/**
 * Opens a window of another program (xmessage) and gives it the input focus;
 * registers its end with `t`.
 */
async function focusOtherWindow(t) {
  const child = spawn('xmessage', ['-name', 'quillaro-andere', '-geometry', '200x80+0+0', 'Anderes Fenster'], {
    stdio: 'ignore',
  });
  const gone = new Promise((resolve) => child.once('exit', resolve));
  t.after(async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    await gone;
  });
  const id = await eventually(() => {
    try {
      return xdotool('search', '--onlyvisible', '--name', 'quillaro-andere').split('\n').filter(Boolean).at(-1);
    } catch {
      return null;
    }
  }, 10000).catch(() => {
    throw new Error('the other window never appeared');
  });
  xdotool('windowfocus', '--sync', id);
}

/** The accounts run by "Alle holen": the enabled ones. */
const ENABLED = `return $$('.card').filter((c) => !c.classList.contains('disabled')).length;`;

/** The page's controls in tab order (none has a positive tabindex). */
const TABBABLE = `$$('a[href], button, input, select, textarea, [tabindex]').filter((e) => e.tabIndex >= 0 && !e.disabled && e.getClientRects().length > 0)`;

/** Whether an account of this id is listed. */
const listed = (id) => `$$('[data-account-focus]').some((e) => e.dataset.accountFocus === '${id}')`;

// The other screens, each in a part of its own.

/** Goes to a route by an in-page navigation, as a link in the window would. */
const navigateTo = (route) =>
  `const a = document.createElement('a'); a.href = ${JSON.stringify(route)}; document.body.append(a); a.click(); a.remove();`;

// "⋮" → "Bearbeiten" five times in a row: the editor is heard by its name and
// its first field each time, and Escape gives "⋮" back.
const EDITOR_FROM_MENU = Array.from({ length: 5 }, (_, i) => [
  {
    step: `editor from "⋮", time ${i + 1}: the menu opens on "Bearbeiten"`,
    act: async (app) => {
      if (i === 0) await app.query(`$('[aria-label="Aktionen für Gothaer Krankenversicherung"]').focus();`);
      keys('Return');
    },
    page: `return document.activeElement?.getAttribute('role') === 'menuitem';`,
    says: [/^Bearbeiten\.?$/],
  },
  {
    step: `editor from "⋮", time ${i + 1}: its name and first field are said`,
    keys: ['Return'],
    page: `return document.activeElement?.matches('.modal input');`,
    says: [/^Konto bearbeiten: gothaer-kv dialog$/, /^Account-ID entry gothaer-kv/],
    never: /invalid/,
  },
  {
    step: `editor from "⋮", time ${i + 1}: Escape gives "⋮" back`,
    keys: ['Escape'],
    page: `return !$('.modal') && document.activeElement?.getAttribute('aria-label') === 'Aktionen für Gothaer Krankenversicherung';`,
    says: [/^Aktionen für Gothaer Krankenversicherung combo box/],
  },
]).flat();

// The table of all accounts at "/accounts": its arrival, its rows by number
// with their cells, a new account's empty required field, and the way back.
const ACCOUNTS_PAGE = [
  {
    step: 'go to "/accounts": arriving is said',
    act: (app) => app.query(navigateTo('/accounts')),
    page: `return $$('tbody tr').length > 0;`,
    says: [/^notification Konten verwalten, \d+ Konten\.?$/],
  },
  {
    step: 'Tab into the table: the first row is said by its number and its cells',
    act: async (app) => {
      await tabTo(app, /bearbeiten"$/);
    },
    says: [/ bearbeiten push button\.?$/, /^Zeile 1 von \d+: \S.* (Zugangsdaten gesetzt|keine Zugangsdaten)\.?$/],
    never: /^row \d|invalid/,
  },
  {
    step: 'Tab on to the next row: its number and cells are said',
    keys: ['Tab', 'Tab'],
    says: [/ bearbeiten push button\.?$/, /^Zeile 2 von \d+: \S.* (Zugangsdaten gesetzt|keine Zugangsdaten)\.?$/],
    never: /^row \d/,
  },
  {
    step: 'a new account: its empty required ID is not called invalid before a save',
    act: async (app) => {
      await tabTo(app, /"\+ Neues Konto"/);
      keys('Return');
      await app.until(`return document.activeElement?.matches('.modal select');`);
      keys('Tab');
    },
    page: `return document.activeElement?.matches('.modal input[required]');`,
    says: [/^Account-ID entry.*required/],
    never: /invalid/,
  },
  {
    step: 'try to save it empty, leave the field and come back: now it is invalid',
    act: async (app) => {
      keys('Return');
      await app.until(`return document.activeElement?.getAttribute('aria-invalid') === 'true';`);
      keys('shift+Tab');
      await app.until(`return document.activeElement?.matches('.modal select');`);
      keys('Tab');
    },
    says: [/^Account-ID entry/, /^invalid entry\.?$/],
  },
  {
    step: 'close it and go back to the dashboard: its arrival is said',
    act: async (app) => {
      keys('Escape');
      await app.until(`return !$('.modal');`);
      await tabTo(app, /"Zurück"/);
      keys('Return');
    },
    page: `return $$('.card').length > 0;`,
    says: [/^notification Übersicht, \d+ Konten\.?$/],
  },
];

const SCREENS = [...ACCOUNTS_PAGE];

// Each step: what is done (keys pressed, text typed, keys pressed after it,
// or a function of the app), what the page shows afterwards, and what Orca
// must say (from the step that sets `secret` on, until a step sets another
// or null, no character of it in clear): each
// RegExp in `says`, in this order; nothing the step's utterances match by
// `never`; `check` looks at what matched `says` and notes what later steps
// need in `seen`.
const JOURNEY = [
  { step: 'type a wrong password', type: WRONG, secret: WRONG, says: [/^•$/] },
  {
    step: 'submit it: the error is said',
    keys: ['Return'],
    page: `return $('form .error');`,
    says: [/^notification Falsches Master-Passwort\.?$/],
  },
  {
    step: 'switch to another window and back: nothing nameless is said',
    act: async (app, t, reader) => {
      await focusOtherWindow(t);
      const back = reader.log().length;
      await focusWindow(app);
      await app.until(`return document.hasFocus() && document.activeElement?.id === 'pw';`);
      // The password is typed after the pause of a user who heard the window
      // come back: once the screen reader has the field again, 3 s at most.
      await eventually(
        () =>
          reader
            .log()
            .slice(back)
            .some((l) => /state-changed:focused for \[password text [^\]]*\] in .*\(1, /.test(l)),
        3000,
      ).catch(() => {});
    },
    // This Orca names the window on some returns and on others says nothing;
    // never the web view's own accessible ("grayed").
    never: /grayed|filler/,
  },
  {
    step: 'type the password over the wrong one: only bullets',
    keys: ['ctrl+a'],
    type: PASSWORD,
    secret: PASSWORD,
    page: `return document.activeElement?.value === ${JSON.stringify(PASSWORD)};`,
    says: [/^•$/],
  },
  {
    step: 'unlock: arriving on the dashboard is said',
    keys: ['Return'],
    page: `return $$('.card').length > 0;`,
    says: [/^notification Übersicht, 7 Konten\.?$/],
    async check(app, said, seen) {
      seen.enabled = await app.query(ENABLED);
    },
  },
  {
    step: 'run one account: the log takes focus, its end is said',
    secret: null,
    act: async (app) => {
      await tabTo(app, /"DKB Girokonto \(Beispiel\) holen"/);
      keys('Return');
    },
    // The bank example has no FinTS product id here.
    says: [/^Log-Zeilen log/, /^notification Abruf beendet: 0 erfolgreich, 1 mit Fehler\.?$/],
  },
  {
    step: 'run all: the outcome of every enabled account is said',
    keys: ['F5'],
    says: [/^notification Abruf beendet: \d+ erfolgreich, \d+ mit Fehler(, \d+ simuliert)?\.?$/],
    async check(app, said, seen) {
      const [, ok, failed, , simulated = 0] = /(\d+) erfolgreich, (\d+) mit Fehler(, (\d+) simuliert)?/.exec(
        said.at(-1),
      );
      assert.equal(Number(ok) + Number(failed) + Number(simulated), seen.enabled, said.at(-1));
    },
  },
  {
    step: 'switch to the accounts tab',
    keys: ['ctrl+1'],
    page: `return $('#tab-accounts')?.getAttribute('aria-selected') === 'true';`,
    says: [/^Konten page tab/],
  },
  {
    step: "the failed account's run button: its reason is said with it",
    act: (app) => tabTo(app, /"DKB Girokonto \(Beispiel\) holen"/),
    says: [/^DKB Girokonto \(Beispiel\) holen push button/, /^Fehler: QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt/],
  },
  {
    step: 'Tab past the last control: focus goes round to the first, nothing nameless is said',
    act: async (app) => {
      await app.query(`${TABBABLE}.at(-1).focus();`);
      await app.until(`return document.activeElement === ${TABBABLE}.at(-1);`);
      keys('Tab');
    },
    page: `return document.hasFocus() && document.activeElement === ${TABBABLE}[0];`,
    says: [/^Alle holen push button/],
    never: /grayed|filler/,
  },
  {
    step: 'open the menu of an account',
    act: async (app) => {
      await tabTo(app, /"Aktionen für DKB Girokonto \(Beispiel\)"/);
      keys('Return');
    },
    page: `return document.activeElement?.getAttribute('role') === 'menuitem';`,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) menu$/, /^Bearbeiten\.?$/],
  },
  {
    step: 'choose "Bearbeiten": the name of the editor and its first field are said',
    keys: ['Return'],
    page: `return document.activeElement?.matches('.modal input');`,
    says: [/^Konto bearbeiten: dkb-giro dialog$/, /^Account-ID entry/],
  },
  {
    step: 'rename it to an account that exists: the refusal is said',
    keys: ['ctrl+a'],
    type: 'n26-haushalt',
    then: ['Return'],
    page: `return $('.modal .error')?.textContent.includes('existiert bereits');`,
    says: [/^notification Konto "n26-haushalt" existiert bereits\.?$/],
  },
  {
    step: 'rename the account: focus is on its menu button again',
    keys: ['ctrl+a'],
    type: RENAMED,
    then: ['Return'],
    page: `return !$('.modal') && ${listed(RENAMED)};`,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
  {
    step: 'open its menu again and go to "Löschen"',
    keys: ['Return'],
    then: ['End'],
    page: `return document.activeElement?.textContent.trim() === 'Löschen';`,
    says: [/^Löschen\.?$/],
  },
  {
    step: 'choose "Löschen": the question, its text and its first button are said',
    keys: ['Return'],
    page: `return document.activeElement?.closest('.confirm');`,
    says: [/^Konto löschen\? dialog dkb-privat wird aus der Konfiguration entfernt\.\n/, /^Abbrechen push button/],
  },
  { step: 'go to "Endgültig löschen"', keys: ['Tab'], says: [/^Endgültig löschen push button/] },
  {
    step: 'confirm: focus goes to the next account, which is said',
    keys: ['Return'],
    page: `return !$('.confirm') && !${listed(RENAMED)};`,
    says: [/^Aktionen für (?!DKB Girokonto)/],
  },
  ...SCREENS,
  {
    step: 'lock: it is said',
    keys: ['ctrl+l'],
    page: `return $('#pw');`,
    says: [/^notification Gesperrt\.?$/],
  },
];

/**
 * Starts a private bus, Orca on it and the program (`options` for openApp);
 * registers their ends with `t`.
 */
async function underOrca(t, options = {}) {
  const bus = await startSessionBus();
  let reader;
  let app;
  try {
    reader = await startScreenReader(bus.env);
    app = await openApp(t, { ...options, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  } catch (e) {
    await reader?.stop();
    await bus.stop();
    throw e;
  }
  // After the program's own close (registered by openApp): a program whose
  // bus is gone first does not quit when its session ends.
  t.after(() => reader.stop());
  t.after(() => bus.stop());
  return { app, reader };
}

/** Walks `steps` (see JOURNEY); returns what was said at each, as [step, utterances]. */
async function walk(t, app, reader, steps) {
  const heard = [];
  const seen = {};
  let secret = null;
  try {
    for (const step of steps) {
      const { keys: pressed = [], type, then = [], act, page, says = [], never, check } = step;
      if (step.secret !== undefined) secret = step.secret;
      const mark = reader.mark();
      if (act) await act(app, t, reader);
      if (pressed.length) keys(...pressed);
      if (type) typeText(type);
      if (then.length) keys(...then);
      if (page) await app.until(page);
      let from = mark;
      const matched = [];
      for (const pattern of says) {
        const said = await reader.waitFor(pattern, from, 30000).catch((e) => assert.fail(`${step.step}: ${e.message}`));
        from += reader.since(from).indexOf(said) + 1;
        matched.push(said);
      }
      if (check) await check(app, matched, seen);
      const said = reader.since(mark);
      heard.push([step.step, said]);
      if (never)
        assert.deepEqual(
          said.filter((u) => never.test(u)),
          [],
          `${step.step}: ${JSON.stringify(said)}`,
        );
      if (secret)
        assert.deepEqual(
          said.filter((u) => leaks(u, secret)),
          [],
          `${step.step}: ${JSON.stringify(said)}`,
        );
    }
  } finally {
    // What was said up to a failure too.
    if (process.env.QUILLARO_ORCA_TRANSCRIPT) console.log(JSON.stringify(heard, null, 1));
    // Orca's whole debug log, for a look at its view of focus.
    if (process.env.QUILLARO_ORCA_LOG) writeFileSync(process.env.QUILLARO_ORCA_LOG, reader.log().join('\n'));
  }
  return heard;
}

test(
  'a session by keys under Orca: every change is said, no password character ever is',
  { timeout: 280000 },
  async (t) => {
    // The demo with its examples tried: the bank fails here, and its card says why.
    const { app, reader } = await underOrca(t, { config: 'examples' });
    await app.session.waitFor('#pw');
    await focusWindow(app);
    await app.until(`return document.activeElement?.id === 'pw';`);

    await walk(t, app, reader, JOURNEY);
    // Nor is a password ever said whole, at any step.
    const spoken = reader.spoken();
    assert.deepEqual(
      spoken.filter((u) => u.includes(PASSWORD) || u.includes(WRONG)),
      [],
      JSON.stringify(spoken),
    );
  },
);

// Known to fail in some runs, which these tests show: when a script moves focus
// into a text field (the editor's first field, the unlock field after
// "Anlegen"), WebKit reports the field's caret before its focus, and this Orca
// then takes the field as focused without a word whenever both reports arrive
// together.
const CARET_BEFORE_FOCUS = 'Orca takes the caret report before the focus report as a silent focus move';

test(
  'the editor from "⋮" five times in a row under Orca: its name and first field each time',
  { timeout: 200000, todo: CARET_BEFORE_FOCUS },
  async (t) => {
    const { app, reader } = await underOrca(t);
    await app.session.waitFor('#pw');
    await focusWindow(app);
    await app.until(`return document.activeElement?.id === 'pw';`);
    await walk(t, app, reader, [
      {
        step: 'unlock',
        type: PASSWORD,
        secret: PASSWORD,
        then: ['Return'],
        page: `return $$('.card').length > 0;`,
        says: [/^notification Übersicht, \d+ Konten\.?$/],
      },
      { ...EDITOR_FROM_MENU[0], secret: null },
      ...EDITOR_FROM_MENU.slice(1),
    ]);
  },
);

// Creating the configuration in the window, by keys: the new password is
// heard as bullets only, the creation is said and the unlock field is heard.
const CREATION = [
  {
    step: 'open the set-up form: its first field is said',
    keys: ['Return'],
    page: `return document.activeElement?.id === 'new-pw';`,
    says: [/^Neues Master-Passwort password text/],
  },
  { step: 'type the new password: only bullets', type: PASSWORD, secret: PASSWORD, says: [/^•$/] },
  {
    step: 'repeat it in the next field: only bullets',
    keys: ['Tab'],
    type: PASSWORD,
    page: `return document.activeElement?.id === 'new-pw-repeat' && document.activeElement.value === ${JSON.stringify(PASSWORD)};`,
    says: [/^Master-Passwort wiederholen password text/, /^•$/],
  },
  {
    step: '"Anlegen": that it was created is said, and the unlock field',
    keys: ['Return'],
    page: `return document.activeElement?.id === 'pw';`,
    says: [
      /^Master-Passwort password text/,
      /^notification Konfiguration angelegt\. Entsperre sie mit dem neuen Master-Passwort\.?$/,
    ],
  },
  {
    step: 'unlock with it: arriving on the dashboard is said',
    type: PASSWORD,
    then: ['Return'],
    page: `return $('main h1')?.textContent === 'Quillaro' && location.pathname === '/dashboard';`,
    says: [/^notification Übersicht, 0 Konten\.?$/],
  },
];

test(
  'creating the configuration by keys under Orca: it is said, and the unlock field is heard',
  { timeout: 120000, todo: CARET_BEFORE_FOCUS },
  async (t) => {
    const { app, reader } = await underOrca(t, { config: 'none' });
    await app.session.waitFor('.card button');
    await focusWindow(app);
    await app.until(`return document.activeElement?.textContent.trim() === 'Konfiguration anlegen';`);
    await walk(t, app, reader, CREATION);
    const spoken = reader.spoken();
    assert.deepEqual(
      spoken.filter((u) => u.includes(PASSWORD)),
      [],
      JSON.stringify(spoken),
    );
  },
);
