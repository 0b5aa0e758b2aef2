// A small WebDriver client for the host's end-to-end tests: starts
// WebKitWebDriver on a free port (with the working directory and environment
// the browser should get), opens a session on quillaro-gui-webdriver and
// offers the few commands the tests use. Always call close().
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { existsSync } from 'node:fs';
import path from 'node:path';

const DRIVER = process.env.WEBKIT_WEBDRIVER || '/usr/bin/WebKitWebDriver';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export function buildDir() {
  const dir = process.env.QUILLARO_BUILD_DIR;
  if (!dir) throw new Error('QUILLARO_BUILD_DIR is not set (the CMake build directory)');
  return path.resolve(dir);
}

export function browserBinary() {
  const binary = path.join(buildDir(), 'quillaro-gui-webdriver');
  if (!existsSync(binary)) throw new Error(`${binary} does not exist; build it first`);
  return binary;
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// No single WebDriver command may take longer: a browser that hangs fails the
// test within a minute instead of holding the whole suite until its timeout.
const COMMAND_TIMEOUT_MS = 60000;

export class WebDriverError extends Error {
  constructor(status, value) {
    super(`WebDriver ${status}: ${value?.error ?? ''} ${value?.message ?? JSON.stringify(value)}`);
    this.value = value;
  }
}

export class Session {
  constructor(driver, base, id) {
    this.driver = driver;
    this.base = base;
    this.id = id;
  }

  async request(method, route, body) {
    const response = await fetch(`${this.base}/session/${this.id}${route}`, {
      method,
      headers: body === undefined ? {} : { 'content-type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(COMMAND_TIMEOUT_MS),
    });
    const data = await response.json().catch(() => ({}));
    if (!response.ok) throw new WebDriverError(response.status, data.value);
    return data.value;
  }

  title() {
    return this.request('GET', '/title');
  }
  url() {
    return this.request('GET', '/url');
  }
  windowRect() {
    return this.request('GET', '/window/rect');
  }
  setWindowRect(rect) {
    return this.request('POST', '/window/rect', rect);
  }

  /** Runs `script` (a function body) synchronously in the page; returns its result. */
  execute(script, ...args) {
    return this.request('POST', '/execute/sync', { script, args });
  }

  /** Runs `script` with a completion callback as its last argument. */
  executeAsync(script, ...args) {
    return this.request('POST', '/execute/async', { script, args });
  }

  async find(css) {
    const value = await this.request('POST', '/element', { using: 'css selector', value: css });
    return value[ELEMENT];
  }

  /** Waits until `css` matches, polling every 50 ms (for at most `ms`). */
  async waitFor(css, ms = 30000) {
    const end = Date.now() + ms;
    for (;;) {
      try {
        return await this.find(css);
      } catch (e) {
        if (Date.now() > end) throw e;
        await sleep(50);
      }
    }
  }

  click(element) {
    return this.request('POST', `/element/${element}/click`, {});
  }
  text(element) {
    return this.request('GET', `/element/${element}/text`);
  }
  closeWindow() {
    return this.request('DELETE', '/window');
  }

  /** Loads `url` in the window (a new document, not an in-page navigation). */
  navigate(url) {
    return this.request('POST', '/url', { url });
  }

  /** Types `text` into `element` as key presses (WebDriver key codes allowed). */
  type(element, text) {
    return this.request('POST', `/element/${element}/value`, { text });
  }

  /** The first element matching `css` whose trimmed text is `text`; throws when none does. */
  async findByText(css, text) {
    const value = await this.execute(
      `const [css, text] = arguments;
       return [...document.querySelectorAll(css)].find((e) => e.textContent.trim() === text) ?? null;`,
      css,
      text,
    );
    if (!value) throw new Error(`no ${css} with the text ${JSON.stringify(text)}`);
    return value[ELEMENT];
  }

  /** Waits until findByText succeeds (for at most `ms`). */
  async waitForText(css, text, ms = 10000) {
    return eventually(() => this.findByText(css, text).catch(() => null), ms).catch(() => {
      throw new Error(`no ${css} with the text ${JSON.stringify(text)} in time`);
    });
  }
}

/**
 * Starts WebKitWebDriver and a session on the WebDriver build of the host.
 * Options: cwd and env for the driver (the browser inherits them); binary, the
 * browser to drive (default: the one in the build directory).
 */
export async function startSession({ cwd = process.cwd(), env = process.env, binary = browserBinary() } = {}) {
  const port = await freePort();
  const driver = spawn(DRIVER, [`--port=${port}`], { cwd, env, stdio: ['ignore', 'ignore', 'pipe'] });
  let driverErr = '';
  driver.stderr.on('data', (d) => {
    driverErr += d;
  });
  const base = `http://127.0.0.1:${port}`;
  const stopDriver = () => {
    if (driver.exitCode === null) driver.kill('SIGTERM');
  };
  try {
    for (let i = 0; ; i++) {
      try {
        const status = await fetch(`${base}/status`);
        if (status.ok) break;
      } catch {
        if (driver.exitCode !== null || i > 200) throw new Error(`WebKitWebDriver did not start: ${driverErr}`);
        await sleep(50);
      }
    }
    const response = await fetch(`${base}/session`, {
      method: 'POST',
      signal: AbortSignal.timeout(COMMAND_TIMEOUT_MS),
      headers: { 'content-type': 'application/json' },
      body: JSON.stringify({
        capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } },
      }),
    });
    const data = await response.json();
    if (!response.ok) throw new WebDriverError(response.status, data.value);
    const session = new Session(driver, base, data.value.sessionId);
    session.capabilities = data.value.capabilities;
    // WebKitWebDriver passes the browser's standard error through to its own.
    session.stderr = () => driverErr;
    session.close = async () => {
      try {
        await fetch(`${base}/session/${session.id}`, {
          method: 'DELETE',
          signal: AbortSignal.timeout(COMMAND_TIMEOUT_MS),
        });
      } catch {
        // the driver may be gone already
      }
      stopDriver();
    };
    return session;
  } catch (e) {
    stopDriver();
    throw e;
  }
}

/** Polls `probe` (async, truthy when done) every 50 ms for at most `ms`. */
export async function eventually(probe, ms = 30000) {
  const end = Date.now() + ms;
  for (;;) {
    const value = await probe();
    if (value) return value;
    if (Date.now() > end) throw new Error('condition not met in time');
    await sleep(50);
  }
}
