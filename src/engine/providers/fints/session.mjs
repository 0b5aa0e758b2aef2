// One login's session with the bank: the library's configuration and client
// built from what was kept (or fresh), the synchronisation that learns the
// bank's parameters, the TAN method and the accounts, and `order()`, which
// runs one order through to its answer: approvals asked, the dialog ended,
// what the bank taught kept.
import { documentMaxBytes } from '../common.mjs';
import { approve } from './approval.mjs';
import { AccessLocked, bankError, PinRefused } from './errors.mjs';
import { loginMark, newSalt } from './state.mjs';
import { plain } from './text.mjs';
import { timeoutMs, Transport } from './transport.mjs';

export class Session {
  // `library`: library.mjs's Library; `ctx`: the provider's context;
  // `bank` { code, label }, `url` its address, `state` the kept State and
  // `saved` what it held at the start.
  constructor(library, ctx, { bank, url, state, saved }) {
    const { lib } = library;
    this.library = library;
    this.ctx = ctx;
    this.bank = bank;
    this.state = state;
    this.log = ctx.log;
    this.signal = ctx.signal;
    // An answer carries a document in base64 inside FinTS: a third more than
    // the largest document, and room for the rest of the message.
    const maxBytes = Math.ceil((documentMaxBytes(ctx.env) * 4) / 3) + 1024 * 1024;
    this.transport = new Transport(lib.Message, {
      url,
      timeout: timeoutMs(ctx.env),
      signal: ctx.signal,
      maxBytes,
      spillDir: ctx.dir,
      agent: ctx.agent,
    });
    const { username, password } = ctx.credentials;
    const productId = ctx.env.QUILLARO_FINTS_PRODUCT_ID.trim();
    const usable = saved.bankingInformation?.bpd && saved.bankCode === bank.code && saved.user === this.userMark(saved);
    const config = usable
      ? lib.FinTSConfig.fromBankingInformation(productId, '1.0', saved.bankingInformation, username.trim(), password)
      : lib.FinTSConfig.forFirstTimeUse(productId, '1.0', url, bank.code, username.trim(), password);
    if (usable && saved.tanMethodId !== undefined) {
      try {
        config.selectTanMethod(saved.tanMethodId);
      } catch {
        // The bank no longer offers it: chosen anew below.
      }
    }
    config.transport = this.transport;
    this.config = config;
    this.client = new lib.FinTSClient(config);
    this.fresh = !usable;
  }

  // The login name's mark under the kept salt: what was kept belongs to this
  // login only when it matches.
  userMark(saved) {
    if (typeof saved.userSalt !== 'string') return undefined;
    return loginMark(saved.userSalt, this.ctx.credentials.username.trim());
  }

  // Ends the open dialog (HKEND) unless the bank has ended it already or the
  // PIN was refused (each message carries the PIN).
  async endDialog() {
    const dialog = this.client.currentDialog;
    if (dialog === undefined || dialog.hasEnded || this.transport.halted) return;
    if (dialog.dialogId === '0' || dialog.dialogId === '') return;
    if (this.transport.lastGlobalCodes.some((c) => c >= 9000 || c === 100)) return;
    try {
      await this.transport.sendMessage(this.library.endMessage(dialog), true);
    } catch {
      // The dialog is given up either way.
    }
  }

  failureFor(response) {
    if (this.transport.pinRefused) return new PinRefused();
    if (this.transport.locked) return new AccessLocked();
    return bankError(response);
  }

  // Runs one order with its follow-ups: asks the user when the bank wants an
  // approval or a TAN, polls a decoupled approval, and always ends the
  // dialog. Resolves with { response, tanForOrder } where tanForOrder says the
  // order's own answer came back to a TAN message.
  async order(segId, start, resume) {
    try {
      let response = await start();
      let tanForOrder = false;
      while (response.success && response.requiresTan) {
        tanForOrder = this.client.currentDialog?.currentInteraction?.segId === segId;
        response = await approve(this.ctx, this.config.selectedTanMethod, response, resume);
      }
      if (!response.success) throw this.failureFor(response);
      return { response, tanForOrder };
    } catch (err) {
      if (this.transport.pinRefused) throw new PinRefused();
      throw err;
    } finally {
      await this.endDialog();
      await this.saveBankingInformation();
    }
  }

  async saveBankingInformation() {
    const info = this.config.bankingInformation;
    if (!info?.bpd) return;
    await this.state.change((s) => {
      if (s.user === undefined || s.user !== this.userMark(s)) {
        s.userSalt = newSalt();
        s.user = this.userMark(s);
      }
      s.bankCode = this.bank.code;
      s.bankingInformation = info;
      if (this.config.tanMethodId !== undefined) s.tanMethodId = this.config.tanMethodId;
      return s;
    });
  }

  // A decoupled method is preferred: it needs no typing.
  chooseTanMethod() {
    const methods = this.config.availableTanMethods;
    if (methods.length === 0) return;
    if (this.config.selectedTanMethod !== undefined) return;
    const chosen = methods.find((m) => m.isDecoupled) ?? methods[0];
    this.config.selectTanMethod(chosen.id);
    this.log('DEBUG', `TAN-Verfahren: ${plain(chosen.name, 60)} (${chosen.id})`);
  }

  // Synchronises when nothing usable was kept: a new system id and the bank
  // parameters first, then with the TAN method the accounts.
  async synchronize() {
    if (!this.fresh && this.config.bankingInformation.upd?.bankAccounts?.length > 0 && this.config.selectedTanMethod)
      return;
    const run = () =>
      this.order(
        'HKIDN',
        () => this.client.synchronize(),
        (ref, tan) => this.client.synchronizeWithTan(ref, tan),
      );
    await run();
    this.chooseTanMethod();
    if (!this.config.bankingInformation.upd?.bankAccounts?.length) await run();
    await this.saveBankingInformation();
  }

  accounts() {
    return this.config.bankingInformation.upd?.bankAccounts ?? [];
  }
}
