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
  const [registry, interactions, camt, camtParser, mt940, mt940Parser, parted, segment] = await Promise.all([
    inner('./segments/registry.js'),
    inner('./interactions/customerInteraction.js'),
    inner('./interactions/statementInteractionCAMT.js'),
    inner('./camtParser.js'),
    inner('./interactions/statementInteractionMT940.js'),
    inner('./mt940parser.js'),
    inner('./partedSegment.js'),
    inner('./segment.js'),
  ]);
  sendThroughTransport(lib.Dialog);
  markUnreadableCamt(camt.StatementInteractionCAMT, camtParser.CamtParser);
  markUnreadableMt940(mt940.StatementInteractionMT940, mt940Parser.Mt940Parser);
  followContinuations(lib.Dialog, interactions, {
    PARTED: parted.PARTED,
    decode: segment.decode,
    getSegmentDefinition: registry.getSegmentDefinition,
  });
  return {
    lib,
    receiptInteraction: receipts(registry, interactions.CustomerOrderInteraction),
    endMessage,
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
// order or a cancel the dialog would stay open at the bank. Marks the dialog
// ended and returns its HKEND message, for the transport to send.
function endMessage(dialog) {
  dialog.hasEnded = true;
  dialog.currentInteractionIndex = dialog.interactions.length - 1;
  return dialog.createCurrentCustomerMessage();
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
