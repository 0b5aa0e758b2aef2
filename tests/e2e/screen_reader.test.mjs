// The program used by keys alone under the GNOME desktop's screen reader
// (Orca), on a private session and accessibility bus: what Orca says at each
// step of a whole session, the bank's questions included (an approval in the
// banking app opened twice and given up once, a TAN and a photoTAN typed
// after Tab went round the dialog), the documents and the runs of an account
// by rows, the search over all documents, the question before a folder moves,
// the editor from "⋮" five times, the mailbox's fields and "/accounts", and
// that it never says a character of a password or a TAN. Creating the
// configuration has a test of its own. The Orca of this test ends no other Orca.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { copyFileSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { focused, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startSessionBus } from './lib/a11y_bus.mjs';
import { startScreenReader } from './lib/screen_reader.mjs';
import { EngineClient } from '../engine/engine-client.mjs';
import { startFintsFake, statementPdf } from '../engine/fints-fake.mjs';
import { eventually } from './lib/webdriver.mjs';

const WRONG = 'falsch';
const RENAMED = 'dkb-privat';

// The local bank: the demo's DKB example approves in the banking app; two
// more accounts, added before the window unlocks, type a TAN ("DKB
// Tagesgeld") and a photoTAN ("DKB Depot"). Each login's approval holds for
// the rest of the session.
const APP_LOGIN = 'demo.nutzer@example.org';
const TAN_ACCOUNTS = [
  { id: 'dkb-tagesgeld', label: 'DKB Tagesgeld', login: 'tan.nutzer', pin: 'tan-pin-4711', tan: 'tan' },
  { id: 'dkb-depot', label: 'DKB Depot', login: 'foto.nutzer', pin: 'foto-pin-0815', tan: 'photo' },
];

const STATEMENTS = [
  { year: 2025, number: 1, date: '2025-01-31', pdf: statementPdf('2025-1') },
  { year: 2025, number: 2, date: '2025-02-28', pdf: statementPdf('2025-2') },
];

async function localBank(t) {
  const account = (number, iban) => ({ number, iban, statements: [] });
  const users = {
    [APP_LOGIN]: {
      pin: 'demo-passwort',
      tan: 'decoupled',
      accounts: [{ ...account('1234567890', 'DE02120300001234567890'), statements: STATEMENTS }],
    },
  };
  for (const [i, a] of TAN_ACCOUNTS.entries())
    users[a.login] = { pin: a.pin, tan: a.tan, accounts: [account(`987654321${i}`, `DE1212030000987654321${i}`)] };
  const fake = await startFintsFake({ users });
  t.after(() => fake.close());
  return {
    fake,
    /** The banking app approves what waits. */
    approve: async () => {
      await eventually(() => fake.waitingApprovals().length > 0, 10000);
      for (const ref of fake.waitingApprovals()) fake.approve(ref);
    },
    /** The TAN the bank expects now. */
    tan: () => fake.lastTan,
  };
}

/** Adds the TAN accounts through an engine of its own while the window is locked. */
async function addTanAccounts(app) {
  const dirs = { configDir: path.join(app.fixture.root, 'config'), docsDir: app.documents };
  const engine = await EngineClient.start(dirs);
  try {
    await engine.call('unlock', { password: PASSWORD });
    for (const a of TAN_ACCOUNTS)
      await engine.call('addAccount', {
        account: {
          id: a.id,
          label: a.label,
          source: 'dkb',
          folder: a.label,
          credentials: { username: a.login, password: a.pin },
        },
      });
    await engine.call('lock');
  } finally {
    await engine.stop();
  }
}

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

/** The processes of this user that Orca's launcher takes for other Orcas (and, with --replace, kills). */
function launcherSees() {
  try {
    return execFileSync('pgrep', ['-u', String(process.getuid()), '-x', 'orca'], { encoding: 'utf8' })
      .split('\n')
      .filter(Boolean)
      .map(Number);
  } catch {
    return []; // pgrep found none
  }
}

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

/** When process `pid` started, in clock ticks since boot (/proc/PID/stat). */
function startedAt(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[19]);
}

/** The parent of process `pid` (/proc/PID/stat). */
function parentOf(pid) {
  const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
  return Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
}

/** Whether process `pid` was started by this test process (its child, grandchild …). */
function startedHere(pid) {
  for (let p = pid; p > 1; p = parentOf(p)) if (p === process.pid) return true;
  return false;
}

/**
 * Orca launchers with --replace that another program started after tick
 * `since`: they end every process named "orca" of the user (a test of a
 * checkout that still starts Orca so).
 */
function replacingOrcasElsewhereSince(since) {
  return launcherSees().filter((pid) => {
    try {
      const replacing = readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0').includes('--replace');
      return replacing && startedAt(pid) > since && !startedHere(pid);
    } catch {
      return false; // gone meanwhile
    }
  });
}

/**
 * A process named "orca" of this user, as the user's own screen reader is to
 * Orca's launcher; registers its end with `t`.
 */
function bystanderOrca(t) {
  const dir = mkdtempSync(path.join(tmpdir(), 'quillaro-bystander-'));
  copyFileSync('/bin/sleep', path.join(dir, 'orca'));
  const child = spawn(path.join(dir, 'orca'), ['600'], { stdio: 'ignore' });
  t.after(() => {
    child.kill('SIGKILL');
    rmSync(dir, { recursive: true, force: true });
  });
  return child;
}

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

/** An approval dialog is open, and has focus. */
const OPEN_APPROVAL = `return document.activeElement?.closest('[role=alertdialog]');`;
const NO_APPROVAL = `return !$('[role=alertdialog]');`;
/** No run is going on (the run buttons are enabled again). */
const RUN_OVER = `return !$('header button').disabled;`;
const NO_DIALOG = `return !$('[role=dialog]');`;

// What the local bank says with its questions.
const APP_TEXT = 'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App. Bitte in der Banking-App freigeben.';
const TAN_TEXT = 'Bitte geben Sie die TAN ein. Auftrag HKIDN';
const escape = (text) => text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
/** What Orca says as an approval dialog opens: its role and name, then its text. */
const APPROVAL = (label, text) => [
  new RegExp(`^alert Freigabe für ${escape(label)}\\.?$`),
  new RegExp(`^${escape(text)}`),
];

/** The dialog has focus as it opens; Tab goes on to the TAN field. */
const TAB_TO_FIELD = {
  step: 'Tab: the TAN field is said',
  keys: ['Tab'],
  page: `return document.activeElement?.matches('[role=alertdialog] input[type=password]');`,
  says: [/^TAN password text/],
};

/**
 * Shift+Tab twice and Tab twice from a TAN field, one key at a time as a
 * listener goes (Orca drops focus changes that a later one overtook): focus
 * goes round the dialog both ways, and the field is said as "TAN" again.
 */
const wrapRound = (dialog) =>
  [
    ['shift+Tab', 'Senden', 'goes round to'],
    ['shift+Tab', 'Abbrechen', 'goes back to'],
    ['Tab', 'Senden', 'goes on to'],
    ['Tab', 'TAN', 'goes round to'],
  ].map(([key, name, how]) => ({
    step: `${key} in ${dialog} ${how} ${name === 'TAN' ? 'the field' : `"${name}"`}`,
    keys: [key],
    page:
      name === 'TAN'
        ? `return document.activeElement?.matches('[role=alertdialog] input[type=password]');`
        : `return document.activeElement?.textContent.trim() === '${name}';`,
    says: [name === 'TAN' ? /^TAN password text/ : new RegExp(`^${name} push button`)],
  }));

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

// The documents the approved run filed, opened from the card's count: the
// list by rows, each said with its number and its cells.
const DOCUMENTS = [
  {
    step: 'the card counts the new documents',
    act: async (app) => {
      await app.until(RUN_OVER);
      keys('ctrl+1');
      await tabTo(app, /neue Dokumente/);
    },
    says: [/^DKB Girokonto \(Beispiel\): 2 neue Dokumente – Dokumente anzeigen push button/],
  },
  {
    step: 'open them: the newest is said by its name, its row number and its cells',
    keys: ['Return'],
    page: `return document.activeElement?.matches('[role=dialog] tbody button.open');`,
    says: [/^2025-02-28_\S+\.pdf push button/, /^Zeile 1 von 2: 28\.02\.2025 [\d,]+ kB neu\.?$/],
    never: /^row \d/,
  },
  {
    step: 'Down: the next row, by its number and cells',
    keys: ['Down'],
    page: `return document.activeElement?.closest('tr')?.rowIndex === 2;`,
    says: [/^2025-01-31_\S+\.pdf push button/, /^Zeile 2 von 2: 31\.01\.2025 [\d,]+ kB neu\.?$/],
    never: /^row \d/,
  },
  {
    step: 'Right: the row’s other control, with its cells',
    keys: ['Right'],
    page: `return document.activeElement?.matches('[role=dialog] tbody button.reveal');`,
    says: [/2025-01-31_\S+\.pdf im Ordner zeigen push button/, /^Zeile 2 von 2: 31\.01\.2025 [\d,]+ kB neu\.?$/],
    never: /^row \d/,
  },
  {
    step: 'Escape: the documents seen, focus goes to the account’s "⋮"',
    keys: ['Escape'],
    page: NO_DIALOG,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
];

// The search over every account's documents (Ctrl+F): its name and field,
// the count of what a query finds, a row with its account and cells.
const SEARCH = [
  {
    step: 'Ctrl+F: the search over all documents and its field are said',
    keys: ['ctrl+f'],
    page: `return document.activeElement?.matches('.search input[type=search]');`,
    says: [/^Dokumente dialog/, /^Dokumente durchsuchen /],
  },
  {
    step: 'type a query: what it finds is counted',
    type: '2025-01',
    page: `return $$('.search tbody tr').length === 1;`,
    says: [/^notification 1 gefunden\.?$/],
  },
  {
    step: 'Tab to the list: the row by its number, with its account and cells',
    act: async (app) => {
      await tabTo(app, /^button "2025-01-31_/);
    },
    says: [
      /2025-01-31_\S+\.pdf push button/,
      /^Zeile 1 von 1: DKB Girokonto \(Beispiel\) \S.* 31\.01\.2025 [\d,]+ kB neu\.?$/,
    ],
    never: /^row \d/,
  },
  {
    step: 'Escape: focus is back where the search was opened',
    keys: ['Escape'],
    page: NO_DIALOG,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
];

// An account's runs ("⋮" → "Verlauf …"), newest first, each row said with
// its number and cells.
const HISTORY = [
  {
    step: 'open its menu and go to "Verlauf …"',
    keys: ['Return'],
    then: ['Down', 'Down', 'Down'],
    page: `return document.activeElement?.textContent.trim() === 'Verlauf …';`,
    says: [/^Verlauf …\.?$/],
  },
  {
    step: 'choose "Verlauf …": the latest run is said by its row number and cells',
    keys: ['Return'],
    page: `return document.activeElement?.matches('.history tbody button');`,
    says: [/ collapsed push button/, /^Zeile 1 von 3: Erfolgreich 0 Dokumente\.?$/],
    never: /^row \d/,
  },
  {
    step: 'End: the first run, by its number and cells',
    keys: ['End'],
    page: `return document.activeElement?.closest('tr')?.rowIndex === 3;`,
    says: [/ collapsed push button/, /^Zeile 3 von 3: Abgebrochen Freigabe abgebrochen\. 0 Dokumente\.?$/],
    never: /^row \d/,
  },
  {
    step: 'Escape: "⋮" again',
    keys: ['Escape'],
    page: `return !$('.history') && document.activeElement?.getAttribute('aria-label') === 'Aktionen für DKB Girokonto (Beispiel)';`,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
];

// The accounts of a bank login in its editor, after the login listed them:
// each heard as a box with its state, then its subfolder by name.
const LOGIN_ACCOUNTS = [
  {
    step: 'edit the account: the editor is said',
    act: async (app) => {
      keys('Return');
      await app.until(`return document.activeElement?.getAttribute('role') === 'menuitem';`);
      keys('Return');
    },
    page: `return document.activeElement?.matches('.modal input') && $('.modal fieldset input[type=checkbox][id$="-file"]');`,
    says: [/^Konto bearbeiten: .* dialog$/],
  },
  {
    step: 'Tab to the accounts of its login: the Girokonto is said as a ticked box',
    act: (app) => tabTo(app, /^input "Girokonto …7890/),
    page: `return document.activeElement?.matches('input[type=checkbox][id$="-file"]');`,
    says: [/Girokonto …7890.* check box checked/],
  },
  {
    step: 'Tab to its subfolder: said by its name',
    keys: ['Tab'],
    page: `return document.activeElement?.matches('input[id$="-folder"]');`,
    says: [/^Unterordner für Girokonto …7890 entry/],
  },
  {
    step: 'Escape: the editor closes unsaved, "⋮" again',
    keys: ['Escape'],
    page: `return !$('.modal') && document.activeElement?.getAttribute('aria-label') === 'Aktionen für DKB Girokonto (Beispiel)';`,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
];

// A new folder for an account with documents: the question whether they go
// along is said with its default answer; Escape answers neither.
const MOVE_QUESTION = [
  {
    step: 'edit the account again and go to its folder',
    act: async (app) => {
      keys('Return');
      await app.until(`return document.activeElement?.getAttribute('role') === 'menuitem';`);
      keys('Return');
      await app.until(`return document.activeElement?.matches('.modal input');`);
      await tabTo(app, /^input "Ziel-Unterordner"/);
    },
    says: [/^Ziel-Unterordner entry/],
  },
  {
    step: 'give it a new folder and save: the question and its default answer are said',
    keys: ['ctrl+a'],
    type: 'DKB-neu',
    then: ['Return'],
    page: `return document.activeElement?.closest('.move-question');`,
    says: [/^alert 2 Dokumente liegen in „DKB"\. Mitverschieben\?/, /^Verschieben push button/],
  },
  {
    step: 'Escape: no answer, back in the editor; Escape again closes it',
    act: async (app) => {
      keys('Escape');
      await app.until(`return !$('.move-question') && document.activeElement?.closest('.modal');`);
      keys('Escape');
    },
    page: `return !$('.modal') && document.activeElement?.getAttribute('aria-label') === 'Aktionen für DKB Girokonto (Beispiel)';`,
    says: [/^Aktionen für DKB Girokonto \(Beispiel\) combo box/],
  },
];

// A new account of the mailbox source, by keys: the source chosen, its own
// fields heard, its password only as bullets.
const MAILBOX_PASSWORD = 'imap-geheim-93';
const MAILBOX = [
  {
    step: 'a new account: the editor and its source are said',
    keys: ['ctrl+n'],
    page: `return document.activeElement?.matches('.modal select');`,
    says: [/^Neues Konto dialog/, /^Quelle combo box/],
  },
  {
    step: 'choose the mailbox: it is said',
    keys: ['End'],
    page: `return $('.modal select').value === 'imap' && $('.modal textarea');`,
    says: [/E-Mail-Postfach \(IMAP\)/],
  },
  {
    step: 'Tab to its server: it is said',
    act: (app) => tabTo(app, /^input "IMAP-Server"/),
    says: [/^IMAP-Server entry/],
  },
  {
    step: 'Tab to its password: it is said',
    act: (app) => tabTo(app, /^input "Passwort"/),
    says: [/^Passwort password text/],
  },
  {
    step: 'type the password: only bullets',
    type: MAILBOX_PASSWORD,
    secret: MAILBOX_PASSWORD,
    page: `return document.activeElement?.value === ${JSON.stringify(MAILBOX_PASSWORD)};`,
    says: [/^•$/],
  },
  {
    step: 'Escape: the editor closes unsaved',
    secret: null,
    keys: ['Escape'],
    page: `return !$('.modal');`,
  },
];

const SCREENS = [...EDITOR_FROM_MENU, ...MAILBOX, ...ACCOUNTS_PAGE];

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
    says: [/^notification Übersicht, 9 Konten\.?$/],
    async check(app, said, seen) {
      seen.enabled = await app.query(ENABLED);
    },
  },
  {
    step: 'run the account approved in the app: the log takes focus, then the approval is said with the bank’s text',
    secret: null,
    act: async (app) => {
      await tabTo(app, /"DKB Girokonto \(Beispiel\) holen"/);
      keys('Return');
    },
    page: OPEN_APPROVAL,
    says: [/^Log-Zeilen log/, ...APPROVAL('DKB Girokonto (Beispiel)', APP_TEXT)],
  },
  {
    step: 'ask where one is: the waiting mark is said',
    keys: ['KP_Enter'],
    says: [/Warte auf die Freigabe/],
  },
  {
    step: 'Escape: the cancel is said, and the run ends with the account cancelled',
    keys: ['Escape'],
    page: NO_APPROVAL,
    says: [
      /^notification Freigabe abgebrochen\.?$/,
      /^notification Abruf beendet: 0 erfolgreich, 0 mit Fehler, 1 abgebrochen\.?$/,
    ],
  },
  {
    step: "the cancelled account's run button: how its run ended is said with it",
    act: async (app) => {
      await app.until(RUN_OVER);
      keys('ctrl+1');
      await tabTo(app, /"DKB Girokonto \(Beispiel\) holen"/);
    },
    says: [/^DKB Girokonto \(Beispiel\) holen push button/, /^Abgebrochen: Freigabe abgebrochen\.?/],
  },
  {
    step: 'run it again: the second approval is said in full too',
    act: async (app) => {
      await app.until(RUN_OVER);
      keys('ctrl+1');
      await tabTo(app, /"DKB Girokonto \(Beispiel\) holen"/);
      keys('Return');
    },
    page: OPEN_APPROVAL,
    says: [...APPROVAL('DKB Girokonto (Beispiel)', APP_TEXT)],
  },
  {
    step: 'approved in the app: the run’s end is said',
    act: async (app, t, reader, bank) => bank.approve(),
    page: NO_APPROVAL,
    says: [/^notification Abruf beendet: 1 erfolgreich, 0 mit Fehler\.?$/],
  },
  ...DOCUMENTS,
  ...SEARCH,
  {
    step: 'run all: the TAN of the next bank account is asked (the approval above still holds): its name and text are said',
    keys: ['F5'],
    page: OPEN_APPROVAL,
    says: [...APPROVAL('DKB Tagesgeld', TAN_TEXT)],
  },
  TAB_TO_FIELD,
  ...wrapRound('the TAN dialog'),
  {
    step: 'type the TAN: only bullets; then the photoTAN of the account after it: its name, text and the image to scan are said',
    type: (bank) => bank.tan(),
    secret: (bank) => bank.tan(),
    then: ['Return'],
    page: `return $('[role=alertdialog] img') && document.activeElement?.closest('[role=alertdialog]');`,
    says: [/^•$/, ...APPROVAL('DKB Depot', `${TAN_TEXT} Bitte die Grafik mit der Banking-App scannen.`)],
  },
  TAB_TO_FIELD,
  ...wrapRound('the photoTAN dialog'),
  {
    step: 'type the photoTAN: only bullets; the run of all ends with every enabled account',
    type: (bank) => bank.tan(),
    secret: (bank) => bank.tan(),
    then: ['Return'],
    page: NO_APPROVAL,
    says: [/^•$/, /^notification Abruf beendet: \d+ erfolgreich, \d+ mit Fehler(, \d+ [a-zäöü ]+)*\.?$/],
    async check(app, said, seen) {
      const counted = [...said.at(-1).matchAll(/\d+/g)].reduce((sum, [n]) => sum + Number(n), 0);
      assert.equal(counted, seen.enabled, said.at(-1));
    },
  },
  {
    step: 'switch to the accounts tab',
    secret: null,
    keys: ['ctrl+1'],
    page: `return $('#tab-accounts')?.getAttribute('aria-selected') === 'true';`,
    says: [/^Konten page tab/],
  },
  {
    step: 'Tab past the last control: focus goes round to the first, nothing nameless is said',
    act: async (app) => {
      // The run's button is named "Alle holen" again once its call has returned.
      await app.until(RUN_OVER);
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
  ...HISTORY,
  ...LOGIN_ACCOUNTS,
  ...MOVE_QUESTION,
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
    step: 'open "Einstellungen": the dialog and its chosen mode are said',
    act: async (app) => {
      await tabTo(app, /^button "Einstellungen"$/);
      keys('Return');
    },
    page: `return document.activeElement?.matches('.settings input[name=mode]:checked');`,
    says: [/^Einstellungen dialog/, /^Automatisch abrufen panel\.?$/, /^aus\.?$/, /^selected radio button/],
  },
  {
    step: '→ "täglich"',
    keys: ['Right'],
    page: `return document.activeElement?.matches('.settings input[value=daily]:checked');`,
    // Orca reads the state at times before WebKit has set it: "(not) selected".
    says: [/^täglich\.?$/, /radio button/],
  },
  {
    step: 'save: that it is saved is said',
    act: async (app) => {
      await tabTo(app, /^button "Zeitplan speichern" in dialog$/);
      keys('Return');
    },
    page: `return $('.settings .done');`,
    says: [/^notification Zeitplan gespeichert\.?$/],
  },
  {
    step: 'Escape closes it: focus is back on "Einstellungen", which is said',
    keys: ['Escape'],
    page: `return !$('.settings');`,
    says: [/^Einstellungen push button/],
  },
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
    app = await openApp(t, { ...options, env: { ...options.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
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

/**
 * Walks `steps` (see JOURNEY; `bank`, the local bank, for the steps that need
 * it); returns what was said at each, as [step, utterances].
 */
async function walk(t, app, reader, steps, bank) {
  const heard = [];
  const seen = {};
  let secret = null;
  try {
    for (const step of steps) {
      const { keys: pressed = [], type, then = [], act, page, says = [], never, check } = step;
      if (step.secret !== undefined) secret = typeof step.secret === 'function' ? step.secret(bank) : step.secret;
      const mark = reader.mark();
      if (act) await act(app, t, reader, bank);
      if (pressed.length) keys(...pressed);
      if (type) typeText(typeof type === 'function' ? type(bank) : type);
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
  'the test’s Orca leaves every other Orca alone: two at once beside the user’s own',
  { timeout: 120000 },
  async (t) => {
    const own = bystanderOrca(t);
    await eventually(() => launcherSees().includes(own.pid), 5000);
    const since = startedAt(own.pid);
    // Whether the stand-in lives; one ended by an Orca that another program
    // started with --replace meanwhile (a test of a checkout without this
    // helper) proves nothing either way.
    const ownLives = () => {
      if (alive(own.pid)) return true;
      if (replacingOrcasElsewhereSince(since).length === 0) assert.fail('the user’s own Orca was ended');
      t.skip('an Orca started elsewhere with --replace ended the stand-in');
      return false;
    };
    const started = [];
    t.after(async () => {
      for (const { reader, bus } of started) {
        await reader.stop();
        await bus.stop();
      }
    });
    // One after the other: AT-SPI on one display does not take two starting
    // at the same instant (on displays of their own they may).
    for (let i = 0; i < 2; i++) {
      const bus = await startSessionBus();
      try {
        started.push({ reader: await startScreenReader(bus.env), bus });
      } catch (e) {
        await bus.stop();
        throw e;
      }
    }
    const [first, second] = started.map((s) => s.reader);
    // No launcher, this test's or another's, takes them for Orcas to reap.
    assert.deepEqual(
      launcherSees().filter((pid) => pid === first.pid || pid === second.pid),
      [],
    );
    if (!ownLives()) return;
    await first.stop();
    assert.ok(alive(second.pid), 'stopping one Orca ended the other');
    ownLives();
  },
);

test(
  'a session by keys under Orca: every change is said, no password character ever is',
  { timeout: 480000 },
  async (t) => {
    // The demo with its examples tried, its bank and two more accounts at
    // the local bank.
    const bank = await localBank(t);
    const { app, reader } = await underOrca(t, { config: 'examples', env: bank.fake.env });
    await addTanAccounts(app);
    await app.session.waitFor('#pw');
    await focusWindow(app);
    await app.until(`return document.activeElement?.id === 'pw';`);

    await walk(t, app, reader, JOURNEY, bank);
    // Nor is a password or a TAN ever said whole, at any step.
    const spoken = reader.spoken();
    const secrets = [PASSWORD, WRONG, MAILBOX_PASSWORD, ...bank.fake.issuedTans];
    assert.equal(bank.fake.issuedTans.length, 4);
    assert.deepEqual(
      spoken.filter((u) => secrets.some((secret) => u.includes(secret))),
      [],
      JSON.stringify(spoken),
    );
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
  // The password is typed once the field was heard, as a listener goes: keys
  // typed at once may reach the field before its focus report reaches Orca.
  {
    step: 'Tab to the next field: it is said',
    keys: ['Tab'],
    page: `return document.activeElement?.id === 'new-pw-repeat';`,
    says: [/^Master-Passwort wiederholen password text/],
  },
  {
    step: 'repeat the password in it: only bullets',
    type: PASSWORD,
    page: `return document.activeElement?.id === 'new-pw-repeat' && document.activeElement.value === ${JSON.stringify(PASSWORD)};`,
    says: [/^•$/],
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
  { timeout: 120000 },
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
