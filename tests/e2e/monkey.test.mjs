// A seeded random walk through the real window with the real engine:
// unlocking with right and wrong passwords, runs, edits, removals, tab
// switches, menus, dialogs closed every way, locking (Ctrl+L, "Abmelden", the
// desktop session's lock), reloads, and the engine killed now and then (the
// program is then started again on the same configuration). Three bank
// accounts on the local FinTS bank ask their questions as they run: the walk
// approves or declines in the "app", types the TAN right or wrong, cancels,
// lets the time run out, locks, or kills the engine while one is open (see
// monkey/questions.mjs). After every step the rules of monkey/invariants.mjs
// must hold: nothing stuck (no busy text, dialog or question for ever), focus
// on something, no error in the page, the host alive, and the configuration
// on disk decrypting to exactly the accounts the engine confirmed changing
// (replayed from the recorded requests and replies) whenever no change is
// under way. At the end the files must be sound: the configuration, every
// filed statement complete, the run ledger readable.
//
// Environment: QUILLARO_MONKEY_SEED (default: random, printed),
// QUILLARO_MONKEY_SECONDS (default 60), QUILLARO_MONKEY_BUSY_MS (default
// 20000), QUILLARO_MONKEY_REPORT (a file that gets the figures as JSON),
// QUILLARO_MONKEY_TRACE (print every step). A seed repeats the same choices;
// where the page is at each step still depends on timing.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { makeFixture } from './lib/fixture.mjs';
import { startDesktop } from './lib/desktop.mjs';
import { startSession } from './lib/webdriver.mjs';
import { App, ENGINE, PASSWORD, RECORDER } from './journeys/app.mjs';
import * as accounts from '../../src/engine/accounts.mjs';
import { Engine } from '../../src/engine/engine.mjs';
import {
  BANK_ACCOUNTS,
  EXAMPLE_BANK_ACCOUNT,
  LOGINS,
  PIN,
  QUESTION_LIMIT_MS,
  STATEMENT_DIGESTS,
  startBank,
} from './monkey/bank.mjs';
import { BANNER_TEXT, invariants, Watch } from './monkey/invariants.mjs';
import { MOVES, movesFor, Questions } from './monkey/questions.mjs';

const SEED = Number(process.env.QUILLARO_MONKEY_SEED ?? crypto.randomInt(1, 2 ** 31));
const SECONDS = Number(process.env.QUILLARO_MONKEY_SECONDS ?? 60);
const BUSY_MS = Number(process.env.QUILLARO_MONKEY_BUSY_MS ?? 20000);
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CHANGES = new Set(['addAccount', 'renameAccount', 'setAccountOption', 'setCredentials', 'removeAccount']);
// The events of a run's course: each is a step of the run.
const RUN_STEPS = new Set(['account-start', 'account-done', 'run-done', 'challenge', 'challenge-done']);
// How long the end may take to settle: runs of many bank accounts end
// account by account.
const SETTLE_MS = 120000;

// mulberry32: small, fast and the same on every machine.
function rng(seed) {
  let a = seed >>> 0;
  const next = () => {
    a = (a + 0x6d2b79f5) >>> 0;
    let t = a;
    t = Math.imul(t ^ (t >>> 15), t | 1);
    t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
    return ((t ^ (t >>> 14)) >>> 0) / 4294967296;
  };
  return {
    next,
    int: (n) => Math.floor(next() * n),
    pick: (list) => list[Math.floor(next() * list.length)],
    chance: (p) => next() < p,
    // One of `list` by its weights (`weight(item)`, any non-negative number).
    weighted: (list, weight) => {
      const total = list.reduce((sum, item) => sum + weight(item), 0);
      let at = next() * total;
      for (const item of list) {
        at -= weight(item);
        if (at < 0) return item;
      }
      return list.at(-1);
    },
  };
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Reads the engine's file format; keys are cached per salt, so a check costs
// one key derivation per new salt, not one per step.
const keys = new Map();
function decryptConfig(buf) {
  const headerLen = 4 + 1 + 16 + 12 + 12;
  assert.equal(buf.subarray(0, 4).toString('ascii'), 'QLRC', 'configuration magic');
  const salt = buf.subarray(5, 21);
  const [N, r, p] = [buf.readUInt32BE(21), buf.readUInt32BE(25), buf.readUInt32BE(29)];
  const id = `${salt.toString('hex')}/${N}/${r}/${p}`;
  if (!keys.has(id))
    keys.set(
      id,
      crypto.scryptSync(PASSWORD.normalize('NFC'), salt, 32, { N, r, p, maxmem: 256 * N * r * p + 32 * 2 ** 20 }),
    );
  const decipher = crypto.createDecipheriv('aes-256-gcm', keys.get(id), buf.subarray(33, headerLen));
  decipher.setAAD(buf.subarray(0, headerLen));
  decipher.setAuthTag(buf.subarray(buf.length - 16));
  return JSON.parse(
    Buffer.concat([decipher.update(buf.subarray(headerLen, buf.length - 16)), decipher.final()]).toString('utf8'),
  );
}

// Complete lines of a log file from line `from` on. A line the engine is
// still writing has no newline yet; it is read at the next step.
function linesFrom(file, from) {
  if (!existsSync(file)) return [];
  const text = readFileSync(file, 'utf8');
  const complete = text.slice(0, text.lastIndexOf('\n') + 1);
  return complete
    .split('\n')
    .filter(Boolean)
    .slice(from)
    .map((l) => JSON.parse(l));
}

// Applies one confirmed change to the expected data; a change the engine
// refused leaves it as it is.
function applyChange(data, method, p) {
  switch (method) {
    case 'addAccount':
      return accounts.addAccount(data, p.account);
    case 'renameAccount':
      return accounts.renameAccount(data, p.oldId, p.newId);
    case 'setAccountOption':
      return accounts.setAccountOption(data, p.id, p.field, p.value);
    case 'setCredentials':
      return accounts.setCredentials(data, p.id, p.credentials);
    case 'removeAccount':
      return accounts.removeAccount(data, p.id);
  }
  return data;
}

// Inputs that take typed text; check boxes and radio buttons are clicked.
const isTextField = (c) => c.tag === 'input' && c.type !== 'checkbox' && c.type !== 'radio';

const publicList = (data) => JSON.stringify(accounts.listAccounts(data));

// How often the walk picks a control, by the first rule that fits it. Locking
// is rare (unlocking costs seconds of key derivation), so the walk spends its
// time unlocked; in a dialog, fields and its submit button come up more often
// than its ways out, so saves do happen; runs come up often, so the bank
// accounts ask their questions.
const CONTROL_WEIGHTS = [
  [(c) => c.text === 'Abmelden', 0.08],
  [(c, page) => page.layer && c.type === 'submit', 3],
  [(c) => isTextField(c), 2],
  [(c) => c.run, 2],
  [() => true, 1],
];
const controlWeight = (page) => (c) => CONTROL_WEIGHTS.find(([fits]) => fits(c, page))[1];

// Failures of a driver command that only mean the page moved on between the
// look and the action.
const MISSED = /stale element|not interactable|intercepted|no such element|detached/i;

// In the page: installs the error catchers once per document, then reports
// what the checks and the next action need. Everything a user could touch
// right now is listed: inside the topmost backdrop when one is open.
const PROBE = `
  if (!window.__monkey) {
    window.__monkey = { errors: [] };
    addEventListener('error', (e) => window.__monkey.errors.push('error: ' + (e.message || e.type)));
    addEventListener('unhandledrejection', (e) => window.__monkey.errors.push('unhandled rejection: ' + String(e.reason)));
  }
  const errors = window.__monkey.errors.splice(0);
  // A document the walk is reloading away from answers until it goes.
  const leaving = !!window.__monkey.leaving;
  const visible = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const layers = [...document.querySelectorAll('.backdrop')].filter(visible);
  const root = layers.at(-1) ?? document;
  const caption = (e) => {
    if (e.id) { const l = document.querySelector('label[for="' + CSS.escape(e.id) + '"]'); if (l) return l.textContent.trim(); }
    return e.closest('label')?.textContent.trim() ?? e.getAttribute('aria-label') ?? '';
  };
  const controls = [...root.querySelectorAll('button, input, select')]
    .filter((e) => visible(e) && !e.disabled)
    .map((e) => ({ el: e, tag: e.tagName.toLowerCase(), type: e.type, text: (e.textContent || '').trim(),
                   caption: caption(e), empty: e.tagName === 'INPUT' && e.value === '', run: e.classList.contains('run-btn') || e.textContent.trim() === 'Alle holen',
                   options: e.tagName === 'SELECT' ? [...e.options].map((o) => o.value) : null }));
  // Where focus is: on a control the user can reach (inside the topmost
  // dialog while one is open), or nowhere, or somewhere out of reach.
  const a = document.activeElement;
  const focus = !a || a === document.body || a === document.documentElement ? 'is nowhere (on the document)'
    : !a.isConnected || !visible(a) ? 'is on a hidden element'
    : a.closest('[inert]') ? 'is inside an inert part'
    : layers.length > 0 && !layers.at(-1).contains(a) ? 'is behind the open dialog'
    : 'ok';
  const box = [...document.querySelectorAll('.challenge')].filter(visible).at(-1);
  const question = box ? { title: box.querySelector('h2')?.textContent.trim() ?? '', typed: !!box.querySelector('input[name=tan]') } : null;
  // Menu entries that open a dialog ("Dokumente …", "Verlauf …") end alike but
  // are no progress, and so does a button that opens one ("Exportieren …").
  const busy = [...document.querySelectorAll('button:not([aria-haspopup=dialog]), .loading, .empty, p')]
    .filter((e) => visible(e) && e.getAttribute('role') !== 'menuitem')
    .map((e) => e.textContent.trim()).filter((t) => / …$/.test(t));
  return {
    url: location.href, errors, controls, busy, layer: layers.length > 0, focus, question, leaving,
    // The screen shows: the root layout has subscribed to the engine's events.
    ready: !!document.querySelector('main') && !document.querySelector('main > .loading'),
    banner: document.querySelector('main > .error')?.textContent.trim() ?? null,
    errorView: !!document.querySelector('main > h1') && /^\\d{3}$/.test(document.querySelector('main > h1').textContent.trim()),
    modalError: document.querySelector('.modal .error')?.textContent.trim() ?? null,
    cards: document.querySelectorAll('.card').length,
  };
`;

// Values for a text field, by the first caption that fits: mostly sensible,
// sometimes not. The bank's logins and PIN come up often, so accounts the
// walk adds at the bank ask questions too.
const TEXTS = [
  [
    /^Master-Passwort$/,
    (r) => (r.chance(0.8) ? PASSWORD : r.pick(['falsch', `${PASSWORD} `, 'korrekt pferd 42', 'ä'])),
  ],
  [
    /^Account-ID$/,
    (r, w) => {
      const ids = w.expected.accounts.map((a) => a.id);
      return r.chance(0.25) && ids.length > 0
        ? r.pick(ids)
        : r.pick([`m${w.nextId++}`, `konto-${w.nextId++}`, '  ', ` m${w.nextId++} `, 'ü x']);
    },
  ],
  [/^Label$/, (r) => r.pick(['', '   ', 'Girokonto', 'Rechnungen 2024', '„Zitat"', 'x'.repeat(r.int(80))])],
  [/^Uhrzeit$/, (r) => r.pick(['0715', '2359', '', '1', 'ab'])],
  [/^Ziel-Unterordner$/, (r) => r.pick(['DKB', 'Belege/2024', '', '../außen', '/absolut', 'a//b', 'Ordner '])],
  [/Benutzername/, (r) => (r.chance(0.6) ? r.pick(Object.values(LOGINS)) : r.pick(['', 'demo', 'ü€😀']))],
  [/PIN/, (r) => (r.chance(0.7) ? PIN : r.pick(['', 'falsch', '12345']))],
  [/(?:)/, (r) => r.pick(['', 'demo', 'ein langer Wert mit Leerzeichen', 'ü€😀', '12345'])],
];

const ENTER = '\uE007';

class Monkey {
  constructor() {
    this.rand = rng(SEED);
    this.fixture = makeFixture({ engine: RECORDER });
    this.root = this.fixture.root;
    this.configDir = path.join(this.root, 'config');
    this.configFile = path.join(this.configDir, 'config.enc');
    this.documents = path.join(this.root, 'documents');
    this.figures = {
      seed: SEED,
      actions: 0,
      restarts: 0,
      kills: 0,
      confirmedChanges: 0,
      refusedChanges: 0,
      lost: null,
      unlocks: 0,
      sessionLocks: 0,
      runs: 0,
      cancelledRuns: 0,
      hostRssKiB: null,
      questions: null,
      byKind: {},
      moves: {},
      refusals: {},
    };
    this.trail = [];
    this.lastDisk = null;
    this.session = null;
    this.nextId = 0;
    this.watch = new Watch(invariants({ busyMs: BUSY_MS, questionLimitMs: QUESTION_LIMIT_MS }));
    this.lockWanted = false;
    this.runSteps = 0;
  }

  // The configuration: the demo's, with its DKB example enabled and two more
  // accounts at the bank; the bank; a desktop whose session can be locked.
  async prepare() {
    execFileSync(process.execPath, [ENGINE, 'init', '--demo'], {
      env: { ...process.env, QUILLARO_CONFIG_DIR: this.configDir },
      input: `${PASSWORD}\n`,
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    const engine = new Engine({ configDir: this.configDir, documentsRoot: this.documents, stepMs: 0, emit: () => {} });
    await engine.call('unlock', { password: PASSWORD });
    await engine.call('setAccountOption', { id: EXAMPLE_BANK_ACCOUNT, field: 'disabled', value: 'null' });
    for (const account of BANK_ACCOUNTS) await engine.call('addAccount', { account });
    await engine.call('lock');
    this.expected = decryptConfig(readFileSync(this.configFile));
    this.fake = await startBank();
    this.desktop = await startDesktop({ logind: true, notifications: true });
    this.env = {
      ...this.fixture.env,
      ...this.desktop.env,
      ...this.fake.env,
      QUILLARO_CONFIG_DIR: this.configDir,
      QUILLARO_DOCUMENTS_DIR: this.documents,
      QUILLARO_RUN_STEP_MS: '2',
      QUILLARO_FINTS_APPROVAL_MS: String(QUESTION_LIMIT_MS),
      // The demo's OVH example, should the walk enable it, meets a closed port.
      QUILLARO_OVH_ENDPOINT: 'https://127.0.0.1:9/1.0',
    };
    // What the user does at the bank for its order `ref`: approve or decline
    // it in the app, or read the TAN the bank sent; and how the bank took the
    // answer.
    this.bank = {
      approve: (ref) => this.fake.approve(ref),
      refuse: (ref) => this.fake.refuse(ref),
      tan: (ref) => this.fake.pending.get(ref)?.tan ?? '',
      answerTo: (ref) => this.fake.answered.get(ref),
    };
    this.questions = new Questions(this.bank);
  }

  // Starts the program; every start is a new engine with ids from 1 again,
  // so the request and reply logs are read from this start on.
  async start() {
    this.requestsAt = linesFrom(path.join(this.root, 'requests.log'), 0).length;
    this.repliesAt = linesFrom(path.join(this.root, 'replies.log'), 0).length;
    this.eventsAt = linesFrom(path.join(this.root, 'events.log'), 0).length;
    this.requests = new Map();
    rmSync(path.join(this.root, 'engine.pid'), { force: true });
    this.session = await startSession({ cwd: this.fixture.cwd, env: this.env });
    this.app = new App(this.fixture, this.session);
    this.hostPid = this.findHost();
    this.watch.reset();
    this.questions.engineStarted();
    this.lockWanted = false;
  }

  findHost() {
    for (const entry of readdirSync('/proc')) {
      if (!/^\d+$/.test(entry)) continue;
      try {
        const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
        const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
        if (ppid === this.session.driver.pid) return Number(entry);
      } catch {
        // gone meanwhile
      }
    }
    return null;
  }

  async stop() {
    await this.session?.close();
    this.session = null;
  }

  note(entry) {
    this.trail.push(entry);
    if (this.trail.length > 40) this.trail.shift();
  }

  // A driver command failed for a reason other than the page moving on: say
  // whether the host still runs, and what it and the driver last wrote.
  failUnanswered(e) {
    this.fail(
      `the page does not answer (host ${this.hostAlive() ? 'still running' : 'gone'}): ${e.message}\n${this.session.stderr().slice(-3000)}`,
    );
  }

  fail(message) {
    const detail = `${message}\nseed ${SEED} after ${this.figures.actions} actions; last steps:\n  ${this.trail.join('\n  ')}`;
    throw new Error(detail);
  }

  hostAlive() {
    return this.hostPid === null || existsSync(`/proc/${this.hostPid}`);
  }

  // The host's resident memory (KiB): of the first host after its start, of
  // the last before the end, and the most any host held at a sample.
  sampleRss() {
    let kib;
    try {
      kib = Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${this.hostPid}/status`, 'utf8'))?.[1]);
    } catch {
      return; // gone meanwhile
    }
    if (!kib) return;
    const rss = (this.figures.hostRssKiB ??= { first: kib, last: kib, max: kib });
    rss.last = kib;
    rss.max = Math.max(rss.max, kib);
  }

  // Takes in what the engine did since the last step: the events of runs and
  // questions, then the replies, replayed onto the expected data.
  sync() {
    const root = this.root;
    const now = Date.now();
    const events = linesFrom(path.join(root, 'events.log'), this.eventsAt);
    this.eventsAt += events.length;
    for (const event of events) {
      if (RUN_STEPS.has(event.event)) this.runSteps++;
      if (event.event === 'run-done') {
        this.figures.runs++;
        if (event.payload?.cancelled) this.figures.cancelledRuns++;
      }
      const failure = this.questions.take(event, now);
      if (failure) this.fail(failure);
    }
    // Replies first: a request is logged before the engine sees it, so every
    // reply read here has its request in the log read next.
    const replies = linesFrom(path.join(root, 'replies.log'), this.repliesAt);
    for (const r of linesFrom(path.join(root, 'requests.log'), this.requestsAt + this.requests.size)) {
      this.requests.set(r.id, { ...r, replied: false });
      if (r.method === 'lock') this.questions.lockAsked();
    }
    this.repliesAt += replies.length;
    for (const reply of replies) {
      const request = this.requests.get(reply.id);
      if (!request) this.fail(`a reply to an id nobody asked for: ${JSON.stringify(reply)}`);
      request.replied = true;
      if (request.method === 'unlock' && reply.error === undefined) this.figures.unlocks++;
      if (!CHANGES.has(request.method)) continue;
      if (typeof reply.error === 'string') {
        this.figures.refusedChanges++;
        const reason = reply.error.replace(/"[^"]*"/g, '"…"');
        this.figures.refusals[reason] = (this.figures.refusals[reason] ?? 0) + 1;
        continue;
      }
      this.expected = applyChange(this.expected, request.method, request.params);
      this.figures.confirmedChanges++;
    }
  }

  pendingChanges() {
    return [...this.requests.values()].filter((r) => !r.replied && CHANGES.has(r.method));
  }

  // The configuration on disk: { data } or { fault } when it does not
  // decrypt, is no account list, or (with no change under way) differs from
  // the confirmed changes.
  readDisk({ pending = this.pendingChanges() } = {}) {
    const buf = readFileSync(this.configFile);
    if (
      this.lastDisk &&
      buf.equals(this.lastDisk.buf) &&
      pending.length === 0 &&
      this.lastDisk.expected === this.expected
    )
      return { data: this.lastDisk.data };
    let data;
    try {
      data = decryptConfig(buf);
    } catch (e) {
      return { fault: `the configuration on disk no longer decrypts: ${e.message}` };
    }
    if (!accounts.isValidData(data)) return { fault: 'the configuration on disk is not a valid account list' };
    if (pending.length === 0) {
      if (publicList(data) !== publicList(this.expected)) {
        return {
          fault: `disk and confirmed changes differ:\n  disk     ${publicList(data)}\n  expected ${publicList(this.expected)}`,
        };
      }
      this.lastDisk = { buf, expected: this.expected, data };
    }
    return { data };
  }

  // Looks at the page and checks every rule on what it finds; fails the walk
  // when one has been broken longer than it may.
  async probe() {
    let page;
    try {
      // The page may change while the driver wraps the listed elements; that
      // is the driver's race, not a fault: look again.
      for (let attempt = 1; ; attempt++) {
        try {
          page = await this.session.execute(PROBE);
          break;
        } catch (e) {
          if (!/stale element/i.test(e.message) || attempt === 5) throw e;
          await sleep(20);
        }
      }
    } catch (e) {
      this.failUnanswered(e);
    }
    this.sync();
    if (page.url === 'quillaro://app/') this.lockWanted = false;
    const failure = this.watch.check({
      page,
      hostAlive: this.hostAlive(),
      disk: this.readDisk().fault ?? null,
      questions: this.questions.list(),
      lockWanted: this.lockWanted,
      runSteps: this.runSteps,
      now: Date.now(),
    });
    if (failure) this.fail(failure);
    return page;
  }

  textFor(control) {
    return TEXTS.find(([caption]) => caption.test(control.caption))[1](this.rand, this);
  }

  // Picks and performs one action; returns its description. With the bank's
  // question open, the action is one of the moves on it.
  async act(page) {
    const question = this.questions.current();
    if (question && page.question) return this.questionMove(page, question);
    const r = this.rand;
    // Mostly, a user waits for the dialog of a question that has just come.
    if (question && r.chance(0.85)) {
      await sleep(100);
      return null;
    }
    const s = this.session;
    const roll = r.next();
    if (roll < 0.0025) return this.killEngine();
    if (roll < 0.004) return this.lockSession();
    if (roll < 0.012) {
      const url = r.pick(['quillaro://app/', 'quillaro://app/accounts', 'quillaro://app/dashboard']);
      await s.navigate(url);
      return `navigate ${url}`;
    }
    if (roll < 0.05) {
      await this.key(r.pick(['\uE00C', '\uE00C', '\uE007', '\uE004']));
      return 'key';
    }
    if (roll < 0.08 && page.layer) {
      await this.clickAt(3, 3);
      return 'click backdrop';
    }
    if (roll < 0.1) {
      await sleep(r.int(400));
      return null;
    }
    if (roll < 0.25 && page.layer && page.controls.some((c) => c.type === 'submit')) return this.fillAndSubmit(page);
    if (page.controls.length === 0) {
      await sleep(100);
      return null;
    }
    const c = r.weighted(page.controls, controlWeight(page));
    const el = c.el[ELEMENT];
    const what = `${c.tag}${c.caption ? ` "${c.caption}"` : ''}${c.text ? ` "${c.text.slice(0, 30)}"` : ''}`;
    try {
      if (isTextField(c)) {
        const text = this.textFor(c);
        await s.request('POST', `/element/${el}/clear`, {});
        const submit = r.chance(0.3) ? ENTER : '';
        if (text + submit !== '') await s.type(el, text + submit);
        return `type ${JSON.stringify(text)}${submit ? ' + Enter' : ''} into ${what}`;
      }
      if (c.tag === 'select') {
        const value = r.pick(c.options);
        await s.execute(
          `const [sel, v] = arguments; sel.value = v; sel.dispatchEvent(new Event('change', { bubbles: true }));`,
          c.el,
          value,
        );
        return `choose ${value} in ${what}`;
      }
      await s.click(el);
      return `click ${what}`;
    } catch (e) {
      if (MISSED.test(e.message)) return `missed ${what}`;
      throw e;
    }
  }

  // One move on the open question (see questions.mjs); what it expects of
  // the question's end counts once it was made.
  async questionMove(page, question, move = this.rand.weighted(movesFor(question), (m) => m.weight)) {
    const at = Date.now();
    let detail;
    try {
      detail = await move.run(this, page, question);
    } catch (e) {
      if (MISSED.test(e.message)) return `missed question move "${move.name}" (${e.message.slice(0, 200)})`;
      throw e;
    }
    this.questions.moved(question, move, at);
    this.figures.moves[move.name] = (this.figures.moves[move.name] ?? 0) + 1;
    return `question (${question.kind}, ${question.account}): ${move.name}${detail ? ` (${detail})` : ''}`;
  }

  // Fills every empty text field of the open dialog, then submits it: a
  // user who completes the form, so saves are common.
  async fillAndSubmit(page) {
    const s = this.session;
    const filled = [];
    try {
      for (const c of page.controls.filter((x) => isTextField(x) && x.empty)) {
        const text = this.textFor(c);
        if (text !== '') await s.type(c.el[ELEMENT], text);
        filled.push(`${c.caption}=${JSON.stringify(text)}`);
      }
      await s.click(page.controls.find((c) => c.type === 'submit').el[ELEMENT]);
    } catch (e) {
      if (MISSED.test(e.message)) return `missed fill (${filled.join(', ')})`;
      throw e;
    }
    return `fill (${filled.join(', ')}) and submit`;
  }

  // Types `tan` into the open dialog's TAN field and sends it, by Enter or
  // by "Senden".
  async sendTan(page, tan) {
    const s = this.session;
    const field = page.controls.find((c) => c.tag === 'input' && c.caption === 'TAN');
    if (!field) throw new Error('no such element: the TAN field');
    await s.request('POST', `/element/${field.el[ELEMENT]}/clear`, {});
    if (tan !== '') await s.type(field.el[ELEMENT], tan);
    if (this.rand.chance(0.5)) {
      await s.type(field.el[ELEMENT], ENTER);
      return `${JSON.stringify(tan)} + Enter`;
    }
    await this.clickText(page, 'Senden');
    return `${JSON.stringify(tan)}, "Senden"`;
  }

  clickText(page, text) {
    const c = page.controls.find((x) => x.text === text);
    if (!c) throw new Error(`no such element: "${text}"`);
    return this.session.click(c.el[ELEMENT]);
  }

  clickCaption(page, caption) {
    const c = page.controls.find((x) => x.caption === caption);
    if (!c) throw new Error(`no such element: "${caption}"`);
    return this.session.click(c.el[ELEMENT]);
  }

  pause(ms) {
    return sleep(ms);
  }

  // Reloads the page as its user does (F5 has no shortcut here).
  reload() {
    return this.session.execute('window.__monkey.leaving = true; location.reload();');
  }

  // The desktop session locks (logind's Lock): the window locks the
  // configuration, once a run in progress has ended.
  async lockSession() {
    this.lockWanted = true;
    this.figures.sessionLocks++;
    await this.desktop.lock();
    return 'lock the desktop session';
  }

  keys(actions) {
    return this.session.request('POST', '/actions', { actions: [{ type: 'key', id: 'kb', actions }] });
  }

  key(value) {
    return this.keys([
      { type: 'keyDown', value },
      { type: 'keyUp', value },
    ]);
  }

  // A key with a modifier held (Ctrl+L).
  chord(modifier, value) {
    return this.keys([
      { type: 'keyDown', value: modifier },
      { type: 'keyDown', value },
      { type: 'keyUp', value },
      { type: 'keyUp', value: modifier },
    ]);
  }

  clickAt(x, y) {
    return this.session.request('POST', '/actions', {
      actions: [
        {
          type: 'pointer',
          id: 'mouse',
          parameters: { pointerType: 'mouse' },
          actions: [
            { type: 'pointerMove', x, y, origin: 'viewport' },
            { type: 'pointerDown', button: 0 },
            { type: 'pointerUp', button: 0 },
          ],
        },
      ],
    });
  }

  // Settles the end: no busy text, no change under way, no question open.
  // The user gives up each question still asked ("Abbrechen"), so that a run
  // of many bank accounts ends soon; a question already answered ends as
  // its answer says. The rules are checked meanwhile.
  async settle() {
    const giveUp = MOVES.find((m) => m.name === 'click "Abbrechen"');
    const end = Date.now() + SETTLE_MS;
    for (;;) {
      const page = await this.probe();
      const open = this.questions.list().length;
      if (page.busy.length === 0 && this.pendingChanges().length === 0 && open === 0) return;
      if (Date.now() > end) this.fail(`did not settle: busy ${JSON.stringify(page.busy)}, ${open} questions open`);
      const question = this.questions.current();
      if (question && page.question && question.expect === null) {
        const what = await this.questionMove(page, question, giveUp);
        this.note(`settle: ${what}`);
      }
      await sleep(50);
    }
  }

  // Waits (checking the rules meanwhile) until `done(page)` holds.
  async until(done, ms, what) {
    const end = Date.now() + ms;
    for (;;) {
      const page = await this.probe();
      if (done(page)) return page;
      if (Date.now() > end) this.fail(what(page));
      await sleep(50);
    }
  }

  // Kills the engine, waits for the banner and for an open question's dialog
  // to close (the banner staying), settles what the killed engine may or may
  // not have written, and starts the program again.
  async killEngine() {
    const pidFile = path.join(this.root, 'engine.pid');
    if (!existsSync(pidFile)) return 'kill (no engine yet)';
    const pid = Number(readFileSync(pidFile, 'utf8'));
    // Only this run's engine: its command line names the engine script.
    let cmdline = '';
    try {
      cmdline = readFileSync(`/proc/${pid}/cmdline`, 'utf8');
    } catch {
      // gone
    }
    if (!cmdline.split('\0').includes(ENGINE)) return 'kill (engine already gone)';
    // The engine's end is told once, to the document listening then: one
    // that is still loading learns nothing of it (it shows no banner, its
    // calls fail). The walk kills once the page has subscribed.
    await this.until(
      (page) => page.ready && !page.leaving,
      BUSY_MS,
      () => 'the page does not come back after its reload',
    );
    const asked = this.questions.current() !== undefined;
    process.kill(pid, 'SIGKILL');
    this.figures.kills++;
    this.questions.engineGone();
    await this.until(
      (page) => page.banner === BANNER_TEXT,
      15000,
      (page) => `no banner after the engine was killed (banner: ${page.banner})`,
    );
    await this.until(
      (page) => !page.question,
      3000,
      () => 'the approval dialog stays open after the engine was killed',
    );
    // Let the page finish what the failing calls set off, then look once more.
    await sleep(300);
    const page = await this.probe();
    if (page.banner !== BANNER_TEXT) this.fail(`the banner went after the engine was killed (banner: ${page.banner})`);
    // A change under way when the engine died is on disk or not, in order.
    const pending = this.pendingChanges();
    const { data: disk, fault } = this.readDisk({ pending });
    if (fault) this.fail(fault);
    if (pending.length > 0) {
      let candidate = this.expected;
      const options = [publicList(candidate)];
      for (const req of pending) {
        try {
          candidate = applyChange(candidate, req.method, req.params);
        } catch {
          // refused by the engine as well
        }
        options.push(publicList(candidate));
      }
      const at = options.indexOf(publicList(disk));
      if (at < 0)
        this.fail(`after the kill the disk holds neither the confirmed state nor a later one: ${publicList(disk)}`);
      this.expected = disk;
    }
    await this.stop();
    await this.start();
    this.figures.restarts++;
    return `kill engine${asked ? ' with a question open' : ''} and start again`;
  }

  // The files at the end: every statement the bank accounts filed is whole
  // and one the bank sent, no document is half-written, and the run ledger
  // and the document lists read with an engine of the walk's own.
  async checkFiles() {
    const files = existsSync(this.documents)
      ? readdirSync(this.documents, { recursive: true, withFileTypes: true }).filter((e) => e.isFile())
      : [];
    const statements = files.filter((e) => /_Kontoauszug_/.test(e.name) && !e.name.startsWith('.'));
    for (const e of statements) {
      const digest = crypto
        .createHash('sha256')
        .update(readFileSync(path.join(e.parentPath, e.name)))
        .digest('hex');
      if (!STATEMENT_DIGESTS.has(digest)) this.fail(`${e.name} is not a statement the bank sent (cut or changed)`);
    }
    // A document's temporary (".name.pid.random.part") may stay behind a
    // killed engine, for its folder's next run to remove; none of a living one.
    const leftOver = (name) => {
      const pid = /^\..+\.(\d+)\.[0-9a-f]+\.part$/.exec(name)?.[1];
      return pid !== undefined && !existsSync(`/proc/${pid}`);
    };
    const others = files.filter((e) => !statements.includes(e) && !leftOver(e.name)).map((e) => e.name);
    if (others.length > 0) this.fail(`files in the documents folder that nothing filed: ${others.join(', ')}`);
    this.figures.statementsFiled = statements.length;

    const engine = new Engine({ configDir: this.configDir, documentsRoot: this.documents, stepMs: 0, emit: () => {} });
    try {
      await engine.call('unlock', { password: PASSWORD });
      await engine.call('lastRuns');
      for (const { id } of await engine.call('listAccounts')) {
        await engine.call('accountHistory', { id });
        await engine.call('listDocuments', { id });
      }
    } catch (e) {
      this.fail(`the files do not read back: ${e.message}`);
    } finally {
      await engine.call('lock');
    }
  }

  async run() {
    await this.prepare();
    const end = Date.now() + SECONDS * 1000;
    const started = Date.now();
    await this.start();
    this.sampleRss();
    while (Date.now() < end) {
      const page = await this.probe();
      let what;
      try {
        what = await this.act(page);
      } catch (e) {
        this.failUnanswered(e);
      }
      if (what === null) continue;
      this.figures.actions++;
      if (this.figures.actions % 50 === 0) this.sampleRss();
      const kind = what.split(' ')[0];
      this.figures.byKind[kind] = (this.figures.byKind[kind] ?? 0) + 1;
      this.note(`${this.figures.actions}: ${what} [${page.url.replace('quillaro://app', '')}]`);
      if (process.env.QUILLARO_MONKEY_TRACE)
        console.log(Date.now() % 100000, this.trail.at(-1), JSON.stringify(page.busy), page.banner ?? '');
    }
    await this.settle();
    this.sampleRss();
    const { data, fault } = this.readDisk();
    if (fault) this.fail(fault);
    // Accounts whose confirmed state the disk does not hold (0, or the check above failed).
    const entries = (d) => new Map(accounts.listAccounts(d).map((a) => [a.id, JSON.stringify(a)]));
    const [onDisk, confirmed] = [entries(data), entries(this.expected)];
    this.figures.lost = [...confirmed].filter(([id, a]) => onDisk.get(id) !== a).length;
    await this.stop();
    await this.checkFiles();
    this.figures.seconds = Math.round((Date.now() - started) / 1000);
    this.figures.accountsAtEnd = this.expected.accounts.length;
  }

  async close() {
    await this.stop();
    this.fake?.close();
    await this.desktop?.stop();
    this.fixture.remove();
  }
}

test(
  `monkey: random user actions for ${SECONDS} s keep the window, the engine and the files sound (seed ${SEED})`,
  { timeout: (SECONDS + 240) * 1000 },
  async (t) => {
    console.log(`monkey seed ${SEED} (QUILLARO_MONKEY_SEED=${SEED} repeats this walk)`);
    const monkey = new Monkey();
    t.after(() => monkey.close());
    try {
      await monkey.run();
    } finally {
      const figures = {
        ...monkey.figures,
        questions: monkey.questions && { ...monkey.questions.tally, byKind: monkey.questions.byKind },
        trail: monkey.trail.slice(-10),
      };
      console.log(`monkey figures ${JSON.stringify(figures)}`);
      if (process.env.QUILLARO_MONKEY_REPORT)
        writeFileSync(process.env.QUILLARO_MONKEY_REPORT, JSON.stringify(figures, null, 2));
    }
    assert.ok(monkey.figures.actions > 0);
    assert.equal(monkey.figures.lost, 0);
  },
);
