// One login's session with the bank: the library's configuration and client
// built from what was kept (or fresh), the synchronisation that learns the
// bank's parameters, the TAN method and device and the accounts, and one
// dialog that all of the login's orders share.
//
// How the rest of the provider uses it (statements.mjs, months.mjs):
//   await session.synchronize()   logs in (once per run; the bank's approval
//                                 of the login is asked here)
//   session.accounts()            the login's accounts
//   session.filed(name, details)  reports a filed document (ctx.filed), in
//                                 the subfolder `session.subfolder`
//   session.order(segId, start, resume)
//                                 one order: `start()` sends it through the
//                                 client (session.client.getElectronicStatements(…),
//                                 .getAccountStatements(…), or
//                                 .startCustomerOrderInteraction(interaction)),
//                                 `resume(reference, tan?)` continues it after
//                                 an approval (the client's …WithTan(…)); the
//                                 order goes into the login's open dialog, so
//                                 the bank asks at most once per login where it
//                                 allows that. Resolves { response, tanForOrder }.
//   session.runInteraction(interaction)
//                                 the same for an order the client has no
//                                 method for (library.mjs's receiptInteraction)
//   await session.close()         ends the dialog (always, at the end)
import { documentMaxBytes } from '../common.mjs';
import { httpsAddress } from './addresses.mjs';
import { approve } from './approval.mjs';
import { allowedMethods, MEDIUM_REQUIRED, parseChoice } from './choices.mjs';
import { BankRefusal, bankError, tellingAnswer } from './errors.mjs';
import { loginMark, newSalt } from './state.mjs';
import { bankText, plain } from './text.mjs';
import { timeoutMs, Transport } from './transport.mjs';

const PRODUCT_VERSION = '1.0';

// The bank refused the login message itself (`refusal` its BankRefusal).
class LoginRefused extends Error {
  /** @param {BankRefusal} refusal */
  constructor(refusal) {
    super(refusal.message);
    this.refusal = refusal;
  }
}

export class Session {
  // `library`: library.mjs's Library; `ctx`: the provider's context;
  // `bank` { code, label }; `address` { url, base } where the dialog goes
  // (banks.mjs dialogAddress); `state` the kept State and `saved` what it
  // held at the start.
  constructor(library, ctx, { bank, address, state, saved }) {
    const { lib } = library;
    this.library = library;
    this.ctx = ctx;
    this.bank = bank;
    this.address = address;
    this.state = state;
    this.log = ctx.log;
    this.signal = ctx.signal;
    // The subfolder of the account's folder the bank account being filed
    // goes to ('' for the folder itself, see logins.mjs).
    this.subfolder = '';
    this.preference = parseChoice(ctx.options?.tanMethod);
    // An answer carries a document in base64 inside FinTS: a third more than
    // the largest document, and room for the rest of the message.
    const maxBytes = Math.ceil((documentMaxBytes(ctx.env) * 4) / 3) + 1024 * 1024;
    this.transport = new Transport(lib.Message, {
      url: address.url,
      timeout: timeoutMs(ctx.env),
      signal: ctx.signal,
      maxBytes,
      spillDir: ctx.dir,
      agent: ctx.agent,
    });
    const usable = saved.bankingInformation?.bpd && saved.bankCode === bank.code && saved.user === this.userMark(saved);
    if (usable) {
      const { username, password } = ctx.credentials;
      const productId = ctx.env.QUILLARO_FINTS_PRODUCT_ID.trim();
      const config = lib.FinTSConfig.fromBankingInformation(
        productId,
        PRODUCT_VERSION,
        saved.bankingInformation,
        username.trim(),
        password,
      );
      this.useConfig(config);
      this.select(saved.tanMethodId, saved.tanMediaName);
    } else {
      this.useConfig(this.firstTimeConfig('0'));
    }
    this.fresh = !usable;
    // What is kept already, so that an unchanged run writes nothing.
    this.savedInformation = usable ? JSON.stringify(saved.bankingInformation) : undefined;
    this.savedChoice = `${saved.tanMethodId}|${saved.tanMediaName}`;
  }

  // A configuration that knows nothing but the system id.
  firstTimeConfig(systemId) {
    const { username, password } = this.ctx.credentials;
    const productId = this.ctx.env.QUILLARO_FINTS_PRODUCT_ID.trim();
    const config = this.library.lib.FinTSConfig.forFirstTimeUse(
      productId,
      PRODUCT_VERSION,
      this.address.url,
      this.bank.code,
      username.trim(),
      password,
    );
    config.bankingInformation.systemId = systemId;
    return config;
  }

  useConfig(config) {
    config.transport = this.transport;
    this.config = config;
    this.client = this.library.loginClient(config);
  }

  // Selects the kept method and device where the bank still offers them.
  select(methodId, mediumName) {
    if (methodId === undefined) return;
    try {
      this.config.selectTanMethod(methodId);
      if (mediumName !== undefined) this.config.selectTanMedia(mediumName);
    } catch {
      // No longer offered: chosen anew in synchronize().
    }
  }

  // The login name's mark under the kept salt: what was kept belongs to this
  // login only when it matches.
  userMark(saved) {
    if (typeof saved.userSalt !== 'string') return undefined;
    return loginMark(saved.userSalt, this.ctx.credentials.username.trim());
  }

  // Ends `dialog` (HKEND) unless it has ended, was never opened, or nothing
  // may be sent any more (a refused PIN, a lock: each message carries the PIN).
  async endDialog(dialog) {
    if (dialog === undefined || dialog.hasEnded || this.transport.halted) return;
    if (dialog.dialogId === '0' || dialog.dialogId === '') return;
    try {
      await this.transport.sendMessage(this.library.endMessage(dialog), true);
    } catch {
      // The dialog is given up either way.
    }
  }

  // Ends the login's dialog and any other one still open.
  async close() {
    const { login, currentDialog } = this.client;
    await this.endDialog(login);
    if (currentDialog !== login) await this.endDialog(currentDialog);
    this.client.forgetLogin();
  }

  failureFor(response) {
    if (this.transport.halted) return this.transport.haltError();
    return bankError(response, response.answers);
  }

  // Runs one order with its follow-ups (see the head of this file): asks the
  // user when the bank wants an approval or a TAN and polls a decoupled
  // approval. Resolves with { response, tanForOrder } where tanForOrder says
  // the order's own answer came back to a TAN message.
  async order(segId, start, resume) {
    try {
      let response = await start();
      let tanForOrder = false;
      let asked = false;
      while (response.success && response.requiresTan) {
        if (this.transport.halted) throw this.transport.haltError();
        tanForOrder = this.client.currentDialog?.currentInteraction?.segId === segId;
        asked = true;
        response = await approve(this.ctx, this.config.selectedTanMethod, response, resume);
      }
      // A lock the bank announces as a warning beside a successful answer.
      if (this.transport.halted) throw this.transport.haltError();
      if (!response.success) {
        const err = this.failureFor(response);
        if (err instanceof BankRefusal) err.afterApproval = asked;
        throw err;
      }
      return { response, tanForOrder };
    } catch (err) {
      if (this.transport.halted) throw this.transport.haltError();
      if (this.transport.unreachable) await this.forgetAnnounced();
      throw err;
    } finally {
      await this.saveBankingInformation();
    }
  }

  // An order for which the client has no method of its own (a receipt, …):
  // `interaction` a library interaction (library.mjs makes them).
  runInteraction(interaction) {
    return this.order(
      interaction.segId,
      () => this.client.startCustomerOrderInteraction(interaction),
      (ref, tan) => this.client.continueCustomerInteractionWithTan([interaction.segId], ref, tan),
    );
  }

  // Keeps what the bank taught (only when it changed: one ledger write per
  // change, not per order).
  async saveBankingInformation() {
    const info = this.config.bankingInformation;
    if (!info?.bpd) return;
    const snapshot = JSON.stringify(info);
    const announced = httpsAddress(this.client.announcedAddress, { schemeOptional: true });
    const choice = `${this.config.tanMethodId}|${this.config.tanMediaName}`;
    if (snapshot === this.savedInformation && choice === this.savedChoice && announced === undefined) return;
    this.savedInformation = snapshot;
    this.savedChoice = choice;
    const { base } = this.address;
    await this.state.change((s) => {
      if (s.user === undefined || s.user !== this.userMark(s)) {
        s.userSalt = newSalt();
        s.user = this.userMark(s);
      }
      s.bankCode = this.bank.code;
      s.bankingInformation = info;
      if (this.config.tanMethodId !== undefined) s.tanMethodId = this.config.tanMethodId;
      else delete s.tanMethodId;
      if (this.config.tanMediaName !== undefined) s.tanMediaName = this.config.tanMediaName;
      else delete s.tanMediaName;
      // The address the bank announces for this one, for later runs.
      if (announced !== undefined && announced !== base) s.address = { url: announced, base };
      else if (announced === base) delete s.address;
      return s;
    });
    this.client.announcedAddress = undefined;
  }

  // The announced address could not be reached: later runs use the known
  // one again.
  async forgetAnnounced() {
    const { url, base } = this.address;
    if (url === base || base === undefined) return;
    this.log(
      'WARN',
      `Die von der Bank angekündigte Adresse ist nicht erreichbar – der nächste Abruf nutzt wieder ${plain(new URL(base).host, 200)}.`,
    );
    await this.state.change((s) => {
      delete s.address;
      return s;
    });
  }

  // Logs in: the bank's parameters first where nothing usable was kept
  // (a new system id, the methods the login may use), then the TAN method
  // and device, then the login's own dialog with the accounts. A login the
  // bank refuses with what was kept synchronises afresh once (a withdrawn
  // method, a device renamed) and tries again.
  async synchronize() {
    try {
      await this.logIn();
    } catch (err) {
      if (!(err instanceof LoginRefused)) throw err;
      if (this.fresh || this.transport.halted) throw err.refusal;
      this.log(
        'INFO',
        `Die Bank lehnt die Anmeldung mit den gespeicherten Parametern ab (${err.refusal.message}) – neuer Abgleich.`,
      );
      await this.close();
      this.useConfig(this.firstTimeConfig(this.config.bankingInformation.systemId ?? '0'));
      this.fresh = true;
      try {
        await this.logIn();
      } catch (again) {
        throw again instanceof LoginRefused ? again.refusal : again;
      }
    }
  }

  async logIn() {
    if (this.fresh) {
      await this.order(
        'HKIDN',
        () => this.client.synchronize(),
        (ref, tan) => this.client.continueCustomerInteractionWithTan(['HKIDN'], ref, tan),
      );
    }
    await this.chooseTanMethod();
    try {
      await this.order(
        'HKIDN',
        () => this.client.openLogin(),
        (ref, tan) => this.client.continueCustomerInteractionWithTan(['HKIDN'], ref, tan),
      );
    } catch (err) {
      // The bank's refusal of the login message itself; not of an approval
      // (a wrong TAN), which a new synchronisation would not mend.
      if (err instanceof BankRefusal && !err.afterApproval) throw new LoginRefused(err);
      throw err;
    }
    const refused = this.client.sepaRefused;
    if (refused !== undefined) {
      const telling = tellingAnswer(refused, refused.answers);
      const why = telling ? ` (${telling.code}: ${bankText(telling.text, 120)})` : '';
      this.log('DEBUG', `SEPA-Kontenabfrage abgelehnt${why} – es gelten die Konten der Benutzerparameterdaten.`);
      this.client.sepaRefused = undefined;
    }
    await this.saveBankingInformation();
  }

  // The TAN method: the user's choice where the bank allows it, else the
  // one kept, else a decoupled one (it needs no typing), else the first.
  async chooseTanMethod() {
    const methods = allowedMethods(this.config.bankingInformation);
    if (methods.length === 0) return;
    const wanted = this.preference && methods.find((m) => m.id === this.preference.method);
    if (this.preference && !wanted) {
      this.log(
        'WARN',
        'Das im Konto gewählte Freigabeverfahren bietet die Bank nicht mehr an – es gilt die Voreinstellung.',
      );
    }
    const kept = this.config.selectedTanMethod;
    const method = wanted ?? kept ?? methods.find((m) => m.isDecoupled) ?? methods[0];
    if (method !== kept) {
      this.config.selectTanMethod(method.id);
      this.config.tanMediaName = undefined;
      this.log('DEBUG', `TAN-Verfahren: ${plain(method.name, 60)} (${method.id})`);
    }
    await this.chooseMedium(method, wanted ? this.preference.medium : undefined);
  }

  // The device of a method that must name it: the user's choice, else the
  // one kept, else the first active one the bank lists (asked once, HKTAB).
  async chooseMedium(method, wanted) {
    if (method.tanMediaRequirement !== MEDIUM_REQUIRED) return;
    let media = method.activeTanMedia ?? [];
    if (media.length === 0 || (wanted !== undefined && !media.includes(wanted))) {
      media = await this.fetchMedia(method);
    }
    if (media.length === 0) return;
    const current = this.config.tanMediaName;
    const name = media.includes(wanted) ? wanted : media.includes(current) ? current : media[0];
    if (wanted !== undefined && name !== wanted) {
      this.log('WARN', 'Das im Konto gewählte Gerät kennt die Bank nicht mehr – es gilt das erste aktive.');
    }
    this.config.selectTanMedia(name);
    if (name !== current && media.length > 1 && wanted === undefined) {
      this.log(
        'INFO',
        `Freigabe über „${plain(name, 32)}“ – ein anderes Gerät lässt sich im Konto unter „Freigabeverfahren“ wählen.`,
      );
    }
  }

  // The login's active TAN media for `method`, from the bank (kept with
  // the method in the bank parameters). A bank that will not list them gets
  // a login without a name; where it needs one, its refusal says so.
  async fetchMedia(method) {
    if (!this.config.isTransactionSupported('HKTAB')) return [];
    let response;
    try {
      ({ response } = await this.order(
        'HKTAB',
        () => this.client.tanMedia(),
        (ref, tan) => this.client.continueCustomerInteractionWithTan(['HKTAB'], ref, tan),
      ));
    } catch (err) {
      if (!(err instanceof BankRefusal)) throw err;
      this.log('WARN', `Die Bank nennt die Geräte für die Freigabe nicht (${err.message}).`);
      return [];
    }
    const listed = response.tanMedia ?? [];
    const active = listed.filter((m) => m.active).map((m) => m.name);
    method.activeTanMedia = active.length > 0 ? active : listed.map((m) => m.name);
    return method.activeTanMedia;
  }

  accounts() {
    return this.config.bankingInformation.upd?.bankAccounts ?? [];
  }

  // Reports a document just filed into the current subfolder (ctx.filed).
  filed(name, details) {
    this.ctx.filed?.(this.subfolder === '' ? name : `${this.subfolder}/${name}`, details);
  }
}
