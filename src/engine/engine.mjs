// The engine's methods over the locked/unlocked configuration.
//
// State changes run one at a time (a promise chain), and each is written to
// disk before it is adopted in memory and before its reply goes out: a
// failed write leaves both the file and the engine's view unchanged.
// Reads and runs do not wait for that chain, so listAccounts is answered
// while a run goes on.
import path from 'node:path';
import * as accounts from './accounts.mjs';
import { APPROVAL_LIMIT_MS, Challenges } from './challenges.mjs';
import { LOCKED, RUN_BUSY, RpcError } from './errors.mjs';
import { checkLimit } from './documents.mjs';
import { checkTarget, writeExport } from './documents/export.mjs';
import { changeFolderMoving, finishPendingMoves, hasPendingMoves } from './documents/folderchange.mjs';
import { accountDocuments, checkFilter, matchingDocuments, searchDocuments } from './documents/listing.mjs';
import { createConfiguration, passwordRefusal } from './init.mjs';
import { initCommand } from './install.mjs';
import { accountHistory, documentsSeen, lastRuns, liftHalt } from './history.mjs';
import { openLedger } from './ledger.mjs';
import { RunLedger } from './runledger.mjs';
import { sourceLabel, sourceList } from './providers/index.mjs';
import { afterNewCredentials, bankInfoAnswer, optionsView } from './providers/options.mjs';
import { withRunLock } from './runlock.mjs';
import * as schedule from './schedule.mjs';
import { Automation } from './automation.mjs';
import * as store from './store.mjs';

function paramsObject(params) {
  if (params === null || params === undefined) return {};
  if (typeof params !== 'object' || Array.isArray(params)) {
    throw new RpcError('Ungültige Parameter: ein Objekt wird erwartet.');
  }
  return params;
}

// Why a folder change cannot take the documents along now.
const MOVE_DURING_RUN =
  'Während eines Abrufs werden keine Dokumente verschoben. Bitte nach dem Abruf noch einmal speichern.';

export class Engine {
  // `challenges` replaces the window's questions (a run without the window
  // asks none); `env` is the environment the schedule and keyring work in.
  constructor({
    configDir,
    documentsRoot,
    stepMs,
    emit,
    approvalMs = APPROVAL_LIMIT_MS,
    challenges = undefined,
    env = process.env,
  }) {
    this.configDir = configDir;
    this.env = env;
    this.documentsRoot = documentsRoot;
    this.stepMs = stepMs;
    this.emit = emit;
    this.session = null;
    this.data = null;
    // The run ledger of the unlocked configuration (null while locked), and
    // the run's own handle of it while a run goes on.
    this.ledger = null;
    this.runLedger = null;
    this.running = false;
    // Aborts the run under way ("cancelRun").
    this.runAbort = null;
    this.chain = Promise.resolve();
    // Full paths of the documents filed since the last unlock.
    this.filed = new Set();
    // What the document lists found last (documents/listing.mjs).
    this.listMemo = new Map();

    // Locks read but not yet carried out: requests read after a lock are
    // refused at once, though the lock itself waits for the changes before it.
    this.locksAhead = 0;
    this.challenges = challenges ?? new Challenges(emit, () => this.session === null, { limitMs: approvalMs });
    // The schedule, the keyring and the timer (automation.mjs).
    this.automation = new Automation(this);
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

  openLedger(session, { holdLock = false } = {}) {
    return openLedger(this.configDir, session, {
      onWarning: (message) => this.warn(message),
      saltOnDisk: store.saltOnDisk,
      holdLock,
    });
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

  // Runs `work(save)` under the configuration's save lock; `save(data)`
  // writes `data` and adopts it. Call within the chain.
  async persist(work) {
    const salt = this.session.salt;
    try {
      return await store.withSaveLock(
        this.configDir,
        this.session,
        (save) =>
          work(async (data) => {
            await save(data);
            this.data = data;
          }),
        { onWarning: (message) => this.warn(message) },
      );
    } catch (err) {
      if (err instanceof RpcError) throw err;
      // Changed by another engine, or its save under way: the text says what to do.
      if (err instanceof store.ConfigError) throw new RpcError(err.message);
      throw new RpcError(`Konfiguration konnte nicht gespeichert werden: ${err.message}`);
    } finally {
      // Saved under a new key (an older file moved to today's cost): the
      // ledger follows it.
      // A run's own handle moves to the new key in the same step, so it never
      // reads the re-keyed file with the old one.
      if (this.session !== null && this.session.salt !== salt)
        await this.ledgerStep((l) => l.rekey(this.session, this.runLedger ? [this.runLedger] : []));
    }
  }

  async change(fn, after) {
    return this.serialized(async () => {
      this.requireUnlocked();
      const next = fn(this.data);
      if (next !== this.data) {
        await this.persist((save) => save(next));
        if (after) await this.ledgerStep(after);
      }
      return null;
    });
  }

  // What the document lists and moves work from.
  async documentsContext() {
    let snapshot = {};
    if (this.ledger !== null) {
      try {
        snapshot = await this.ledger.snapshot();
      } catch (err) {
        this.warn(`Abrufprotokoll nicht lesbar: ${err.message}`);
      }
    }
    return {
      root: this.documentsRoot,
      accounts: this.data.accounts,
      snapshot,
      isNew: (full) => this.filed.has(full),
      sourceLabel,
      memo: this.listMemo,
    };
  }

  // A folder change. With `moveDocuments` the account's documents move
  // along (documents/folderchange.mjs); the reply says how many moved.
  async setFolder(p) {
    if (p.moveDocuments !== undefined && typeof p.moveDocuments !== 'boolean') {
      throw new RpcError('Ungültige Parameter: "moveDocuments" muss true oder false sein.');
    }
    if (p.moveDocuments !== true) return this.change((d) => accounts.setAccountOption(d, p.id, p.field, p.value));
    if (this.running) throw new RpcError(MOVE_DURING_RUN);
    return this.serialized(async () => {
      this.requireUnlocked();
      if (this.running) throw new RpcError(MOVE_DURING_RUN);
      return this.withoutRuns(async () => {
        // A move left unfinished before goes first, so its mark is not lost.
        await this.finishMoves();
        const next = accounts.setAccountOption(this.data, p.id, 'folder', p.value);
        const ctx = await this.documentsContext();
        const { moved, from, to, names } = await this.persist((save) =>
          changeFolderMoving(ctx, { data: this.data, next, id: p.id, save }),
        );
        // What was new stays new in its new place.
        for (const name of names) {
          if (this.filed.delete(path.join(from, name))) this.filed.add(path.join(to, name));
        }
        return { moved };
      });
    });
  }

  // Runs `fn` while no run of this configuration files documents, in this
  // engine or another (`quillaro run`, the schedule): it holds the run lock,
  // and a run under way refuses it with MOVE_DURING_RUN.
  async withoutRuns(fn) {
    try {
      return await withRunLock(this.configDir, fn, { onWarning: (message) => this.warn(message) });
    } catch (err) {
      if (err instanceof RpcError && err.message === RUN_BUSY) throw new RpcError(MOVE_DURING_RUN);
      throw err;
    }
  }

  // Moves cut short by a killed engine are finished after unlocking; what
  // goes wrong there is a warning, never a failed unlock.
  async finishMoves() {
    if (!hasPendingMoves(this.data)) return;
    try {
      const ctx = await this.documentsContext();
      await this.persist((save) => finishPendingMoves(ctx, { data: this.data, save, warn: (m) => this.warn(m) }));
    } catch (err) {
      this.warn(`Verschieben von Dokumenten nicht beendet: ${err.message}`);
    }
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
      this.listMemo.clear();
      // Not while another process's run files into the folders; the next
      // unlock finishes them then.
      if (hasPendingMoves(this.data))
        await this.withoutRuns(() => this.finishMoves()).catch((err) =>
          this.warn(`Verschieben von Dokumenten nicht beendet: ${err.message}`),
        );
      this.automation.unlocked();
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
      this.automation.locked();
      store.dropSession(this.session);
      this.ledger?.close();
      this.ledger = null;
      this.session = null;
      this.data = null;
      this.filed.clear();
      this.listMemo.clear();
      return null;
    });
  }

  // Runs `selected` (account records) and resolves the run's summary, as
  // "run-done" carries it. One run at a time in this engine, and through the
  // run lock one per configuration; with `scheduled` the run is noted as the
  // schedule's last one.
  /** @param {object[]} selected @param {{ scheduled?: boolean }} [options] */
  async run(selected, { scheduled = false } = {}) {
    if (this.running) throw new RpcError(RUN_BUSY);
    this.running = true;
    try {
      return await withRunLock(this.configDir, () => this.runLocked(selected, scheduled), {
        onWarning: (message) => this.warn(message),
      });
    } finally {
      this.running = false;
    }
  }

  async runLocked(selected, scheduled) {
    let ledger;
    // The "run-done" payload: the run's counts (outcomes.mjs, Summary).
    /** @type {Record<string, number> | null} */
    let summary = null;
    const abort = new AbortController();
    this.runAbort = abort;
    try {
      // The run has a ledger handle of its own: it may end after a lock. It
      // keeps its lock helper for the run and is written once per account.
      ledger = await this.openLedger(this.session, { holdLock: true });
      this.runLedger = ledger;
      // The fetch code (providers and their libraries) loads at the first run,
      // not at the engine's start.
      const { runAccounts } = await import('./runner.mjs');
      // The run works on a copy, so edits and locking during it are safe.
      await runAccounts(structuredClone(selected), {
        root: this.documentsRoot,
        stepMs: this.stepMs,
        // "run-done" goes out once the run is noted below: whoever hears it
        // then finds the schedule's last run current.
        emit: (event, payload) => {
          if (event === 'run-done') summary = payload;
          else this.emit(event, event === 'account-done' ? this.withRecord(payload) : payload);
        },
        challenges: this.challenges,
        ledger: new RunLedger(ledger, { onWarning: (message) => this.warn(message) }),
        onFiled: (full) => this.filed.add(full),
        signal: abort.signal,
      });
      if (scheduled && summary !== null) {
        await schedule
          .recordScheduledRun(ledger, { at: Date.now(), ...summary })
          .catch((err) => this.warn(`Der automatische Abruf konnte nicht vermerkt werden: ${err.message}`));
      }
      if (summary !== null) this.emit('run-done', summary);
    } finally {
      ledger?.close();
      this.runLedger = null;
      this.runAbort = null;
    }
    return summary;
  }

  // "account-done" with the account's record as "listAccounts" lists it now
  // (edits made during the run included), so the page updates that one
  // account instead of listing all; without it once locked or removed.
  withRecord(payload) {
    const account = this.data?.accounts.find((a) => a.id === payload.id);
    return account === undefined ? payload : { ...payload, account: accounts.publicRecord(account) };
  }

  // The account's documents, newest first by their own date.
  async listDocuments(p) {
    const account = accounts.getAccount(this.data, p.id);
    const limit = checkLimit(p.limit);
    return accountDocuments(await this.documentsContext(), account, limit);
  }

  // Every account's documents that pass the filter, newest first.
  async searchDocuments(p) {
    const filter = checkFilter(p, this.data.accounts);
    const limit = checkLimit(p.limit);
    return searchDocuments(await this.documentsContext(), filter, limit);
  }

  // The documents that pass the filter, as one ZIP file at `path`; a file
  // there is replaced only with `replace`.
  async exportDocuments(p) {
    const filter = checkFilter(p, this.data.accounts);
    const replace = p.replace ?? false;
    const target = await checkTarget(p.path, replace);
    const ctx = await this.documentsContext();
    return writeExport(target, await matchingDocuments(ctx, filter), ctx.accounts, sourceLabel, replace);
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

  // What the account editor shows of the account's own options (see
  // providers/options.mjs); choices a login taught come from the ledger.
  async accountOptions(p) {
    const account = accounts.getAccount(this.data, p.id);
    let entry;
    try {
      entry = this.ledger ? await this.ledger.get(account.id) : undefined;
    } catch {
      entry = undefined;
    }
    return optionsView(account, entry);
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
      case 'bankInfo':
        try {
          return bankInfoAnswer(paramsObject(params));
        } catch (err) {
          throw new RpcError(err.message);
        }
      case 'createConfig':
        return this.createConfig(params);
      case 'unlock':
        return this.unlock(params);
      case 'lock':
        return this.lock();
      case 'cancelRun':
        return this.cancelRun();
      case 'schedule':
      case 'setSchedule':
      case 'setKeyring':
      case 'changePassword':
        if (this.locksAhead > 0) throw new RpcError(LOCKED);
        this.requireUnlocked();
        return this.automation.call(method, paramsObject(params));
      case 'listAccounts':
      case 'lastRuns':
      case 'accountOptions':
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
      case 'openChallenges':
      case 'listDocuments':
      case 'searchDocuments':
      case 'exportDocuments':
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
      case 'accountOptions':
        return this.accountOptions(p);
      case 'accountHistory':
        return this.accountHistory(p);
      case 'documentsSeen':
        return this.documentsSeen(p);
      case 'addAccount':
      case 'setAccountOption':
        if (p.field === 'folder') return this.setFolder(p);
        return this.change((d) => accounts.edits[method](d, p));
      case 'setCredentials':
        // New credentials are what a halted account waits for, and what a
        // login with the old ones taught is forgotten.
        return this.change(
          (d) => accounts.edits.setCredentials(d, p),
          async (l) => {
            await liftHalt(l, p.id);
            await l.update(p.id, afterNewCredentials);
          },
        );
      case 'renameAccount':
        return this.change(
          (d) => schedule.followRename(accounts.edits.renameAccount(d, p), p.oldId, p.newId),
          (l) => l.rename(p.oldId, p.newId),
        );
      case 'checkAccountChange':
        return this.checkAccountChange(p);
      case 'removeAccount':
        return this.change(
          (d) => schedule.followRemoval(accounts.removeAccount(d, p.id), p.id),
          (l) => l.remove(p.id),
        );
      // The page hears the run's end from "run-done"; the call answers null.
      case 'runAccount':
        return this.run([accounts.getAccount(this.data, p.id)]).then(() => null);
      case 'runAll':
        return this.run(this.data.accounts).then(() => null);
      case 'listDocuments':
        return this.listDocuments(p);
      case 'searchDocuments':
        return this.searchDocuments(p);
      case 'exportDocuments':
        return this.exportDocuments(p);
      case 'answerChallenge':
        return this.challenges.answer(p);
      case 'cancelChallenge':
        return this.challenges.cancel(p);
      case 'openChallenges':
        return this.challenges.list();
    }
    throw new RpcError(`Unbekannte Methode: ${method}`);
  }
}
