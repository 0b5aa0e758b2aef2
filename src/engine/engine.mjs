// The engine's methods over the locked/unlocked configuration.
//
// State changes run one at a time (a promise chain), and each is written to
// disk before it is adopted in memory and before its reply goes out: a
// failed write leaves both the file and the engine's view unchanged.
// Reads and runs do not wait for that chain, so listAccounts is answered
// while a run goes on.
import * as accounts from './accounts.mjs';
import { Challenges } from './challenges.mjs';
import { LOCKED, RUN_BUSY, RpcError } from './errors.mjs';
import { checkLimit, listFolder } from './documents.mjs';
import { createConfiguration, passwordRefusal } from './init.mjs';
import { initCommand } from './install.mjs';
import { accountHistory, documentsSeen, lastRuns, liftHalt } from './history.mjs';
import { openLedger } from './ledger.mjs';
import { RunLedger } from './runledger.mjs';
import { sourceList } from './providers/index.mjs';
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
    // The run ledger of the unlocked configuration (null while locked).
    this.ledger = null;
    this.running = false;
    // Aborts the run under way ("cancelRun").
    this.runAbort = null;
    this.chain = Promise.resolve();
    // Full paths of the documents filed since the last unlock.
    this.filed = new Set();
    // Locks read but not yet carried out: requests read after a lock are
    // refused at once, though the lock itself waits for the changes before it.
    this.locksAhead = 0;
    this.challenges = new Challenges(emit, () => this.session === null);
  }

  serialized(fn) {
    const result = this.chain.then(fn);
    this.chain = result.catch(() => {});
    return result;
  }

  requireUnlocked() {
    if (this.session === null) throw new RpcError(LOCKED);
  }

  warn(message) {
    this.emit('log', { level: 'WARN', message });
  }

  openLedger(session) {
    return openLedger(this.configDir, session, { onWarning: (message) => this.warn(message) });
  }

  // Brings the ledger along after a saved change: `step(ledger)` runs in the
  // same turn of the chain. The configuration is what counts, so a failing
  // ledger step is a warning, not a failed change.
  async ledgerStep(step) {
    if (this.ledger === null) return;
    try {
      await step(this.ledger);
    } catch (err) {
      this.warn(`Abrufprotokoll konnte nicht angepasst werden: ${err.message}`);
    }
  }

  async change(fn, after) {
    return this.serialized(async () => {
      this.requireUnlocked();
      const next = fn(this.data);
      if (next !== this.data) {
        const salt = this.session.salt;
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
        // Saved under a new key (an older file moved to today's cost): the
        // ledger follows it.
        if (this.session.salt !== salt) await this.ledgerStep((l) => l.rekey(this.session));
        if (after) await this.ledgerStep(after);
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
      this.ledger?.close();
      this.session = opened.session;
      this.data = opened.data;
      this.ledger = await this.openLedger(this.session);
      this.filed.clear();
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
    // The window checks the same rule; the engine is the one that holds it.
    const refusal = passwordRefusal(password);
    if (refusal !== '') throw new RpcError(refusal);
    try {
      await createConfiguration(this.configDir, password, { demo });
    } catch (err) {
      if (err instanceof store.ConfigError) throw new RpcError(err.message);
      throw new RpcError(`Konfiguration konnte nicht angelegt werden: ${err.message}`);
    }
    return null;
  }

  async lock() {
    // A question the run waits on cannot be answered once locked.
    this.challenges.cancelAll();
    this.locksAhead += 1;
    return this.serialized(() => {
      this.locksAhead -= 1;
      store.dropSession(this.session);
      this.ledger?.close();
      this.ledger = null;
      this.session = null;
      this.data = null;
      this.filed.clear();
      return null;
    });
  }

  async run(selected) {
    if (this.running) throw new RpcError(RUN_BUSY);
    this.running = true;
    let ledger;
    const abort = new AbortController();
    this.runAbort = abort;
    try {
      // The run has a ledger handle of its own: it may end after a lock. It
      // keeps its lock helper for the run and is written once per account.
      ledger = await openLedger(this.configDir, this.session, {
        onWarning: (message) => this.warn(message),
        holdLock: true,
      });
      // The fetch code (providers and their libraries) loads at the first run,
      // not at the engine's start.
      const { runAccounts } = await import('./runner.mjs');
      // The run works on a copy, so edits and locking during it are safe.
      await runAccounts(structuredClone(selected), {
        root: this.documentsRoot,
        stepMs: this.stepMs,
        emit: (event, payload) => this.emit(event, event === 'account-done' ? this.withRecord(payload) : payload),
        challenges: this.challenges,
        ledger: new RunLedger(ledger, { onWarning: (message) => this.warn(message) }),
        onFiled: (full) => this.filed.add(full),
        signal: abort.signal,
      });
    } finally {
      ledger?.close();
      this.running = false;
      this.runAbort = null;
    }
    return null;
  }

  // "account-done" with the account's record as "listAccounts" lists it now
  // (edits made during the run included), so the page updates that one
  // account instead of listing all; without it once locked or removed.
  withRecord(payload) {
    const account = this.data?.accounts.find((a) => a.id === payload.id);
    return account === undefined ? payload : { ...payload, account: accounts.publicRecord(account) };
  }

  // The account's documents, newest first.
  async listDocuments(p) {
    const account = accounts.getAccount(this.data, p.id);
    const limit = checkLimit(p.limit);
    const dir = accounts.targetFolder(this.documentsRoot, account);
    if (dir === undefined) throw new RpcError(`Konto "${account.id}" hat keinen gültigen Zielordner.`);
    return listFolder(dir, { limit, isNew: (full) => this.filed.has(full) });
  }

  // Stops the run under way at its next step; nothing to do without one.
  // Not gated: a run goes on after a lock and can still be stopped then.
  cancelRun() {
    this.runAbort?.abort();
    // A question the run waits on is given up with it.
    if (this.runAbort) this.challenges.cancelAll();
    return null;
  }

  // Whether the edit {method, params} would be taken (see accounts.checkEdit).
  // It waits for the changes before it, so it sees the list they leave.
  checkAccountChange({ method, params }) {
    const p = paramsObject(params);
    return this.serialized(() => {
      this.requireUnlocked();
      return accounts.checkEdit(this.data, method, p);
    });
  }

  // A ledger read or change for the methods, its failure a reply's text.
  async fromLedger(fn) {
    try {
      return await fn(this.ledger);
    } catch (err) {
      throw new RpcError(err.message);
    }
  }

  // The last run of every account in the configuration (see history.mjs).
  lastRuns() {
    return this.fromLedger((l) =>
      lastRuns(
        l,
        this.data.accounts.map((a) => a.id),
      ),
    );
  }

  // The account's runs, newest first, with their log lines.
  accountHistory(p) {
    const { id } = accounts.getAccount(this.data, p.id);
    return this.fromLedger((l) => accountHistory(l, id));
  }

  // The user opened the account's list: its documents are no longer new.
  async documentsSeen(p) {
    const { id } = accounts.getAccount(this.data, p.id);
    await this.fromLedger((l) => documentsSeen(l, id));
    return null;
  }

  async call(method, params) {
    switch (method) {
      case 'documentsRoot':
        return this.documentsRoot;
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
      case 'cancelRun':
        return this.cancelRun();
      case 'listAccounts':
      case 'lastRuns':
      case 'accountHistory':
      case 'documentsSeen':
      case 'addAccount':
      case 'renameAccount':
      case 'setAccountOption':
      case 'setCredentials':
      case 'checkAccountChange':
      case 'removeAccount':
      case 'runAccount':
      case 'runAll':
      case 'answerChallenge':
      case 'cancelChallenge':
      case 'listDocuments':
        if (this.locksAhead > 0) throw new RpcError(LOCKED);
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
      case 'lastRuns':
        return this.lastRuns();
      case 'accountHistory':
        return this.accountHistory(p);
      case 'documentsSeen':
        return this.documentsSeen(p);
      case 'addAccount':
      case 'setAccountOption':
        return this.change((d) => accounts.edits[method](d, p));
      case 'setCredentials':
        // New credentials are what a halted account waits for.
        return this.change(
          (d) => accounts.edits.setCredentials(d, p),
          (l) => liftHalt(l, p.id),
        );
      case 'renameAccount':
        return this.change(
          (d) => accounts.edits.renameAccount(d, p),
          (l) => l.rename(p.oldId, p.newId),
        );
      case 'checkAccountChange':
        return this.checkAccountChange(p);
      case 'removeAccount':
        return this.change(
          (d) => accounts.removeAccount(d, p.id),
          (l) => l.remove(p.id),
        );
      case 'runAccount':
        return this.run([accounts.getAccount(this.data, p.id)]);
      case 'runAll':
        return this.run(this.data.accounts);
      case 'listDocuments':
        return this.listDocuments(p);
      case 'answerChallenge':
        return this.challenges.answer(p);
      case 'cancelChallenge':
        return this.challenges.cancel(p);
    }
    throw new RpcError(`Unbekannte Methode: ${method}`);
  }
}
