// The settings dialog in the real window, on a desktop of its own: a private
// session bus with a real GNOME keyring, and a stand-in systemctl that a user
// manager answers (the timer's units go to a scratch folder). By real X keys:
// from the dashboard's header a daily run at 06:30 for a choice of accounts,
// the master password into the keyring, a new master password after the
// question about a weak one, and the dashboard's line about the next run.
// By WebDriver: a weekly run, then the keyring option and the schedule turned
// off again, which takes the timer's units and the keyring's entry away. axe
// finds nothing in any of the dialog's states in the light and dark theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { chmodSync, existsSync, mkdirSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { axeViolations, expectFocus, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startBus, startKeyring } from '../engine/session-bus.mjs';
import { emptyData } from '../../src/engine/accounts.mjs';
import { demoAccounts } from '../../src/engine/init.mjs';
import * as store from '../../src/engine/store.mjs';

const NEW_PASSWORD = 'abcdefgh';
const UNITS = ['quillaro-run.service', 'quillaro-run.timer'];

// The program on a desktop with a keyring and a systemd user manager; `env`
// is more environment for it.
async function openOnDesktop(t, env = {}) {
  // The bus and keyring end after the program (hooks run in the order they
  // were added): a program whose bus went first does not end.
  const ends = [];
  const busEnds = { after: (fn) => ends.unshift(fn) };
  try {
    return await startOnBus(t, busEnds, env);
  } finally {
    t.after(async () => {
      for (const end of ends) await end();
    });
  }
}

async function startOnBus(t, busEnds, env) {
  const bus = await startBus(busEnds);
  const keyring = await startKeyring(busEnds, bus);
  const bin = path.join(bus.dir, 'bin');
  mkdirSync(bin);
  const calls = path.join(bus.dir, 'systemctl.log');
  writeFileSync(
    path.join(bin, 'systemctl'),
    `#!/bin/sh\necho "$*" >> '${calls}'\n[ "$2" = is-system-running ] && echo running\nexit 0\n`,
  );
  chmodSync(path.join(bin, 'systemctl'), 0o755);
  const configHome = path.join(bus.dir, 'xdg-config');
  const app = await openApp(t, {
    env: { ...keyring, XDG_CONFIG_HOME: configHome, ...env },
    path: (fixture) => `${bin}:${fixture.env.PATH}`,
  });
  const unitDir = path.join(configHome, 'systemd', 'user');
  return {
    app,
    units: () => (existsSync(unitDir) ? readdirSync(unitDir).sort() : []),
    timer: () => readFileSync(path.join(unitDir, 'quillaro-run.timer'), 'utf8'),
    systemctl: () => (existsSync(calls) ? readFileSync(calls, 'utf8').trim().split('\n') : []),
    // What the keyring holds for the app's configuration, or null.
    stored: () => {
      const r = spawnSync(
        'secret-tool',
        [
          'lookup',
          'application',
          'app.quillaro.Gui',
          'configuration',
          path.join(app.fixture.root, 'config', 'config.enc'),
        ],
        { env: { ...process.env, ...keyring }, encoding: 'utf8' },
      );
      return r.status === 0 ? r.stdout : null;
    },
  };
}

const LOADED = `return $('.settings #auto-title');`;
const SAVED = `return $('.settings .done')?.textContent;`;

test('by keys: a daily run for a choice of accounts, the password in the keyring, a new master password after the question, the next run on the dashboard', async (t) => {
  const desktop = await openOnDesktop(t);
  const { app } = desktop;
  await app.session.waitFor('#pw');
  await focusWindow(app);
  typeText(PASSWORD);
  keys('Return');
  await app.waitForUrl('quillaro://app/dashboard');
  await app.until(`return $$('.card').length > 0;`);
  const since = app.requests().length;

  // [what the user does, the keys (or text) pressed, where focus must be afterwards]
  const steps = [
    ['arrived on the dashboard', [], 'h1 "Quillaro"'],
    ['to "Einstellungen" in the header', ['Tab', 'Tab', 'Tab', 'Tab', 'Tab'], 'button "Einstellungen"'],
    ['open the dialog', ['Return'], 'input "aus" in dialog'],
    ['→ "täglich"', ['Right'], 'input "täglich" in dialog'],
    ['to the time', ['Tab'], 'input "Uhrzeit" in dialog'],
    // WebKit's time field: the hours, Tab to the minutes, Tab out.
    ['06:30', ['type', '06', 'Tab', 'type', '30', 'Tab'], 'input "Alle aktivierten Konten" in dialog'],
    ['↓ "Auswahl"', ['Down'], 'input "Auswahl" in dialog'],
    [
      'to the first account, disabled and not chosen',
      ['Tab'],
      'input "DKB Girokonto (Beispiel) – deaktiviert" in dialog',
    ],
    ['to the second', ['Tab'], 'input "Gothaer Krankenversicherung" in dialog'],
    ['leave it out', ['space'], 'input "Gothaer Krankenversicherung" in dialog'],
    [
      'past the other five to the button',
      ['Tab', 'Tab', 'Tab', 'Tab', 'Tab', 'Tab'],
      'button "Zeitplan speichern" in dialog',
    ],
    ['save', ['Return', 'wait-saved'], 'button "Zeitplan speichern" in dialog'],
    ['to the keyring option', ['Tab'], 'input "Master-Passwort im Schlüsselbund des Desktops speichern" in dialog'],
    ['turn it on: the password is asked for', ['space'], 'input "Master-Passwort zur Bestätigung" in dialog'],
    [
      'type it',
      ['type', PASSWORD, 'Return', 'wait-keyring'],
      'input "Master-Passwort im Schlüsselbund des Desktops speichern" in dialog',
    ],
    ['to the current password', ['Tab'], 'input "Bisheriges Master-Passwort" in dialog'],
    [
      'it, a weak new one twice',
      ['type', PASSWORD, 'Tab', 'type', NEW_PASSWORD, 'Tab', 'type', NEW_PASSWORD, 'Return'],
      'button "Anderes wählen" in dialog',
    ],
    ['to "Trotzdem verwenden"', ['Tab'], 'button "Trotzdem verwenden" in dialog'],
    ['take it', ['Return', 'wait-changed'], 'button "Master-Passwort ändern" in dialog'],
    ['Escape closes the dialog', ['Escape'], 'button "Einstellungen"'],
  ];
  const waits = {
    'wait-saved': SAVED,
    'wait-keyring': `return $('#keyring-on').checked && !$('#keyring-pw');`,
    'wait-changed': `return $$('.settings .done').some((e) => e.textContent === 'Das Master-Passwort ist geändert.');`,
  };
  for (const [step, pressed, expected] of steps) {
    for (let i = 0; i < pressed.length; i++) {
      if (pressed[i] === 'type') typeText(pressed[++i]);
      else if (waits[pressed[i]]) await app.until(waits[pressed[i]]);
      else keys(pressed[i]);
    }
    if (step === 'open the dialog') await app.until(LOADED);
    await expectFocus(app, expected, step);
    if (step === 'save') assert.equal(await app.query(SAVED), 'Zeitplan gespeichert.');
    if (step === 'it, a weak new one twice')
      assert.equal(
        await app.query(`return $('.settings [role=alert]')?.textContent;`),
        'Sehr schwaches Passwort – trotzdem verwenden?',
      );
  }

  // The enabled accounts but Gothaer's; the disabled examples were never chosen.
  const chosen = ['amazon-privat', 'n26-haushalt', 'stadtwerke-strom'];
  const sent = app.requestsSince(since).filter(([m]) => m !== 'schedule');
  assert.deepEqual(sent, [
    ['setSchedule', { mode: 'daily', time: '06:30', weekday: 1, accounts: sent[0][1].accounts }],
    ['setKeyring', { enabled: true, password: PASSWORD }],
    ['changePassword', { oldPassword: PASSWORD, newPassword: NEW_PASSWORD }],
  ]);
  assert.deepEqual([...sent[0][1].accounts].sort(), chosen);

  // The keyring holds the new password, and with it the timer runs the schedule.
  assert.equal(desktop.stored(), NEW_PASSWORD);
  assert.deepEqual(desktop.units(), UNITS);
  assert.match(desktop.timer(), /^OnCalendar=\*-\*-\* 06:30:00$/m);
  assert.ok(desktop.systemctl().includes('--user enable --now quillaro-run.timer'));
  assert.match(
    await app.query(`return $('.schedule-line')?.textContent;`),
    /^Nächster automatischer Abruf: (heute|morgen) 06:30$/,
  );

  // Locked, the window opens with the new password only.
  keys('ctrl+l');
  await expectFocus(app, 'input#pw "Master-Passwort"', 'locked');
  typeText(PASSWORD);
  keys('Return');
  await app.until(`return $('form .error');`);
  keys('ctrl+a');
  typeText(NEW_PASSWORD);
  keys('Return');
  await app.waitForUrl('quillaro://app/dashboard');
});

test('by WebDriver: a weekly run with the window only, then through the timer with the keyring, and both turned off again', async (t) => {
  const desktop = await openOnDesktop(t);
  const { app } = desktop;
  await app.unlock();
  await app.click('header button', 'Einstellungen');
  await app.until(LOADED);
  const note = `return $('.settings .when ~ .note')?.textContent ?? null;`;

  await app.click('.settings label', 'wöchentlich');
  await app.query(
    `const s = $('#auto-weekday'); s.value = '5'; s.dispatchEvent(new Event('change', { bubbles: true }));`,
  );
  await app.click('.settings button', 'Zeitplan speichern');
  assert.equal(await app.until(SAVED), 'Zeitplan gespeichert.');
  // Without the password in the keyring only the open window runs it.
  assert.match(await app.query(note), /^Ohne gespeichertes Master-Passwort ruft Quillaro nur ab/);
  assert.deepEqual(desktop.units(), []);
  assert.match(await app.query(`return $('.schedule-line').textContent;`), /^Nächster automatischer Abruf: .*07:00$/);

  // A wrong password is refused where it was typed; the right one is stored.
  await app.click('#keyring-on');
  await app.fill('#keyring-pw', 'falsches Passwort');
  await app.click('.settings button', 'Im Schlüsselbund speichern');
  assert.equal(
    await app.until(`return $('.settings .confirm-pw ~ .error')?.textContent;`),
    'Falsches Master-Passwort.',
  );
  assert.equal(await app.query(`return document.activeElement.id;`), 'keyring-pw');
  assert.equal(desktop.stored(), null);
  await app.fill('#keyring-pw', PASSWORD);
  await app.click('.settings button', 'Im Schlüsselbund speichern');
  await app.until(`return !$('#keyring-pw') && $('#keyring-on').checked;`);
  assert.equal(desktop.stored(), PASSWORD);
  assert.deepEqual(desktop.units(), UNITS);
  assert.match(desktop.timer(), /^OnCalendar=Fri \*-\*-\* 07:00:00$/m);
  assert.equal(await app.query(note), null, 'the timer runs it: nothing to say');

  // Off again: the entry and the units go, the window runs the schedule.
  await app.click('#keyring-on');
  await app.until(`return !$('#keyring-on').checked && !$('#keyring-on').disabled;`);
  assert.equal(desktop.stored(), null);
  assert.deepEqual(desktop.units(), []);
  assert.ok(desktop.systemctl().includes('--user disable --now quillaro-run.timer'));
  assert.match(await app.query(note), /^Ohne gespeichertes Master-Passwort/);

  await app.click('.settings label', 'aus');
  await app.click('.settings button', 'Zeitplan speichern');
  assert.equal(
    await app.until(
      `return $('.settings .done')?.textContent === 'Automatischer Abruf ist aus.' && $('.settings .done').textContent;`,
    ),
    'Automatischer Abruf ist aus.',
  );
  await app.click('.settings .close');
  await app.until(`return !$('.settings');`);
  assert.equal(await app.query(`return $('.schedule-line');`), null);
  assert.equal(await app.query(`return document.activeElement.textContent.trim();`), 'Einstellungen');
});

// The desktop's light or dark preference, as WebKitGTK takes it from the GTK theme.
const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };

for (const [theme, gtkTheme] of Object.entries(THEMES)) {
  test(`axe reports no violation in any state of the settings dialog, ${theme} theme`, async (t) => {
    const { app } = await openOnDesktop(t, { GTK_THEME: gtkTheme });
    const found = {};
    const check = async (state) => {
      const violations = await axeViolations(app);
      if (violations.length > 0) found[state] = violations;
    };
    await app.unlock();
    assert.equal(await app.query(`return matchMedia('(prefers-color-scheme: dark)').matches;`), theme === 'dark');
    await app.click('header button', 'Einstellungen');
    await app.until(LOADED);
    await check('off');
    await app.click('.settings label', 'täglich');
    await app.click('.settings label', 'Auswahl');
    await check('daily, a choice of accounts');
    await app.click('.settings label', 'wöchentlich');
    await app.click('.settings button', 'Zeitplan speichern');
    await app.until(SAVED);
    await check('weekly, saved');
    await app.click('#keyring-on');
    await app.fill('#keyring-pw', 'falsches Passwort');
    await app.click('.settings button', 'Im Schlüsselbund speichern');
    await app.until(`return $('#keyring-error');`);
    await check('the keyring refused a wrong password');
    await app.fill('#pw-old', PASSWORD);
    await app.fill('#pw-new', NEW_PASSWORD);
    await app.fill('#pw-repeat', NEW_PASSWORD);
    await app.click('.settings button', 'Master-Passwort ändern');
    await app.until(`return $('.settings .weak');`);
    await check('the question about a weak password');
    await app.click('.settings .weak button', 'Anderes wählen');
    await app.fill('#pw-new', 'kurz');
    await app.click('.settings button', 'Master-Passwort ändern');
    await app.until(`return $('#pw-repeat ~ .error');`);
    await check('a new password refused');
    await app.click('.settings .close');
    await app.until(`return $('.schedule-line');`);
    await check('the dashboard with its line about the next run');
    assert.deepEqual(found, {});
  });
}

test('the open window runs a slot it missed by itself, for the chosen accounts, and the dashboard says how it ended', async (t) => {
  const app = await openApp(t, { config: 'none' });
  await app.until(`return $('.hint');`);
  // A daily schedule at midnight, set two days ago, for two of the accounts.
  const data = {
    ...emptyData(),
    accounts: demoAccounts(),
    schedule: {
      mode: 'daily',
      time: '00:00',
      weekday: 1,
      accounts: ['gothaer-kv', 'amazon-privat'],
      since: Date.now() - 50 * 3600 * 1000,
    },
  };
  store.dropSession(await store.createConfig(path.join(app.fixture.root, 'config'), PASSWORD, data));
  await app.session.navigate('quillaro://app/');
  // Shortly after the dashboard shows, the run starts; its end is held back:
  // meanwhile it shows as a run of all.
  app.hold();
  await app.unlock();
  await app.click('#tab-log');
  await app.until(`return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet'));`);
  assert.deepEqual(await app.button('header button'), ['Läuft …', true]);
  app.release();
  await app.until(`return !$('header button').disabled;`);
  const line = await app.until(`const l = $('.schedule-line')?.textContent; return l?.includes('Letzter') && l;`);
  assert.match(line, /^Nächster automatischer Abruf: morgen 00:00 · Letzter: heute \d\d:\d\d – keine neuen Dokumente$/);

  // The page asked for no run; the log shows the engine's, of the two accounts.
  assert.deepEqual(
    app.requests().filter(([m]) => m === 'runAll' || m === 'runAccount'),
    [],
  );
  const lines = await app.query(`return $$('.log-line').map((l) => l.textContent);`);
  assert.match(lines[0], /Automatischer Abruf nach Zeitplan\.$/);
  assert.match(lines[1], /Abruf gestartet: 2 von 2 Konten\.$/);
  assert.deepEqual(
    [...new Set(lines.flatMap((l) => /\[([a-z-]+)\]/.exec(l)?.[1] ?? []))],
    ['gothaer-kv', 'amazon-privat'],
  );
});
