// The engine's methods over the locked/unlocked configuration.
//
// State changes run one at a time (a promise chain), and each is written to
// disk before it is adopted in memory and before its reply goes out: a
// failed write leaves both the file and the engine's view unchanged.
// Reads and runs do not wait for that chain, so listAccounts is answered
// while a run goes on.
import * as accounts from './accounts.mjs';
import { LOCKED, RUN_BUSY, RpcError } from './errors.mjs';
import { createConfiguration } from './init.mjs';
import { initCommand } from './install.mjs';
import { sourceList } from './providers/index.mjs';
import { runAccounts } from './runner.mjs';
import * as store from './store.mjs';

function paramsObject(params) {
  if (params === null || params === undefined) return {};
  if (typeof params !== 'object' || Array.isArray(params)) {
    throw new RpcError('Ungültige Parameter: ein Objekt wird erwartet.');
  }
  return params;
}

export class Engine {
  constructor({ configDir, documentsRoot, stepMs, emit }) {
    this.configDir = configDir;
    this.documentsRoot = documentsRoot;
    this.stepMs = stepMs;
    this.emit = emit;
    this.session = null;
    this.data = null;
    this.running = false;
    this.chain = Promise.resolve();
  }

  serialized(fn) {
    const result = this.chain.then(fn);
    this.chain = result.catch(() => {});
    return result;
  }

  requireUnlocked() {
    if (this.session === null) throw new RpcError(LOCKED);
  }

  async change(fn) {
    return this.serialized(async () => {
      this.requireUnlocked();
      const next = fn(this.data);
      if (next !== this.data) {
        try {
          await store.saveConfig(this.configDir, this.session, next, {
            onWarning: (message) => this.emit('log', { level: 'WARN', message }),
          });
        } catch (err) {
          // Changed by another engine, or its save under way: the text says what to do.
          if (err instanceof store.ConfigError) throw new RpcError(err.message);
          throw new RpcError(`Konfiguration konnte nicht gespeichert werden: ${err.message}`);
        }
        this.data = next;
      }
      return null;
    });
  }

  async unlock(params) {
    const { password } = paramsObject(params);
    if (typeof password !== 'string' || password === '') {
      throw new RpcError('Bitte das Master-Passwort angeben.');
    }
    return this.serialized(async () => {
      let opened;
      try {
        opened = await store.openConfig(this.configDir, password);
      } catch (err) {
        if (err instanceof store.ConfigError) throw new RpcError(err.message);
        throw err;
      }
      if (!accounts.isValidData(opened.data)) {
        store.dropSession(opened.session);
        throw new RpcError(store.MESSAGES.CORRUPT);
      }
      if (this.session !== opened.session) store.dropSession(this.session);
      this.session = opened.session;
      this.data = opened.data;
      return null;
    });
  }

  // Creates the configuration as `init` does; never replaces one and leaves
  // the engine locked. The password is not kept.
  async createConfig(params) {
    const { password, demo = false } = paramsObject(params);
    if (typeof password !== 'string' || password === '') {
      throw new RpcError('Bitte das Master-Passwort angeben.');
    }
    if (typeof demo !== 'boolean') {
      throw new RpcError('Ungültige Parameter: "demo" muss true oder false sein.');
    }
    try {
      await createConfiguration(this.configDir, password, { demo });
    } catch (err) {
      if (err instanceof store.ConfigError) throw new RpcError(err.message);
      throw new RpcError(`Konfiguration konnte nicht angelegt werden: ${err.message}`);
    }
    return null;
  }

  async lock() {
    return this.serialized(() => {
      store.dropSession(this.session);
      this.session = null;
      this.data = null;
      return null;
    });
  }

  async run(selected) {
    if (this.running) throw new RpcError(RUN_BUSY);
    this.running = true;
    try {
      // The run works on a copy, so edits and locking during it are safe.
      await runAccounts(structuredClone(selected), {
        root: this.documentsRoot,
        stepMs: this.stepMs,
        emit: this.emit,
      });
    } finally {
      this.running = false;
    }
    return null;
  }

  async call(method, params) {
    switch (method) {
      case 'configExists':
        return store.configExists(this.configDir);
      case 'initCommand':
        return initCommand();
      case 'sources':
        return sourceList();
      case 'createConfig':
        return this.createConfig(params);
      case 'unlock':
        return this.unlock(params);
      case 'lock':
        return this.lock();
      case 'listAccounts':
      case 'addAccount':
      case 'renameAccount':
      case 'setAccountOption':
      case 'setCredentials':
      case 'removeAccount':
      case 'runAccount':
      case 'runAll':
        this.requireUnlocked();
        return this.gated(method, params);
      default:
        throw new RpcError(`Unbekannte Methode: ${method}`);
    }
  }

  gated(method, params) {
    const p = paramsObject(params);
    switch (method) {
      case 'listAccounts':
        return accounts.listAccounts(this.data);
      case 'addAccount':
        return this.change((d) => accounts.addAccount(d, p.account));
      case 'renameAccount':
        return this.change((d) => accounts.renameAccount(d, p.oldId, p.newId));
      case 'setAccountOption':
        return this.change((d) => accounts.setAccountOption(d, p.id, p.field, p.value));
      case 'setCredentials':
        return this.change((d) => accounts.setCredentials(d, p.id, p.credentials));
      case 'removeAccount':
        return this.change((d) => accounts.removeAccount(d, p.id));
      case 'runAccount':
        return this.run([accounts.getAccount(this.data, p.id)]);
      case 'runAll':
        return this.run(this.data.accounts);
    }
    throw new RpcError(`Unbekannte Methode: ${method}`);
  }
}
