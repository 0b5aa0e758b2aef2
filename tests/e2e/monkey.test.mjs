// A seeded random walk through the real window with the stand-in engine:
// unlocking with right and wrong passwords, runs, edits, removals, tab
// switches, menus, dialogs closed every way, locking, reloads, and the engine
// killed now and then (the program is then started again on the same
// configuration). After every step it checks that
//   - no busy text ("Entsperre …", "Speichere …", …) stays longer than its bound,
//   - the page reported no uncaught error and shows no error view,
//   - the host process is alive and answers,
//   - the configuration on disk decrypts and holds exactly the accounts that
//     the engine confirmed changing (replayed from the recorded requests and
//     replies), whenever no change is under way.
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
import { startSession } from './lib/webdriver.mjs';
import { App, ENGINE, PASSWORD, RECORDER } from './journeys/app.mjs';
import * as accounts from '../../src/engine/accounts.mjs';

const SEED = Number(process.env.QUILLARO_MONKEY_SEED ?? crypto.randomInt(1, 2 ** 31));
const SECONDS = Number(process.env.QUILLARO_MONKEY_SECONDS ?? 60);
const BUSY_MS = Number(process.env.QUILLARO_MONKEY_BUSY_MS ?? 20000);
const BANNER_TEXT = 'Node-Subprozess wurde beendet.';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
const CHANGES = new Set(['addAccount', 'renameAccount', 'setAccountOption', 'setCredentials', 'removeAccount']);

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
                   caption: caption(e), empty: e.tagName === 'INPUT' && e.value === '', options: e.tagName === 'SELECT' ? [...e.options].map((o) => o.value) : null }));
  // Menu entries that open a dialog ("Dokumente …", "Verlauf …") end alike but
  // are no progress, and so does a button that opens one ("Exportieren …").
  const busy = [...document.querySelectorAll('button:not([aria-haspopup=dialog]), .loading, .empty, p')]
    .filter((e) => visible(e) && e.getAttribute('role') !== 'menuitem')
    .map((e) => e.textContent.trim()).filter((t) => / …$/.test(t));
  return {
    url: location.href, errors, controls, busy, layer: layers.length > 0,
    banner: document.querySelector('main > .error')?.textContent.trim() ?? null,
    errorView: !!document.querySelector('main > h1') && /^\\d{3}$/.test(document.querySelector('main > h1').textContent.trim()),
    modalError: document.querySelector('.modal .error')?.textContent.trim() ?? null,
    cards: document.querySelectorAll('.card').length,
  };
`;

class Monkey {
  constructor(t) {
    this.t = t;
    this.rand = rng(SEED);
    this.fixture = makeFixture({ engine: RECORDER });
    this.configDir = path.join(this.fixture.root, 'config');
    this.configFile = path.join(this.configDir, 'config.enc');
    execFileSync(process.execPath, [ENGINE, 'init', '--demo'], {
      env: { ...process.env, QUILLARO_CONFIG_DIR: this.configDir },
      input: `${PASSWORD}\n`,
      stdio: ['pipe', 'ignore', 'pipe'],
    });
    this.env = {
      ...this.fixture.env,
      QUILLARO_CONFIG_DIR: this.configDir,
      QUILLARO_DOCUMENTS_DIR: path.join(this.fixture.root, 'documents'),
      QUILLARO_RUN_STEP_MS: '2',
    };
    this.expected = decryptConfig(readFileSync(this.configFile));
    this.figures = {
      seed: SEED,
      actions: 0,
      restarts: 0,
      kills: 0,
      confirmedChanges: 0,
      refusedChanges: 0,
      unlocks: 0,
      byKind: {},
      refusals: {},
    };
    this.trail = [];
    this.lastDisk = null;
    this.busySince = new Map();
    this.session = null;
    this.nextId = 0;
  }

  // Starts the program; every start is a new engine with ids from 1 again,
  // so the request and reply logs are read from this start on.
  async start() {
    this.requestsAt = linesFrom(path.join(this.fixture.root, 'requests.log'), 0).length;
    this.repliesAt = linesFrom(path.join(this.fixture.root, 'replies.log'), 0).length;
    this.requests = new Map();
    rmSync(path.join(this.fixture.root, 'engine.pid'), { force: true });
    this.session = await startSession({ cwd: this.fixture.cwd, env: this.env });
    this.app = new App(this.fixture, this.session);
    this.hostPid = this.findHost();
    this.busySince.clear();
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
    const alive = this.hostPid !== null && existsSync(`/proc/${this.hostPid}`);
    this.fail(
      `the page does not answer (host ${alive ? 'still running' : 'gone'}): ${e.message}\n${this.session.stderr().slice(-3000)}`,
    );
  }

  fail(message) {
    const detail = `${message}\nseed ${SEED} after ${this.figures.actions} actions; last steps:\n  ${this.trail.join('\n  ')}`;
    throw new Error(detail);
  }

  // Replays the replies that arrived since the last step onto the expected data.
  syncReplies() {
    const root = this.fixture.root;
    // Replies first: a request is logged before the engine sees it, so every
    // reply read here has its request in the log read next.
    const replies = linesFrom(path.join(root, 'replies.log'), this.repliesAt);
    for (const r of linesFrom(path.join(root, 'requests.log'), this.requestsAt + this.requests.size)) {
      this.requests.set(r.id, { ...r, replied: false });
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

  checkDisk({ pending = this.pendingChanges() } = {}) {
    const buf = readFileSync(this.configFile);
    if (
      this.lastDisk &&
      buf.equals(this.lastDisk.buf) &&
      pending.length === 0 &&
      this.lastDisk.expected === this.expected
    )
      return;
    let data;
    try {
      data = decryptConfig(buf);
    } catch (e) {
      this.fail(`the configuration on disk no longer decrypts: ${e.message}`);
    }
    if (!accounts.isValidData(data)) this.fail('the configuration on disk is not a valid account list');
    if (pending.length === 0) {
      if (publicList(data) !== publicList(this.expected)) {
        this.fail(
          `disk and confirmed changes differ:\n  disk     ${publicList(data)}\n  expected ${publicList(this.expected)}`,
        );
      }
      this.lastDisk = { buf, expected: this.expected };
    }
    return data;
  }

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
    if (this.hostPid !== null && !existsSync(`/proc/${this.hostPid}`)) this.fail('the host process is gone');
    if (page.errors.length > 0) this.fail(`uncaught errors in the page: ${page.errors.join(' | ')}`);
    if (page.errorView) this.fail(`the page shows its error view at ${page.url}`);
    const now = Date.now();
    for (const text of [...this.busySince.keys()]) if (!page.busy.includes(text)) this.busySince.delete(text);
    for (const text of page.busy) {
      if (!this.busySince.has(text)) this.busySince.set(text, now);
      else if (now - this.busySince.get(text) > BUSY_MS) this.fail(`"${text}" has shown for more than ${BUSY_MS} ms`);
    }
    return page;
  }

  // A value for a text field, by its caption: mostly sensible, sometimes not.
  textFor(control) {
    const r = this.rand;
    const ids = this.expected.accounts.map((a) => a.id);
    switch (control.caption) {
      case 'Master-Passwort':
        return r.chance(0.8) ? PASSWORD : r.pick(['falsch', `${PASSWORD} `, 'korrekt pferd 42', 'ä']);
      case 'Account-ID':
        return r.chance(0.25) && ids.length > 0
          ? r.pick(ids)
          : r.pick([`m${this.nextId++}`, `konto-${this.nextId++}`, '  ', ` m${this.nextId++} `, 'ü x']);
      case 'Label':
        return r.pick(['', '   ', 'Girokonto', 'Rechnungen 2024', '„Zitat"', 'x'.repeat(r.int(80))]);
      case 'Uhrzeit':
        return r.pick(['0715', '2359', '', '1', 'ab']);
      case 'Ziel-Unterordner':
        return r.pick(['DKB', 'Belege/2024', '', '../außen', '/absolut', 'a//b', 'Ordner ']);
      default:
        return r.pick(['', 'demo', 'ein langer Wert mit Leerzeichen', 'ü€😀', '12345']);
    }
  }

  // Picks and performs one action; returns its description.
  async act(page) {
    const r = this.rand;
    const s = this.session;
    const roll = r.next();
    if (roll < 0.0025) return this.killEngine();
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
    // Locking is rare (unlocking costs seconds of key derivation), so the walk
    // spends its time unlocked; in a dialog, fields and its submit button come
    // up more often than its ways out, so saves do happen.
    const weighted = page.controls.flatMap((c) => {
      if (c.text === 'Abmelden') return r.chance(0.08) ? [c] : [];
      if (page.layer && c.type === 'submit') return [c, c, c];
      if (isTextField(c)) return [c, c];
      return [c];
    });
    const c = r.pick(weighted.length > 0 ? weighted : page.controls);
    const el = c.el[ELEMENT];
    const what = `${c.tag}${c.caption ? ` "${c.caption}"` : ''}${c.text ? ` "${c.text.slice(0, 30)}"` : ''}`;
    try {
      if (isTextField(c)) {
        const text = this.textFor(c);
        await s.request('POST', `/element/${el}/clear`, {});
        const submit = r.chance(0.3) ? '\uE007' : '';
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
      // The page moved on between the look and the action: not a fault.
      if (/stale element|not interactable|intercepted|no such element|detached/i.test(e.message))
        return `missed ${what}`;
      throw e;
    }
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
      if (/stale element|not interactable|intercepted|no such element|detached/i.test(e.message))
        return `missed fill (${filled.join(', ')})`;
      throw e;
    }
    return `fill (${filled.join(', ')}) and submit`;
  }

  key(value) {
    return this.session.request('POST', '/actions', {
      actions: [
        {
          type: 'key',
          id: 'kb',
          actions: [
            { type: 'keyDown', value },
            { type: 'keyUp', value },
          ],
        },
      ],
    });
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

  // Kills the engine, waits for the banner, settles what the killed engine
  // may or may not have written, and starts the program again.
  async killEngine() {
    const pidFile = path.join(this.fixture.root, 'engine.pid');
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
    process.kill(pid, 'SIGKILL');
    this.figures.kills++;
    const end = Date.now() + 15000;
    for (;;) {
      const page = await this.probe();
      if (page.banner === BANNER_TEXT) break;
      if (Date.now() > end) this.fail(`no banner after the engine was killed (banner: ${page.banner})`);
      await sleep(50);
    }
    // Let the page finish what the failing calls set off, then look once more.
    await sleep(300);
    await this.probe();
    this.syncReplies();
    // A change under way when the engine died is on disk or not, in order.
    const pending = this.pendingChanges();
    const disk = this.checkDisk({ pending });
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
    return 'kill engine and start again';
  }

  async run() {
    const end = Date.now() + SECONDS * 1000;
    const started = Date.now();
    await this.start();
    while (Date.now() < end) {
      const page = await this.probe();
      this.syncReplies();
      this.checkDisk();
      let what;
      try {
        what = await this.act(page);
      } catch (e) {
        this.failUnanswered(e);
      }
      if (what === null) continue;
      this.figures.actions++;
      const kind = what.split(' ')[0];
      this.figures.byKind[kind] = (this.figures.byKind[kind] ?? 0) + 1;
      this.note(`${this.figures.actions}: ${what} [${page.url.replace('quillaro://app', '')}]`);
      if (process.env.QUILLARO_MONKEY_TRACE)
        console.log(Date.now() % 100000, this.trail.at(-1), JSON.stringify(page.busy), page.banner ?? '');
    }
    // Settle: no busy text, nothing under way, then the final comparison.
    const settle = Date.now() + BUSY_MS;
    for (;;) {
      const page = await this.probe();
      this.syncReplies();
      if (page.busy.length === 0 && this.pendingChanges().length === 0) break;
      if (Date.now() > settle) this.fail(`did not settle: busy ${JSON.stringify(page.busy)}`);
      await sleep(100);
    }
    this.checkDisk();
    this.figures.seconds = Math.round((Date.now() - started) / 1000);
    this.figures.accountsAtEnd = this.expected.accounts.length;
  }
}

test(
  `monkey: random user actions for ${SECONDS} s keep the window, the engine and the file sound (seed ${SEED})`,
  { timeout: (SECONDS + 240) * 1000 },
  async (t) => {
    console.log(`monkey seed ${SEED} (QUILLARO_MONKEY_SEED=${SEED} repeats this walk)`);
    const monkey = new Monkey(t);
    t.after(async () => {
      await monkey.stop();
      monkey.fixture.remove();
    });
    try {
      await monkey.run();
    } finally {
      const figures = { ...monkey.figures, trail: monkey.trail.slice(-10) };
      console.log(`monkey figures ${JSON.stringify(figures)}`);
      if (process.env.QUILLARO_MONKEY_REPORT)
        writeFileSync(process.env.QUILLARO_MONKEY_REPORT, JSON.stringify(figures, null, 2));
    }
    assert.ok(monkey.figures.actions > 0);
  },
);
