// The program as its user meets it: the WebDriver build of the host, the
// repo's stand-in engine behind a recording wrapper, and a configuration made
// by the engine's own `init --demo`. Each app gets its own folders; close()
// always ends the session and the driver.
import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, mkdtempSync, readFileSync, realpathSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Engine } from '../../../src/engine/engine.mjs';
import { demoAccounts } from '../../../src/engine/init.mjs';
import { makeFixture } from '../lib/fixture.mjs';
import { startSession, eventually } from '../lib/webdriver.mjs';

export { eventually };

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const ENGINE = path.join(REPO, 'src', 'cli.mjs');
export const PASSWORD = 'Korrekt Pferd 42';
// Requests that only read: the account list, which sources are fetched for
// real, the accounts' last runs and history, the terminal's set-up command,
// whether the engine would take an edit, the document lists (an edit that
// changes a folder first asks how many documents lie in the old one), a
// bank account's own options, and the schedule of automatic runs.
export const LOOKUPS = new Set([
  'listAccounts',
  'sources',
  'lastRuns',
  'accountHistory',
  'initCommand',
  'checkAccountChange',
  'listDocuments',
  'searchDocuments',
  'accountOptions',
  'schedule',
]);

// Sits where the host looks for the engine (<root>/src/cli.mjs) and runs the
// real one with "rpc". Every request line goes to <root>/requests.log before
// the engine gets it; the engine's pid goes to <root>/engine.pid. While the
// file <root>/hold exists, the engine's output from the first "run-done" or
// reply to a run on is held back (in order), so a test can look at a run in
// progress without racing its end. Every reply line goes to
// <root>/replies.log as the engine writes it, and every event of a run's
// course and its questions (not its log lines) to <root>/events.log. The
// wrapper ends with the engine.
export const RECORDER = `
import { spawn } from 'node:child_process';
import { appendFileSync, existsSync, writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
const here = (name) => new URL('../' + name, import.meta.url);
const child = spawn(process.execPath, [${JSON.stringify(ENGINE)}, 'rpc'], { stdio: ['pipe', 'pipe', 'inherit'] });
writeFileSync(here('engine.pid'), String(child.pid));
appendFileSync(here('starts.log'), process.pid + '\\n');
const runIds = new Set();
const COURSE = new Set(['account-start', 'account-done', 'run-done', 'challenge', 'challenge-done']);
createInterface({ input: process.stdin })
  .on('line', (line) => {
    appendFileSync(here('requests.log'), line + '\\n');
    try {
      const { id, method } = JSON.parse(line);
      if (method === 'runAccount' || method === 'runAll') runIds.add(id);
    } catch {}
    child.stdin.write(line + '\\n');
  })
  .on('close', () => child.stdin.end());
const held = [];
const flush = () => {
  if (held.length > 0 && !existsSync(here('hold'))) process.stdout.write(held.splice(0).join(''));
};
setInterval(flush, 20).unref();
createInterface({ input: child.stdout }).on('line', (line) => {
  let message = {};
  try { message = JSON.parse(line); } catch {}
  if (message.event === undefined && message.id !== undefined) appendFileSync(here('replies.log'), line + '\\n');
  if (COURSE.has(message.event)) appendFileSync(here('events.log'), line + '\\n');
  const ends = message.event === 'run-done' || runIds.has(message.id);
  if (held.length > 0 || (ends && existsSync(here('hold')))) held.push(line + '\\n');
  else process.stdout.write(line + '\\n');
});
child.on('exit', (code) => { flush(); process.exit(code ?? 1); });
`;

const demoTemplates = new Map();

// The demo's accounts of real sources are disabled examples ("… (Beispiel)").
export const EXAMPLES = demoAccounts().filter((a) => a.label.endsWith(' (Beispiel)'));

// Enables the example accounts of the configuration in `dir`, as a user
// does who tries them (here against the tests' local fakes).
async function enableExamples(dir) {
  const engine = new Engine({ configDir: dir, documentsRoot: dir, stepMs: 0, emit: () => {} });
  await engine.call('unlock', { password: PASSWORD });
  for (const { id } of EXAMPLES) await engine.call('setAccountOption', { id, field: 'disabled', value: 'null' });
  await engine.call('lock');
}

// One demo configuration per test process and kind, copied for each app:
// as `init --demo` makes it, or with its examples enabled.
async function demoConfig(examples) {
  if (!demoTemplates.has(examples)) {
    const dir = mkdtempSync(path.join(tmpdir(), 'quillaro-demo-'));
    process.on('exit', () => rmSync(dir, { recursive: true, force: true }));
    execFileSync(process.execPath, [ENGINE, 'init', '--demo'], {
      env: { ...process.env, QUILLARO_CONFIG_DIR: dir },
      input: PASSWORD + '\n',
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    if (examples) await enableExamples(dir);
    demoTemplates.set(examples, dir);
  }
  return demoTemplates.get(examples);
}

const open = new Set();
// Sessions still open when the process ends (a test timed out or threw past
// its clean-up) at least lose their driver, which takes the browser along.
process.on('exit', () => {
  for (const app of open) app.session?.driver.kill('SIGKILL');
});

// Unless a test points the engine at a fake of OVH's API, the demo's OVH
// account meets a closed local port instead of the real API.
const NO_OVH = 'https://127.0.0.1:9/1.0';
// Likewise every bank's FinTS address.
const NO_BANK = 'https://127.0.0.1:9/fints';

/**
 * Starts the program. Options: config "demo" (default), "examples" (the demo
 * with its examples of real sources enabled) or "none"; path, the PATH the
 * driver and browser get (default: the fixture's bin, then ours); env, more
 * environment for the program and its engine.
 * Registers its clean-up with the test context `t`.
 */
export async function openApp(t, { config = 'demo', path: searchPath, env: extraEnv = {} } = {}) {
  const fixture = makeFixture({ engine: RECORDER });
  const configDir = path.join(fixture.root, 'config');
  if (config !== 'none') cpSync(await demoConfig(config === 'examples'), configDir, { recursive: true });
  else mkdirSync(configDir);
  const env = {
    ...fixture.env,
    QUILLARO_CONFIG_DIR: configDir,
    QUILLARO_DOCUMENTS_DIR: path.join(fixture.root, 'documents'),
    QUILLARO_RUN_STEP_MS: '5',
    QUILLARO_OVH_ENDPOINT: NO_OVH,
    QUILLARO_FINTS_URL: NO_BANK,
    ...extraEnv,
  };
  if (searchPath !== undefined) env.PATH = searchPath(fixture);
  const app = { fixture, session: null };
  open.add(app);
  t.after(async () => {
    await app.session?.close();
    open.delete(app);
    fixture.remove();
  });
  app.session = await startSession({ cwd: fixture.cwd, env });
  return new App(fixture, app.session);
}

export class App {
  constructor(fixture, session) {
    this.fixture = fixture;
    this.session = session;
    this.cwd = realpathSync(fixture.cwd);
    this.documents = path.join(fixture.root, 'documents');
  }

  /** Every request the engine received, as [method, params]. */
  requests() {
    return this.fixture.requests().map((r) => [r.method, r.params]);
  }

  /**
   * The requests since `mark` (a count from requests().length), without list
   * reloads and the screens' other read-only look-ups.
   */
  requestsSince(mark) {
    return this.requests()
      .slice(mark)
      .filter(([method]) => !LOOKUPS.has(method));
  }

  enginePid() {
    return Number(readFileSync(path.join(this.fixture.root, 'engine.pid'), 'utf8'));
  }

  /** Holds the end of runs back (see the wrapper) until release(). */
  hold() {
    writeFileSync(path.join(this.fixture.root, 'hold'), '');
  }
  release() {
    rmSync(path.join(this.fixture.root, 'hold'), { force: true });
  }
  holding() {
    return existsSync(path.join(this.fixture.root, 'hold'));
  }

  /** Runs `body` in the page with `$` (first match) and `$$` (all matches as an array). */
  query(body, ...args) {
    return this.session.execute(
      `const $ = (css, root = document) => root.querySelector(css);
       const $$ = (css, root = document) => [...root.querySelectorAll(css)];
       ${body}`,
      ...args,
    );
  }

  /** Text, disabled state, class list and title of the first match, or null. */
  look(css) {
    return this.query(
      `const e = $(arguments[0]);
       return e && { text: e.textContent.trim(), disabled: e.disabled === true,
                     classes: [...e.classList], title: e.getAttribute('title') };`,
      css,
    );
  }

  /** [text, disabled] of the first button matching `css`. */
  button(css) {
    return this.query(`const b = $(arguments[0]); return b && [b.textContent.trim(), b.disabled];`, css);
  }

  /** Trimmed texts of all matches. */
  texts(css) {
    return this.query('return $$(arguments[0]).map((e) => e.textContent.trim());', css);
  }

  /**
   * Waits until `body` (run in the page) returns a truthy value. A command
   * that fails counts as not yet; the last failure is named if time runs out.
   */
  until(body, ...args) {
    let failure = 'condition not met in time';
    return eventually(() =>
      this.query(body, ...args).catch((e) => {
        failure = e.message;
      }),
    ).catch(() => {
      throw new Error(`page never met: ${body.trim()} (${failure})`);
    });
  }

  /** Submits the dialog with the button `text`; resolves to its error text once it closes or shows one. */
  async save(text) {
    await this.click('.modal button[type=submit]', text);
    return this.until(
      `return !$('.modal') ? { error: null } : $('.modal .error') && { error: $('.modal .error').textContent };`,
    ).then((r) => r.error);
  }

  async click(css, text) {
    const s = this.session;
    await s.click(text === undefined ? await s.waitFor(css) : await s.waitForText(css, text));
  }

  /** Empties the input `css`, then types `text` into it. */
  async fill(css, text) {
    const element = await this.session.waitFor(css);
    await this.session.request('POST', `/element/${element}/clear`, {});
    if (text !== '') await this.session.type(element, text);
  }

  /** A selector for the dialog's control captioned `caption`, once the dialog shows it. */
  async input(caption) {
    const id = await this.until(
      `return $$('.modal label').find((l) => l.textContent.trim() === arguments[0])?.htmlFor ?? null;`,
      caption,
    ).catch(() => null);
    if (!id) throw new Error(`no control captioned ${caption}`);
    return `[id="${id}"]`;
  }

  value(css) {
    return this.query('return $(arguments[0])?.value ?? null;', css);
  }

  async url() {
    return this.session.url();
  }

  async waitForUrl(url) {
    await eventually(async () => (await this.url()) === url).catch(() => {
      throw new Error(`the page never reached ${url}`);
    });
  }

  /** Types the master password on the unlock page and waits for the dashboard's cards. */
  async unlock() {
    await this.fill('#pw', PASSWORD);
    await this.click('form button[type=submit]');
    await this.waitForUrl('quillaro://app/dashboard');
    await this.until(`return $$('.card').length > 0;`);
  }

  /** The card whose title is `label` as a selector-free handle for page scripts. */
  card(label) {
    return this.query(
      `const card = $$('.card').find((c) => $('.label', c)?.textContent.trim() === arguments[0]);
       if (!card) return null;
       const run = $('.run-btn', card);
       const sim = $('.sim', card);
       return { classes: [...card.classList], badge: $('.badge', card)?.textContent.trim() ?? null,
                simulated: sim && { text: sim.textContent.trim(), title: sim.getAttribute('title') },
                run: { text: run.textContent.trim(), disabled: run.disabled, title: run.getAttribute('title') },
                meta: $$('.meta span', card).map((e) => e.textContent.trim()) };`,
      label,
    );
  }

  /** Clicks the button `text` inside the card titled `label` (".kebab" for the menu). */
  async clickInCard(label, css, text) {
    const element = await this.query(
      `const [label, css, text] = arguments;
       const card = $$('.card').find((c) => $('.label', c)?.textContent.trim() === label);
       return card && $$(css, card).find((e) => text == null || e.textContent.trim() === text);`,
      label,
      css,
      text,
    );
    if (!element) throw new Error(`no ${css} ${text ?? ''} in the card ${label}`);
    await this.session.click(Object.values(element)[0]);
  }

  /** Opens the card's menu and picks `entry`; resolves once the entry's action ran (it waits for a frame). */
  async menu(label, entry) {
    await this.clickInCard(label, '.kebab');
    await this.clickInCard(label, '.menu button', entry);
    await this.session.executeAsync(
      `const done = arguments[arguments.length - 1]; requestAnimationFrame(() => setTimeout(done, 0));`,
    );
  }
}
