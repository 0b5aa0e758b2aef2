#!/usr/bin/env node
// Takes the screenshots in this folder: installs the build into a scratch
// prefix as the package does (with the WebDriver build beside it), runs the
// installed program under Xvfb against its engine without a configuration,
// creates one with the demo accounts in the set-up form, unlocks it and
// photographs every screen: the first screen, the set-up form, the unlock
// screen, the dashboard and a card of a simulated source, the run log, the
// progress of a run and the cards after it, a card with new documents and its
// document list, an account's history, a card menu, the delete dialog, the
// account editor, the search over every account's documents, a list that
// names a missing statement, the question before a changed folder's
// documents move, a new account's folder notes, the settings dialog (on a
// private session bus with a GNOME keyring, so its keyring option is
// offered), the accounts page and the page for an unknown address. Before
// the run the demo's OVH and DKB examples are enabled: OVH fetches two
// invoices from a local fake of OVH's API, and the engine tests' local FinTS
// bank refuses the DKB example's PIN (the engine tests' own fakes); opening
// documents is only recorded.
// It does so twice, with the GTK theme's light and dark variant (the page
// follows it); the dark shots end in "-dark".
//
//   node docs/screenshots/capture.mjs [build-dir]     (default: build)
//
// Needs Xvfb and WebKitWebDriver (scripts/install-deps.sh installs both).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { demoAccounts } from '../../src/engine/init.mjs';
import { startFintsFake } from '../../tests/engine/fints-fake.mjs';
import { startOvhFake } from '../../tests/engine/ovh-fake.mjs';
import { startBus, startKeyring } from '../../tests/engine/session-bus.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const buildDir = resolve(repo, process.argv[2] ?? 'build');
// Set by install(): the installed WebDriver build and the working directory
// that the installed desktop entry names.
let binary;
let runDir;
const display = `:${90 + Math.floor(Math.random() * 9)}`;
const firstPort = 4400 + Math.floor(Math.random() * 500);
const password = 'demo-master-passwort';
const themes = [
  { gtkTheme: 'Adwaita', suffix: '' },
  { gtkTheme: 'Adwaita:dark', suffix: '-dark' },
];

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// A bank account's statements of 2024 as a run names them, number 4 missing.
function fileStatements(dir) {
  mkdirSync(dir, { recursive: true });
  for (const [n, day] of [
    [1, '01-31'],
    [2, '02-29'],
    [3, '03-28'],
    [5, '05-31'],
    [6, '06-28'],
  ]) {
    writeFileSync(join(dir, `2024-${day}_Kontoauszug_2024-${String(n).padStart(3, '0')}_4521.pdf`), '%PDF-1.4\n');
  }
}
const children = [];
// The session bus helpers clean up through a test's after(); here at the end.
const cleanups = [];
const scratchTest = { after: (fn) => cleanups.push(fn) };
const fakes = [];
const scratches = [];
let port = firstPort;

function start(cmd, args, opts) {
  const child = spawn(cmd, args, { stdio: 'ignore', ...opts });
  children.push(child);
  return child;
}

// Every command has a time limit: a command that never returns fails the run
// with its name instead of hanging it.
async function wd(method, path, body) {
  const res = await fetch(`http://127.0.0.1:${port}${path}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
    signal: AbortSignal.timeout(60000),
  }).catch((e) => {
    throw new Error(`${method} ${path}: ${e.message}`);
  });
  const json = await res.json();
  if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
  return json.value;
}

async function until(what, probe, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      const v = await probe();
      if (v) return v;
    } catch {
      /* not there yet */
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

async function capture({ gtkTheme, suffix }, index) {
  const scratch = mkdtempSync(join(tmpdir(), 'quillaro-shots-'));
  scratches.push(scratch);
  port = firstPort + index;
  // The demo's OVH keys are not real: its account meets a local fake of the API.
  const ovh = await startOvhFake({
    keys: demoAccounts().find((a) => a.source === 'ovh').credentials,
    bills: [
      { id: 'FR2024001', date: '2024-05-31', amount: '11.90 €', pdf: 'ok' },
      { id: 'FR2024002', date: '2024-06-30', amount: '23.80 €', pdf: 'ok' },
    ],
  });
  fakes.push(ovh);
  // A bank that wants another PIN than the DKB example's.
  const dkb = demoAccounts().find((a) => a.source === 'dkb').credentials;
  const bank = await startFintsFake({
    users: { [dkb.username]: { pin: `${dkb.password}-nicht`, tan: 'decoupled', accounts: [] } },
  });
  fakes.push(bank);
  // The engine trusts both fakes' certificates.
  const ca = join(scratch, 'ca.pem');
  writeFileSync(ca, Buffer.concat([readFileSync(ovh.caFile), readFileSync(bank.caFile)]));
  // A desktop session bus of its own with a keyring: the settings offer it.
  const bus = await startBus(scratchTest);
  const keyring = await startKeyring(scratchTest, bus);
  const env = {
    ...process.env,
    ...keyring,
    ...ovh.env,
    ...bank.env,
    NODE_EXTRA_CA_CERTS: ca,
    GTK_THEME: gtkTheme,
    DISPLAY: display,
    QUILLARO_CONFIG_DIR: join(scratch, 'config'),
    QUILLARO_DOCUMENTS_DIR: join(scratch, 'documents'),
    QUILLARO_RUN_STEP_MS: '150',
    QUILLARO_TEST_OPEN_LOG: join(scratch, 'opened.log'),
  };
  const driver = start('WebKitWebDriver', [`--port=${port}`], {
    env,
    cwd: runDir,
  });
  await until('WebKitWebDriver', () => wd('GET', '/status'));

  const { sessionId } = await wd('POST', '/session', {
    capabilities: {
      alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } },
    },
  });
  const s = `/session/${sessionId}`;
  failureShot = async () => {
    writeFileSync('/tmp/quillaro-shot-failure.png', Buffer.from(await wd('GET', `${s}/screenshot`), 'base64'));
    console.error(`page: ${await wd('GET', `${s}/url`)}; screenshot in /tmp/quillaro-shot-failure.png`);
    console.error((await wd('GET', `${s}/source`)).slice(0, 3000));
  };
  const find = (css) =>
    wd('POST', `${s}/element`, { using: 'css selector', value: css }).then((e) => Object.values(e)[0]);
  const findAll = (css) =>
    wd('POST', `${s}/elements`, { using: 'css selector', value: css }).then((l) => l.map((e) => Object.values(e)[0]));
  const click = async (css) => wd('POST', `${s}/element/${await until(css, () => find(css))}/click`, {});
  const byText = async (css, text) => {
    for (const id of await findAll(css)) if ((await wd('GET', `${s}/element/${id}/text`)).trim() === text) return id;
    return null;
  };
  const clickText = async (css, text) =>
    wd('POST', `${s}/element/${await until(text, () => byText(css, text))}/click`, {});
  const run = (script) => wd('POST', `${s}/execute/sync`, { script, args: [] });
  // WebKitGTK's WebDriver takes the picture with the next frame the page
  // draws, and a page at rest (the accounts page, once loaded) draws none: the
  // command would wait for ever. So while it waits, a 1px mark in the corner
  // changes each frame between transparent and an alpha of 1/255, which no
  // eye (and hardly a pixel) tells apart.
  const keepDrawing = `const mark = document.createElement('div');
		mark.id = 'shot-frames';
		mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
		document.body.append(mark);
		let n = 0;
		const frame = () => {
			if (!mark.isConnected) return;
			mark.style.background = n++ % 2 ? 'transparent' : '#00000001';
			requestAnimationFrame(frame);
		};
		frame();`;
  const shot = async (name) => {
    await sleep(400);
    const file = `${name}${suffix}.png`;
    await run(keepDrawing);
    const picture = await wd('GET', `${s}/screenshot`);
    await run(`document.getElementById('shot-frames')?.remove();`);
    writeFileSync(join(here, file), Buffer.from(picture, 'base64'));
    console.log(`wrote docs/screenshots/${file}`);
  };
  const dark = await run(`return matchMedia('(prefers-color-scheme: dark)').matches;`);
  if (dark !== (suffix === '-dark')) throw new Error(`the page did not follow the GTK theme ${gtkTheme}`);

  // A first start: the configuration is created in the window, with the demo accounts.
  await until('first screen', () => byText('.hint code', 'quillaro init'));
  await shot('first');
  await clickText('button', 'Konfiguration anlegen');
  const newPassword = await until('set-up form', () => find('#new-pw'));
  await wd('POST', `${s}/element/${newPassword}/value`, { text: password });
  await wd('POST', `${s}/element/${await find('#new-pw-repeat')}/value`, {
    text: password,
  });
  await click('.check input');
  await shot('setup');
  await clickText('button', 'Anlegen');

  const field = await until('password field', () => find('#pw'));
  await shot('unlock');
  await wd('POST', `${s}/element/${field}/value`, { text: password });
  await click('button[type="submit"]');
  await until('dashboard', () => find('section .card'));
  await until('simulated sources', () => find('.card .sim'));
  await shot('dashboard');
  // The first card of a simulated source.
  await sleep(400);
  const card = await find('section .card:has(.sim)');
  writeFileSync(
    join(here, `simulated-card${suffix}.png`),
    Buffer.from(await wd('GET', `${s}/element/${card}/screenshot`), 'base64'),
  );
  console.log(`wrote docs/screenshots/simulated-card${suffix}.png`);

  // The examples of OVH and DKB tried.
  for (const label of ['OVH Server (Beispiel)', 'DKB Girokonto (Beispiel)']) {
    const kebab = await until(label, () => find(`.kebab[aria-label="Aktionen für ${label}"]`));
    await wd('POST', `${s}/element/${kebab}/click`, {});
    await clickText('.menu button', 'Aktivieren');
    await until(`${label} enabled`, async () => !(await byText('.card.disabled .label', label)));
  }
  await clickText('button', 'Alle holen');
  await until('log lines', async () => (await findAll('.log-line')).length >= 12, 30000);
  await shot('log');
  // Back to the cards while the run goes on: the bar under the header and
  // the running account's mark.
  await clickText('[role="tab"]', 'Konten');
  await until('a running card', () => find('.card [role="progressbar"]'), 30000);
  await shot('progress');
  await until('end of the run', () => byText('button', 'Alle holen'), 60000);
  // After the run each card tells how it ended; the bank refused the DKB example's PIN.
  await until('a halted card', () => find('.card .run-btn.halted'));
  await run('window.scrollTo(0, 0);');
  await shot('after-run');
  // The OVH card with its two new invoices, and their list.
  await until('new documents', () => find('.new-docs'));
  await run(`document.querySelector('.new-docs').scrollIntoView({ block: 'center' });`);
  await shot('new-documents');
  await click('.new-docs');
  await until('document list', () => find('.documents tbody tr'));
  await shot('documents');
  await click('.documents .close');
  await run('window.scrollTo(0, 0);');
  // The halted account's history, its run's lines open.
  const dkbKebab = await find('.kebab[aria-label="Aktionen für DKB Girokonto (Beispiel)"]');
  await wd('POST', `${s}/element/${dkbKebab}/click`, {});
  await clickText('.menu button', 'Verlauf …');
  await click('.history tbody button');
  await until('the run lines', () => find('.history [role=log] .log-line'));
  await shot('history');
  await click('.history .close');
  const kebabs = await findAll('.kebab');
  await wd('POST', `${s}/element/${kebabs[2]}/click`, {});
  await until('menu', () => find('.menu'));
  await shot('menu');
  await clickText('.menu button', 'Löschen');
  await until('confirmation', () => find('.confirm'));
  await shot('delete');
  await clickText('.confirm button', 'Abbrechen');
  const kebab = kebabs[0];
  await wd('POST', `${s}/element/${kebab}/click`, {});
  await clickText('.menu button', 'Bearbeiten');
  await until('editor', () => find('.modal'));
  await click('.checkbox input');
  await shot('editor');
  await click('.modal .close');

  // The search over every account's documents, with statements of a bank
  // account put into its folder (one number missing) beside the invoices.
  fileStatements(join(scratch, 'documents', 'DKB'));
  await clickText('header button', 'Dokumente');
  await until('search', () => find('.search tbody tr'));
  await shot('search');
  await click('.search .close');
  await wd('POST', `${s}/element/${kebabs[0]}/click`, {});
  await clickText('.menu button', 'Dokumente …');
  await until('missing statements', () => find('.documents .missing'));
  await shot('missing');
  await click('.documents .close');
  // A changed folder: the question whether its documents go along.
  await wd('POST', `${s}/element/${kebabs[0]}/click`, {});
  await clickText('.menu button', 'Bearbeiten');
  await until('editor', () => find('.modal'));
  const folder = await find('.modal input[required]:not([placeholder])');
  await wd('POST', `${s}/element/${folder}/clear`, {});
  await wd('POST', `${s}/element/${folder}/value`, { text: 'Banken/DKB-Giro' });
  await click('.modal button[type="submit"]');
  await until('the question', () => find('.move-question'));
  await shot('move-question');
  await clickText('.move-question button', 'Verschieben');
  await until('editor closed', async () => !(await findAll('.modal')).length);

  await clickText('button', '+ Hinzufügen');
  await until('editor', () => find('.modal'));
  await shot('editor-new');
  // The source changed to OVH: the folder still holds DKB's default, and the note offers OVH's.
  await run(`const select = document.querySelector('.modal select');
		select.value = 'ovh';
		select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await until('folder note', () => find('.folder-note'));
  await shot('folder-note');
  // OVH's own folder is the demo's OVH account's: noted, with a free one.
  await click('.folder-note button');
  await until('folder in use', () =>
    byText('.folder-note p', 'Der Ordner „OVH" wird schon von „OVH Server (Beispiel)" benutzt.'),
  );
  await shot('folder-in-use');
  await click('.modal .close');

  // The settings with a daily run chosen (not saved): its time and accounts.
  await clickText('header button', 'Einstellungen');
  await until('settings', () => find('.settings #auto-title'));
  await clickText('.settings label', 'täglich');
  await until('the time', () => find('#auto-time'));
  await shot('settings');
  await click('.settings .close');

  // No control leads to the accounts page; it is reached by its address.
  const url = await wd('GET', `${s}/url`);
  await wd('POST', `${s}/url`, { url: new URL('/accounts', url).href });
  await until('table', () => find('table'), 20000);
  await shot('accounts');

  await wd('POST', `${s}/url`, { url: new URL('/nowhere', url).href });
  await until('the page for an unknown address', () => byText('main h1', '404'));
  await shot('not-found');

  await wd('DELETE', s);
  driver.kill();
}

// The product as packaged, and beside it the build that WebDriver can drive.
function install() {
  const root = mkdtempSync(join(tmpdir(), 'quillaro-shots-installed-'));
  scratches.push(root);
  const prefix = join(root, 'prefix');
  for (const extra of [[], ['--component', 'webdriver']]) {
    execFileSync('cmake', ['--install', buildDir, '--prefix', prefix, ...extra], {
      stdio: ['ignore', 'ignore', 'inherit'],
    });
  }
  const entry = readFileSync(join(prefix, 'share/applications/app.quillaro.Gui.desktop'), 'utf8');
  runDir = entry.match(/^Path=(.*)$/m)[1];
  binary = join(prefix, 'bin', 'quillaro-gui-webdriver');
}

async function main() {
  install();
  start('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], {});
  await sleep(500);
  for (const [index, theme] of themes.entries()) await capture(theme, index);
}

let failureShot = async () => {};
try {
  await main();
} catch (e) {
  await failureShot().catch((err) => console.error('no failure shot:', err.message));
  throw e;
} finally {
  for (const child of children.reverse()) child.kill();
  for (const cleanup of cleanups.reverse()) await cleanup();
  for (const fake of fakes) await fake.close();
  for (const scratch of scratches) rmSync(scratch, { recursive: true, force: true });
}
