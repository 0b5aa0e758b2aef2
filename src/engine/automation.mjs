// What the window's settings change beyond the accounts: the schedule of
// automatic runs, the master password in the desktop's keyring, and the
// master password itself. Where the user has a systemd user manager and the
// keyring holds the password, the schedule is a user timer (systemd.mjs);
// otherwise this engine runs it while it is unlocked.
import { RpcError } from './errors.mjs';
import { passwordRefusal } from './init.mjs';
import * as keyring from './keyring.mjs';
import { withRunLock } from './runlock.mjs';
import * as schedule from './schedule.mjs';
import * as store from './store.mjs';
import * as systemd from './systemd.mjs';

// Longest wait setTimeout() takes; a later run is looked at again then.
const MAX_WAIT_MS = 2 ** 31 - 1;
// A due run that found another run under way is tried again this much later.
const RETRY_MS = 60_000;
// A run due at unlock (a slot missed meanwhile) waits this long, so that the
// window shows its dashboard, and then the run, instead of a run under way.
const AFTER_UNLOCK_MS = 3_000;

export class Automation {
  constructor(engine) {
    this.engine = engine;
    this.timer = null;
    this.userManager = undefined;
  }

  get env() {
    return this.engine.env;
  }

  get configFile() {
    return store.configPath(this.engine.configDir);
  }

  call(method, params) {
    switch (method) {
      case 'schedule':
        return this.status();
      case 'setSchedule':
        return this.setSchedule(params);
      case 'setKeyring':
        return this.setKeyring(params);
      case 'changePassword':
        return this.changePassword(params);
    }
    throw new RpcError(`Unbekannte Methode: ${method}`);
  }

  async hasUserManager() {
    this.userManager ??= await systemd.hasUserManager(this.env);
    return this.userManager;
  }

  // What the settings dialog and the dashboard show.
  async status() {
    const { engine } = this;
    const settings = schedule.scheduleOf(engine.data);
    const last = engine.ledger ? await schedule.lastScheduledRun(engine.ledger).catch(() => null) : null;
    const next = schedule.nextDue(settings, last?.at);
    const keyringEnabled = engine.data.keyring === true;
    const status = await keyring.keyringStatus({ env: this.env });
    const userManager = await this.hasUserManager();
    let runner = 'off';
    if (settings.mode !== 'off') runner = systemd.timerInstalled(this.env, this.engine.configDir) ? 'timer' : 'window';
    return {
      settings: { mode: settings.mode, time: settings.time, weekday: settings.weekday, accounts: settings.accounts },
      keyring: {
        available: status.available,
        ...(status.reason ? { reason: status.reason } : {}),
        enabled: keyringEnabled,
      },
      systemd: userManager,
      runner,
      next: next === null ? null : next.getTime(),
      last,
    };
  }

  async setSchedule(params) {
    const { engine } = this;
    await engine.change((d) => schedule.withSchedule(d, schedule.checkSchedule(params, d)));
    await this.apply();
    return this.status();
  }

  // Stores or removes the master password in the keyring. Storing needs the
  // current password, which the engine does not keep.
  async setKeyring({ enabled, password }) {
    const { engine } = this;
    if (typeof enabled !== 'boolean') throw new RpcError('Ungültige Parameter: "enabled" muss true oder false sein.');
    if (enabled) {
      if (typeof password !== 'string' || password === '') throw new RpcError('Bitte das Master-Passwort angeben.');
      const status = await keyring.keyringStatus({ env: this.env });
      if (!status.available) throw new RpcError(status.reason);
      await this.checkPassword(password);
      try {
        await keyring.storePassword(this.configFile, password, { env: this.env });
      } catch (err) {
        throw new RpcError(err.message);
      }
    } else {
      try {
        await keyring.clearPassword(this.configFile, { env: this.env });
      } catch (err) {
        throw new RpcError(err.message);
      }
    }
    await engine.change((d) => ({ ...d, keyring: enabled }));
    await this.apply();
    return this.status();
  }

  // Whether `password` opens the configuration this engine has unlocked.
  async checkPassword(password, what = 'Falsches Master-Passwort.') {
    let opened;
    try {
      opened = await store.openConfig(this.engine.configDir, password);
    } catch (err) {
      if (err instanceof store.ConfigError && err.code === 'BADPASS') throw new RpcError(what);
      if (err instanceof store.ConfigError) throw new RpcError(err.message);
      throw err;
    }
    const same = opened.session.digest === this.engine.session.digest;
    store.dropSession(opened.session);
    if (!same) throw new RpcError(store.MESSAGES.CHANGED);
  }

  // A new master password: the configuration and the run ledger move to it
  // together (ledger.mjs, moveTo), under the run lock so that no run holds the
  // old key meanwhile. `onStep` hears each step (for the tests).
  /** @param {{ oldPassword?: string, newPassword?: string }} params @param {{ onStep?: (step: string) => void }} [options] */
  async changePassword({ oldPassword, newPassword }, { onStep } = {}) {
    const { engine } = this;
    if (typeof oldPassword !== 'string' || oldPassword === '')
      throw new RpcError('Bitte das bisherige Master-Passwort angeben.');
    if (typeof newPassword !== 'string' || newPassword === '')
      throw new RpcError('Bitte das neue Master-Passwort angeben.');
    const refusal = passwordRefusal(newPassword);
    if (refusal !== '') throw new RpcError(refusal);
    if (newPassword === oldPassword) throw new RpcError('Das neue Master-Passwort ist dasselbe wie das bisherige.');
    if (engine.running) throw new RpcError('Während eines Abrufs lässt sich das Master-Passwort nicht ändern.');
    await withRunLock(engine.configDir, () =>
      engine.serialized(async () => {
        engine.requireUnlocked();
        await this.checkPassword(oldPassword, 'Das bisherige Master-Passwort stimmt nicht.');
        onStep?.('verified');
        const next = await store.newSession(newPassword);
        try {
          await engine.ledger.moveTo(
            next,
            () => store.saveConfigUnder(engine.configDir, engine.session, next, engine.data),
            onStep,
          );
        } catch (err) {
          next.key.fill(0);
          if (err instanceof store.ConfigError) throw new RpcError(err.message);
          throw new RpcError(`Das Master-Passwort konnte nicht geändert werden: ${err.message}`);
        }
        onStep?.('done');
      }),
    );
    // The keyring follows; the change itself has happened.
    if (engine.data.keyring === true) {
      try {
        await keyring.storePassword(this.configFile, newPassword, { env: this.env });
      } catch (err) {
        engine.warn(`Master-Passwort geändert, aber nicht im Schlüsselbund: ${err.message}`);
        throw new RpcError(
          `Das Master-Passwort ist geändert, der Schlüsselbund hält aber noch das alte: ${err.message} Bitte die Option „Schlüsselbund" aus- und wieder einschalten.`,
        );
      }
    }
    return null;
  }

  // Brings the timer and this engine's own clock in line with the settings:
  // a timer only where a user manager runs it and the keyring can unlock for
  // it; else this engine runs the schedule while unlocked.
  async apply() {
    const { engine } = this;
    const settings = schedule.scheduleOf(engine.data);
    const wanted = settings.mode !== 'off' && engine.data.keyring === true && (await this.hasUserManager());
    try {
      if (wanted) await systemd.installTimer(settings, { env: this.env });
      else await systemd.removeTimer({ env: this.env, configDir: this.engine.configDir });
    } catch (err) {
      engine.warn(`Der Zeitplan konnte nicht an systemd übergeben werden: ${err.message}`);
    }
    this.arm();
  }

  unlocked() {
    this.arm(undefined, AFTER_UNLOCK_MS);
  }

  locked() {
    clearTimeout(this.timer);
    this.timer = null;
  }

  // This engine's clock for the schedule, when no timer runs it: the next
  // run in `delay` ms, else when it is due, but not before `atLeast` ms.
  arm(delay = undefined, atLeast = 0) {
    clearTimeout(this.timer);
    this.timer = null;
    const { engine } = this;
    if (engine.session === null) return;
    const settings = schedule.scheduleOf(engine.data);
    if (settings.mode === 'off' || systemd.timerInstalled(this.env, this.engine.configDir)) return;
    const wait = async () => {
      if (delay !== undefined) return delay;
      const last = await schedule.lastScheduledRun(engine.ledger).catch(() => null);
      return Math.max(atLeast, schedule.nextDue(settings, last?.at).getTime() - Date.now());
    };
    wait().then((ms) => {
      if (engine.session === null) return;
      this.timer = setTimeout(() => this.due(ms > MAX_WAIT_MS), Math.min(ms, MAX_WAIT_MS));
      this.timer.unref?.();
    });
  }

  async due(early) {
    const { engine } = this;
    if (early) return this.arm();
    if (engine.session === null) return;
    if (engine.running) return this.arm(RETRY_MS);
    const selected = schedule.scheduledAccounts(engine.data);
    engine.emit('log', { level: 'INFO', message: 'Automatischer Abruf nach Zeitplan.' });
    try {
      await engine.run(selected, { scheduled: true });
    } catch (err) {
      // Another run of this configuration (another window, the terminal).
      engine.warn(`Automatischer Abruf: ${err.message}`);
      return this.arm(RETRY_MS);
    }
    this.arm();
  }
}
