// Test helper: starts `node src/cli.mjs rpc` in temporary folders and talks
// JSON lines with it.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { fileURLToPath } from 'node:url';
import { Engine } from '../../src/engine/engine.mjs';

export const CLI = fileURLToPath(new URL('../../src/cli.mjs', import.meta.url));
export const PASSWORD = 'korrekt Pferd Batterie';

// Fresh config and documents folders; removed when the test ends.
export function tempDirs(t) {
  const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-engine-'));
  t.after(() => fs.rmSync(base, { recursive: true, force: true }));
  return { base, configDir: path.join(base, 'cfg'), docsDir: path.join(base, 'docs') };
}

// Tests never reach the real OVH API: unless a test points the engine at its
// fake, OVH accounts meet a closed local port.
export const NO_OVH = 'https://127.0.0.1:9/1.0';
// Likewise banks: every bank address leads to a closed local port.
export const NO_BANK = 'https://127.0.0.1:9/fints';

// An "account-done" payload without the account's record it carries: how
// the account's fetch ended.
export const ending = ({ account, ...rest }) => rest;

export function engineEnv(dirs, extra = {}) {
  return {
    ...process.env,
    QUILLARO_CONFIG_DIR: dirs.configDir,
    QUILLARO_DOCUMENTS_DIR: dirs.docsDir,
    QUILLARO_RUN_STEP_MS: '1',
    QUILLARO_OVH_ENDPOINT: NO_OVH,
    QUILLARO_FINTS_URL: NO_BANK,
    ...extra,
  };
}

export function runCli(dirs, args, input, extraEnv) {
  return spawnSync(process.execPath, [CLI, ...args], {
    env: engineEnv(dirs, extraEnv),
    input,
    encoding: 'utf8',
  });
}

export function initConfig(dirs, { demo = false, password = PASSWORD } = {}) {
  const r = runCli(dirs, demo ? ['init', '--demo'] : ['init'], `${password}\n`);
  if (r.status !== 0) throw new Error(`init failed: ${r.stderr}`);
}

export class EngineClient {
  constructor(dirs, extraEnv) {
    this.child = spawn(process.execPath, [CLI, 'rpc'], {
      env: engineEnv(dirs, extraEnv),
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.lines = []; // every parsed output line, in order
    this.raw = [];
    this.stderr = '';
    this.nextId = 1;
    this.waiters = [];
    this.child.stderr.setEncoding('utf8');
    this.child.stderr.on('data', (d) => (this.stderr += d));
    this.exitCode = undefined;
    this.exited = new Promise((resolve) =>
      this.child.on('close', (code) => {
        this.exitCode = code;
        // Nothing more will arrive: fail whoever still waits.
        for (const w of this.waiters) w.reject(new Error(`engine exited (${code}); stderr: ${this.stderr}`));
        this.waiters = [];
        resolve(code);
      }),
    );
    readline.createInterface({ input: this.child.stdout }).on('line', (line) => {
      this.raw.push(line);
      const msg = JSON.parse(line); // every output line must be JSON
      this.lines.push(msg);
      this.waiters = this.waiters.filter((w) => !(w.match(msg) && (w.resolve(msg), true)));
    });
  }

  static async start(dirs, extraEnv) {
    const c = new EngineClient(dirs, extraEnv);
    await c.waitFor((m) => m.event === 'ready');
    return c;
  }

  waitFor(match) {
    const hit = this.lines.find(match);
    if (hit) return Promise.resolve(hit);
    if (this.exitCode !== undefined) return Promise.reject(new Error('engine has exited'));
    return new Promise((resolve, reject) => this.waiters.push({ match, resolve, reject }));
  }

  send(line) {
    this.child.stdin.write(`${line}\n`);
  }

  // Sends a request and resolves with the whole reply object.
  request(method, params = null) {
    const id = this.nextId++;
    this.send(JSON.stringify({ id, method, params }));
    return this.waitFor((m) => m.id === id && m.event === undefined);
  }

  // Resolves with the result, rejects with the error text.
  async call(method, params = null) {
    const reply = await this.request(method, params);
    if (typeof reply.error === 'string') throw new Error(reply.error);
    return reply.result;
  }

  events(name) {
    return this.lines.filter((m) => m.event === name);
  }

  async stop() {
    this.child.stdin.end();
    return this.exited;
  }
}

export async function startUnlocked(t, dirs, opts = {}) {
  initConfig(dirs, opts);
  return unlockedOn(t, dirs, opts.env);
}

// An engine in this process on a new configuration in `dirs`, unlocked; what it
// emits is collected in `logs` as [event, payload] pairs.
export async function unlockedInProcess(dirs) {
  initConfig(dirs);
  const logs = [];
  const engine = new Engine({
    configDir: dirs.configDir,
    documentsRoot: dirs.docsDir,
    stepMs: 1,
    emit: (e, p) => logs.push([e, p]),
  });
  await engine.unlock({ password: PASSWORD });
  return { engine, logs };
}

// An engine on the configuration already in `dirs`, unlocked; ended with the test.
export async function unlockedOn(t, dirs, env) {
  const c = await EngineClient.start(dirs, env);
  t.after(() => c.child.kill());
  await c.call('unlock', { password: PASSWORD });
  return c;
}

// The account ids the configuration on disk holds, read by an engine of its own.
export async function accountIdsOnDisk(t, dirs) {
  const c = await unlockedOn(t, dirs);
  const ids = (await c.call('listAccounts')).map((a) => a.id);
  await c.stop();
  return ids;
}
