// The FinTS protocol library (lib-fints), loaded when a bank account first
// runs, and every place where the bank provider patches it or reaches past
// its exports. Nothing else in the provider touches the library's inner
// modules or private methods; each patch below says what it mends.
//
// All of them were checked against lib-fints CHECKED_VERSION (the version
// src/package.json pins). Another installed version is refused with a German
// error before anything is patched: its inner modules may have moved or
// changed, and a patch that misses would fail silently.
import fsp from 'node:fs/promises';
import { ProviderError } from '../common.mjs';

export const CHECKED_VERSION = '1.5.0';

const NOT_INSTALLED =
  'Die FinTS-Anbindung (lib-fints) ist nicht installiert – bitte scripts/install-deps.sh ausführen.';

let loading;

/**
 * @typedef {object} Library
 * @property {any} lib the library's exports (FinTSConfig, FinTSClient, Dialog, Message, …)
 * @property {(receipt: string) => object} receiptInteraction an order acknowledging a statement (HKQTG)
 * @property {(dialog: object) => object} endMessage the dialog's end (HKEND), for a dialog left open
 * @property {(config: object) => object} loginClient a client that keeps one dialog for all of a login's orders
 */

// The library with its patches, loaded and patched once; rejects with a
// ProviderError when it is missing or of another version (and is tried
// again at the next call).
/** @returns {Promise<Library>} */
export function loadLibrary() {
  loading ??= load();
  loading.catch(() => (loading = undefined));
  return loading;
}

async function load() {
  let entry;
  let lib;
  try {
    entry = import.meta.resolve('lib-fints');
    lib = await import('lib-fints');
  } catch {
    throw new ProviderError(NOT_INSTALLED);
  }
  const version = await installedVersion(entry);
  if (version !== CHECKED_VERSION) {
    throw new ProviderError(
      `Die FinTS-Anbindung lib-fints liegt in Version ${version ?? 'unbekannt'} vor, geprüft ist sie nur in Version ${CHECKED_VERSION} – bitte scripts/install-deps.sh ausführen.`,
    );
  }
  // The inner modules, by their file address beside the entry: the same
  // module instances the entry uses.
  const inner = (rel) => import(new URL(rel, entry).href);
  const [registry, interactions, camt, camtParser, mt940, mt940Parser, parted, segment, ending, media, sepa] =
    await Promise.all([
      inner('./segments/registry.js'),
      inner('./interactions/customerInteraction.js'),
      inner('./interactions/statementInteractionCAMT.js'),
      inner('./camtParser.js'),
      inner('./interactions/statementInteractionMT940.js'),
      inner('./mt940parser.js'),
      inner('./partedSegment.js'),
      inner('./segment.js'),
      inner('./interactions/endDialogInteraction.js'),
      inner('./interactions/tanMediaInteraction.js'),
      inner('./interactions/sepaAccountInteraction.js'),
    ]);
  sendThroughTransport(lib.Dialog);
  markUnreadableCamt(camt.StatementInteractionCAMT, camtParser.CamtParser);
  markUnreadableMt940(mt940.StatementInteractionMT940, mt940Parser.Mt940Parser);
  followContinuations(lib.Dialog, interactions, {
    PARTED: parted.PARTED,
    decode: segment.decode,
    getSegmentDefinition: registry.getSegmentDefinition,
  });
  const { EndDialogInteraction } = ending;
  return {
    lib,
    receiptInteraction: receipts(registry, interactions.CustomerOrderInteraction),
    endMessage: (dialog) => endMessage(dialog, EndDialogInteraction),
    loginClient: loginClients(lib, {
      EndDialogInteraction,
      TanMediaInteraction: media.TanMediaInteraction,
      SepaAccountInteraction: sepa.SepaAccountInteraction,
    }),
  };
}

// The package's own version, from the package.json beside its entry (the
// package exports no path to it).
async function installedVersion(entry) {
  try {
    const manifest = JSON.parse(await fsp.readFile(new URL('../package.json', entry), 'utf8'));
    return typeof manifest.version === 'string' ? manifest.version : undefined;
  } catch {
    return undefined;
  }
}

// Patch 1 (Dialog's private getHttpClient): the library sends each message
// by a bare fetch, without time limits, size bounds or a way to cancel.
// Every dialog sends through the transport its configuration carries
// (`config.transport`, transport.mjs) instead.
function sendThroughTransport(Dialog) {
  const original = Dialog.prototype.getHttpClient;
  Dialog.prototype.getHttpClient = function getHttpClient() {
    return this.config.transport ?? original.call(this);
  };
}

// Patch 2 (StatementInteractionCAMT's handleResponse): a camt answer that
// cannot be parsed passes as an empty list of statements, with a warning on
// the process's standard error (which the host shows as engine output). The
// same parsing, by the library's own parser, marks the answer
// `unreadable` instead and writes nothing.
function markUnreadableCamt(StatementInteractionCAMT, CamtParser) {
  StatementInteractionCAMT.prototype.handleResponse = function handleResponse(response, clientResponse) {
    const documents = response.findAllSegments('HICAZ').flatMap((segment) => segment.bookedTransactions ?? []);
    clientResponse.statements = [];
    try {
      clientResponse.statements = documents.flatMap((text) => new CamtParser(camtXml(text)).parse());
    } catch {
      clientResponse.unreadable = true;
    }
  };
}

// Patch 2b (StatementInteractionMT940's handleResponse): the same for an
// MT940 answer the library's parser cannot read.
function markUnreadableMt940(StatementInteractionMT940, Mt940Parser) {
  StatementInteractionMT940.prototype.handleResponse = function handleResponse(response, clientResponse) {
    // The pages of one answer continue one MT940 text.
    const text = response
      .findAllSegments('HIKAZ')
      .map((segment) => segment.bookedTransactions ?? '')
      .join('');
    clientResponse.statements = [];
    if (text === '') return;
    try {
      clientResponse.statements = new Mt940Parser(text).parse();
    } catch {
      clientResponse.unreadable = true;
    }
  };
}

// A camt document arrives as latin1 text; one that declares UTF-8 is
// decoded again as such (as the library does).
function camtXml(text) {
  return /<\?xml[^>]*encoding="UTF-8"[^>]*\?>/i.test(text) ? Buffer.from(text, 'latin1').toString('utf8') : text;
}

// Patch 3 (the segment registry's HKEND definition, and the inner
// CustomerOrderInteraction): the library knows no receipt order (HKQTG),
// and its encoder refuses a segment it has no definition for. A receipt
// travels in the place of an HKEND segment whose encoder writes it by hand;
// the order is a CustomerOrderInteraction so that the dialog treats it as
// one (order message, TAN where the bank asks for one).
function receipts(registry, CustomerOrderInteraction) {
  const hkend = registry.getSegmentDefinition('HKEND');
  const encodeHkend = hkend.encode.bind(hkend);
  hkend.encode = (data) =>
    data.receipt !== undefined
      ? `HKQTG:${data.header.segNr}:1+@${data.receipt.length}@${data.receipt}'`
      : encodeHkend(data);

  class ReceiptInteraction extends CustomerOrderInteraction {
    constructor(receipt) {
      super('HKQTG', 'HIQTG');
      this.receipt = receipt;
    }
    createSegments() {
      return [{ header: { segId: 'HKEND', segNr: 0, version: 1 }, receipt: this.receipt }];
    }
    handleResponse() {}
  }
  return (receipt) => new ReceiptInteraction(receipt);
}

// Reach 4 (Dialog's private createCurrentCustomerMessage): the library sends
// a dialog's end only after every order of it went through; after a refused
// order or a cancel the dialog would stay open at the bank, and a login's
// dialog (reach 5) has no end queued at all. Marks the dialog ended and
// returns its HKEND message, for the transport to send.
function endMessage(dialog, EndDialogInteraction) {
  if (!(dialog.interactions.at(-1) instanceof EndDialogInteraction)) {
    const end = new EndDialogInteraction();
    end.dialog = dialog;
    dialog.interactions.push(end);
  }
  dialog.hasEnded = true;
  dialog.currentInteractionIndex = dialog.interactions.length - 1;
  return dialog.createCurrentCustomerMessage();
}

// Answer codes with which the bank says the dialog is over.
const DIALOG_OVER = new Set([100, 9000, 9800]);

// Reach 5 (Dialog's private message building and answer handling, the
// client's order entry points startCustomerOrderInteraction and
// continueCustomerInteractionWithTan, and the interactions InitDialogInteraction
// queues by itself). The library opens a dialog for every order and ends it
// after that order, so a bank that asks for an approval at each login asks
// once per order. A login client keeps one dialog open for all of a login's
// orders and sends them one after another in it (its own loop, the library's
// steps), until endDialog(). Besides:
// - a dialog the bank ended (9800, 9000, 100) is not used again: the next
//   order opens a new one;
// - the lookup of the SEPA accounts (HKSPA) that the library queues after a
//   login is optional: refused, the accounts of the user parameter data
//   stand and it is not asked again for them (the library asked it in every
//   dialog, and its refusal failed the order queued behind it);
// - the library's own query of the TAN media after each login of a method
//   that names its medium is dropped: tanMedia() asks once, in a dialog of
//   its own whose HKTAN refers to HKTAB (not to HKIDN), which needs no
//   medium and no approval, so the medium is known before a login names it;
// - every answer carries `answers` { message, segments }: the message's own
//   codes (HIRMG) apart from the segments' (HIRMS);
// - the address the bank announces (HIKOM) is noted only for HTTPS and the
//   bank's own code (the library takes any first entry).
function loginClients(lib, { EndDialogInteraction, TanMediaInteraction, SepaAccountInteraction }) {
  // The user's TAN media with their status (the library keeps only names).
  class MediaInteraction extends TanMediaInteraction {
    handleResponse(response, clientResponse) {
      const hitab = response.findSegment('HITAB');
      clientResponse.tanMedia = (hitab?.mediaList ?? [])
        .filter((m) => typeof m.name === 'string' && m.name !== '')
        .map((m) => ({ name: m.name, active: Number(m.status) === 1 || Number(m.status) === 3 }));
    }
  }

  class LoginClient extends lib.FinTSClient {
    constructor(config) {
      super(config);
      this.login = undefined; // the login's dialog while it can take orders
      this.sepaRefused = undefined; // the refused lookup's answer, for the log
      this.announcedAddress = undefined; // the bank's own address, where an answer announced it
    }

    // A new dialog of `kind` ('sync', 'media' or 'login') with `orders`
    // queued after its login; sync and media dialogs end by themselves.
    newDialog(kind, orders = []) {
      const dialog = new lib.Dialog(this.config, kind === 'sync');
      dialog.kind = kind;
      if (kind === 'login')
        dialog.interactions = dialog.interactions.filter((i) => !(i instanceof EndDialogInteraction));
      for (const order of orders) {
        order.dialog = dialog;
        dialog.interactions.splice(kind === 'login' ? dialog.interactions.length : -1, 0, order);
      }
      this.currentDialog = dialog;
      if (kind === 'login') this.login = dialog;
      return dialog;
    }

    // Whether the login's dialog can take another order.
    get loginOpen() {
      return this.login !== undefined && !this.login.hasEnded;
    }

    async synchronize() {
      this.newDialog('sync');
      return this.drive();
    }

    // The user's TAN media: { success, tanMedia: [{ name, active }], … }.
    async tanMedia() {
      this.newDialog('media', [new MediaInteraction()]);
      return this.drive();
    }

    // Opens the login's dialog without an order (the login itself).
    async openLogin() {
      this.newDialog('login');
      return this.drive();
    }

    // Any order: into the login's open dialog, or a new one.
    async startCustomerOrderInteraction(interaction) {
      if (!this.loginOpen) return this.drive(this.newDialog('login', [interaction]));
      const dialog = this.login;
      this.currentDialog = dialog;
      interaction.dialog = dialog;
      dialog.interactions.push(interaction);
      dialog.currentInteractionIndex = dialog.interactions.length - 1;
      return this.drive(dialog);
    }

    // Resumes the dialog where the bank asked for a TAN or an approval.
    async continueCustomerInteractionWithTan(_segIds, reference, tan) {
      const dialog = this.currentDialog;
      if (dialog === undefined || dialog.hasEnded) throw new Error('no dialog to continue');
      return this.drive(dialog, dialog.createCurrentTanMessage(reference, tan));
    }

    // The next message of the dialog's current interaction.
    message(dialog) {
      const message = dialog.createCurrentCustomerMessage();
      if (dialog.kind === 'media' && dialog.currentInteractionIndex === 0) {
        const hktan = message.segments.find((seg) => seg.header.segId === 'HKTAN');
        if (hktan) {
          hktan.segId = 'HKTAB';
          hktan.tanMedia = undefined;
        }
      }
      return message;
    }

    // Sends the dialog's interactions from the current one on, `first` (a
    // TAN message) first, until all went through, one needs a TAN or an
    // approval, or one failed; resolves with that answer, or the last order's.
    async drive(dialog = this.currentDialog, first = undefined) {
      const target = dialog.interactions.findLast((i) => !(i instanceof EndDialogInteraction));
      let message = first ?? this.message(dialog);
      for (;;) {
        const interaction = dialog.currentInteraction;
        const answer = await dialog.httpClient.sendMessage(message);
        await dialog.handlePartedMessages(message, answer, interaction);
        const response = interaction.handleClientResponse(answer);
        const codes = (id) => answer.findAllSegments(id).flatMap((seg) => seg.answers ?? []);
        response.answers = { message: codes('HIRMG'), segments: codes('HIRMS') };
        dialog.checkEnded(response);
        if (response.answers.message.some((a) => DIALOG_OVER.has(Number(a.code)))) dialog.hasEnded = true;
        dialog.dialogId = response.dialogId;
        dialog.responses.set(interaction.segId, response);
        this.noteAnnouncedAddress(answer);
        if (dialog.currentInteractionIndex === 0) this.dropQueued(dialog);
        if (!response.success && interaction instanceof SepaAccountInteraction) {
          this.sepaLookupRefused(response);
          // The bank ended the dialog with it: the rest goes into a new one.
          if (dialog.hasEnded) {
            const rest = dialog.interactions.slice(dialog.currentInteractionIndex + 1);
            return this.drive(this.newDialog('login', rest));
          }
        } else if (!response.success || response.requiresTan) {
          return response;
        }
        dialog.currentInteractionIndex += 1;
        dialog.isInitialized = true;
        if (dialog.hasEnded || dialog.currentInteractionIndex >= dialog.interactions.length) {
          return dialog.responses.get(target.segId) ?? response;
        }
        message = this.message(dialog);
      }
    }

    // What InitDialogInteraction queued after the login: the TAN media
    // query always goes, the SEPA lookup stays only in a login's dialog.
    dropQueued(dialog) {
      dialog.interactions = dialog.interactions.filter(
        (i) =>
          i.constructor !== TanMediaInteraction && !(i instanceof SepaAccountInteraction && dialog.kind !== 'login'),
      );
    }

    // The HTTPS address (communication service 3) the bank announces for
    // its own bank code in its parameters (HIKOM), as `announcedAddress`.
    noteAnnouncedAddress(answer) {
      const hikom = answer.findSegment('HIKOM');
      const params = hikom?.comParams;
      if (Number(params?.service) !== 3 || typeof params.address !== 'string') return;
      if (String(hikom.bank?.bankId ?? '') !== String(this.config.bankId)) return;
      this.announcedAddress = params.address;
    }

    // The accounts of the user parameter data stand as they are; the lookup
    // is not asked again for them (new user parameter data ask anew).
    sepaLookupRefused(response) {
      this.sepaRefused = response;
      for (const account of this.config.bankingInformation.upd?.bankAccounts ?? []) {
        account.isSepaAccount ??= typeof account.iban === 'string' && account.iban !== '';
      }
    }

    // The login's dialog is given up (its end is sent by the caller).
    forgetLogin() {
      this.login = undefined;
    }
  }
  return (config) => new LoginClient(config);
}

// Most continuations followed for one order; far more pages than a year of
// transactions fills.
const MAX_CONTINUATIONS = 1000;
const APPROVAL_CODES = [30, 3955, 3956, 3957];

// Patch 5 (Dialog's handlePartedMessages, CustomerInteraction's
// handleClientResponse): the library follows a continuation (3040) only when
// the answer came to the order's own message. An answer that came to a TAN
// message (the bank asked approval for the order itself) kept its first page
// only, and a bank that repeats its mark was asked for ever. Now an order that
// can be continued (HKKAZ, HKCAZ, …) is sent again with each mark in the same
// dialog, whichever message the first page answered, and the pages are joined
// in the answer as the library joins them (its interactions read every
// response segment). An answer whose continuation could not be followed to
// the end (no mark, a mark repeated, too many pages, a refusal, a new
// approval asked for) comes back marked `incomplete`.
function followContinuations(Dialog, { CustomerInteraction, CustomerOrderInteraction }, parts) {
  const { PARTED, decode, getSegmentDefinition } = parts;
  const continuable = (segId) =>
    getSegmentDefinition(segId)?.elements.some((element) => element.name === 'continuationMark') ?? false;
  // Pages held back undecoded by the message decoder, decoded in place.
  const unpart = (message) => {
    message.segments = message.segments.map((s) => (s.header.segId === PARTED.Id ? decode(s.rawData) : s));
  };

  Dialog.prototype.handlePartedMessages = async function handlePartedMessages(_message, answer, interaction) {
    unpart(answer);
    if (!(interaction instanceof CustomerOrderInteraction) || !continuable(interaction.segId)) return;
    const seen = new Set();
    let latest = answer;
    for (;;) {
      const more = latest.getBankAnswers().find((a) => a.code === 3040);
      if (more === undefined) return;
      const mark = more.params?.[0];
      if (!mark || seen.has(mark) || seen.size >= MAX_CONTINUATIONS) {
        answer.incomplete = true;
        return;
      }
      seen.add(mark);
      const request = this.createCurrentCustomerMessage();
      const order = request.segments.find((s) => s.header.segId === interaction.segId);
      order.continuationMark = mark;
      latest = await this.httpClient.sendMessage(request);
      unpart(latest);
      if (latest.getHighestReturnCode() >= 9000 || APPROVAL_CODES.some((code) => latest.hasReturnCode(code))) {
        answer.incomplete = true;
        return;
      }
      const pages = latest.findAllSegments(interaction.responseSegId);
      const last = answer.segments.findLastIndex((s) => s.header.segId === interaction.responseSegId);
      answer.segments.splice(last < 0 ? answer.segments.length - 1 : last + 1, 0, ...pages);
    }
  };

  const handleClientResponse = CustomerInteraction.prototype.handleClientResponse;
  CustomerInteraction.prototype.handleClientResponse = function withCompleteness(message) {
    const response = handleClientResponse.call(this, message);
    if (message.incomplete) response.incomplete = true;
    return response;
  };
}
