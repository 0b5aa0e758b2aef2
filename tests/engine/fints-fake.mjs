// A local FinTS 3.0 PIN/TAN bank on 127.0.0.1 over HTTPS (throw-away
// certificate from openssl, trusted by the engine through
// NODE_EXTRA_CA_CERTS). It answers the way real banks do: messages in
// base64, answers wrapped in HNVSK/HNVSD, bank parameter data with TAN
// methods, user parameter data after strong authentication, a system id per
// client, approval of a login by app (3955, then 3956 while pending) or by a
// TAN (0030 with a challenge), an approval period during which a known
// system id needs none, statements by HKEKA one per answer with an offset
// (3040), transactions by camt.052 (HKCAZ) or MT940 (HKKAZ) in pages with a
// continuation mark, and receipts (HKQTG).
//
// Faults per user: a wrong PIN (counted; the third locks the access), a
// wrong TAN, an approval never given or refused in the app, the dialog
// aborted (9800), HTTP 500,
// an answer that is not FinTS. Every request is recorded with PIN and TAN
// masked; how often each PIN was sent is counted by value for assertions.
import crypto from 'node:crypto';
import { startLocalHttps } from './local-https.mjs';

// The engine's own copy of the protocol library, for the bank's side of it.
const libBase = new URL('../../src/node_modules/lib-fints/dist/index.js', import.meta.url);
const { Message, StatementFormat } = await import(libBase.href);
const { encode } = await import(new URL('./segment.js', libBase).href);

export const BLZ = { dkb: '12030000', ing: '50010517', 'vw-bank': '27020000' };

// A small PDF whose bytes differ per statement; bytes above 0x7f and the
// FinTS separators inside show that binary data passes unchanged.
export function statementPdf(tag) {
  return Buffer.concat([
    Buffer.from(`%PDF-1.4\n% Kontoauszug ${tag} +:'?@\n`),
    Buffer.from([0xe2, 0xe3, 0xcf, 0xd3, 0x0a, 0x00, 0xff]),
    Buffer.from(`\n${'y'.repeat(3000)}\n%%EOF\n`),
  ]);
}

const d8 = (s) => s.replaceAll('-', '');
const xml = (s) => String(s).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

const balance = (code, currency = 'EUR') =>
  `<Bal><Tp><CdOrPrtry><Cd>${code}</Cd></CdOrPrtry></Tp><Amt Ccy="${xml(currency)}">100.00</Amt><CdtDbtInd>CRDT</CdtDbtInd><Dt><Dt>2024-01-01</Dt></Dt></Bal>`;

function camtDocument(iban, txs, currency = 'EUR') {
  const entries = txs
    .map(
      (t) =>
        `<Ntry><Amt Ccy="${xml(currency)}">${Math.abs(t.amount).toFixed(2)}</Amt><CdtDbtInd>${t.amount < 0 ? 'DBIT' : 'CRDT'}</CdtDbtInd><Sts><Cd>BOOK</Cd></Sts><BookgDt><Dt>${t.date}</Dt></BookgDt><ValDt><Dt>${t.valueDate ?? t.date}</Dt></ValDt><NtryDtls><TxDtls><RltdPties>${t.amount < 0 ? `<Cdtr><Nm>${xml(t.name)}</Nm></Cdtr>` : `<Dbtr><Nm>${xml(t.name)}</Nm></Dbtr>`}</RltdPties><RmtInf><Ustrd>${xml(t.purpose)}</Ustrd></RmtInf></TxDtls></NtryDtls></Ntry>`,
    )
    .join('');
  const text = `<?xml version="1.0" encoding="UTF-8"?><Document xmlns="urn:iso:std:iso:20022:tech:xsd:camt.052.001.08"><BkToCstmrAcctRpt><GrpHdr><MsgId>${crypto.randomUUID().slice(0, 20)}</MsgId><CreDtTm>2024-01-01T00:00:00</CreDtTm></GrpHdr><Rpt><Id>1</Id><Acct><Id><IBAN>${iban}</IBAN></Id></Acct>${balance('PRCD', currency)}${balance('CLBD', currency)}${entries}</Rpt></BkToCstmrAcctRpt></Document>`;
  return Buffer.from(text, 'utf8').toString('latin1');
}

function mt940(account, txs) {
  const lines = [':20:STARTUMS', `:25:${account.blz}/${account.number}`, ':28C:0', ':60F:C240101EUR0,00'];
  for (const t of txs) {
    const yymmdd = d8(t.date).slice(2);
    const amount = Math.abs(t.amount).toFixed(2).replace('.', ',');
    lines.push(`:61:${yymmdd}${yymmdd.slice(2)}${t.amount < 0 ? 'D' : 'C'}${amount}NTRFNONREF`);
    lines.push(`:86:166?00GUTSCHRIFT?20${t.purpose}?32${t.name}`);
  }
  lines.push(':62F:C240101EUR0,00', '-');
  return `\r\n${lines.join('\r\n')}\r\n`;
}

const answer = (code, text, params = []) => ({ code, text, params });

/**
 * Starts the bank. Options:
 *   users     { [login]: { pin, tan: 'decoupled' | 'tan' | 'photo', accounts, fault? } }
 *             accounts [{ number, iban, product? (default Girokonto), type? (FinTS
 *                         account type, default 1), statements?: [{ year, number, date, to?, pdf, id?,
 *                         yearText?, numberText? }],
 *                         transactions?: [{ date, amount, name, purpose }],
 *                         brokenCamt?: true (camt documents cut off mid-way),
 *                         brokenMt940?: true (MT940 cut off in its first transaction),
 *                         currency?: the camt documents' currency (default EUR) }]
 *             fault: 'http500' | 'notfints' | 'abort' | 'never' (approval never given)
 *                    | 'decline' (the approval declined in the app)
 *   profile   'statements' (HKEKA, receipts) | 'camt' | 'mt940'
 *   pageSize  transactions per answer before a continuation (3040)
 *   scaForTransactions  HKCAZ/HKKAZ itself asks for a TAN once per system id,
 *             and the answer to the TAN holds only the first page (3040)
 *   scaOrders  the orders that ask for a TAN so (default HKCAZ and HKKAZ with
 *             scaForTransactions); once approved, the dialog's further pages
 *             need none
 *   scaEachDialog  such an order asks again in every dialog, not once per system id
 *   scaContinuations  every further page of such an order asks again
 *   approvalPeriodMs   how long an approved system id needs no new approval
 *   pinTries  wrong PINs in a row after which a login is locked (default 3)
 *   hooks     a bank family's own ways (see fints-profiles/): { tanMethods
 *             (the methods' table, keyed by a user's `tan`/`methods`),
 *             allowed(user, login) (secFuncs for 3920), transactions (more
 *             [segId, tanRequired] for HIPINS), bpd(segments) (more parameter
 *             segments), handle(context) (answers a message itself, or
 *             returns undefined; context: the message's parts, the user,
 *             the dialog, `reply`, `answer`, the BPD and UPD makers),
 *             challengeText(kind, segId, orderRef), photo (PNG) }
 *   receipts  statements must be acknowledged (HKQTG) or are handed out again;
 *             without, a statement handed out once counts as delivered
 *   statementFormats  the formats HIEKAS offers (default PDF); HKEKA asked for
 *             another is refused (9210)
 *   extraOrders  orders offered besides the profile's (HKCAZ, HKKAZ, HKEKA with
 *             their parameters; any other, e.g. HKEKP, with those of
 *             extraParameters)
 *   extraParameters  further bank parameter segments, as { header, raw(nr) }
 *   slowStatementsMs  each answer to HKEKA comes in eight pieces this far apart
 */
export async function startFintsFake({
  users,
  profile = 'statements',
  pageSize = 1000,
  scaForTransactions = false,
  scaOrders = scaForTransactions ? ['HKCAZ', 'HKKAZ'] : [],
  scaEachDialog = false,
  scaContinuations = false,
  approvalPeriodMs = 3_600_000,
  blz = BLZ.dkb,
  receipts = true,
  hooks = {},
  statementFormats = [StatementFormat.PDF],
  extraOrders = [],
  extraParameters = [],
  slowStatementsMs = 0,
  pinTries = 3,
} = {}) {
  const fake = {
    caFile: '', // set once the server is up
    requests: [], // { dialogId, msgNr, segments: ['HKIDN', 'HKTAN:4:HKIDN', …], pin: '***'|undefined, tan: '***'|undefined }
    answers: [], // codes of every answer, in order
    pending: new Map(), // orderRef → { dialogId, kind, approved, tan, then }
    dialogs: new Map(),
    systemIds: new Map(), // systemId → approved until (ms)
    acked: new Set(), // "iban|year-number"
    delivered: new Set(), // the same, for statements handed out where no receipt is asked
    receiptsIssued: new Map(), // receipt → { iban, id }
    receiptsSent: [], // the statement of every receipt taken, in order
    refuseReceiptOnce: new Set(), // statements whose next receipt is refused (9010)
    onReceipt: undefined, // called with { iban, id } as a receipt is taken
    cutNextStatement: false, // the next answer holding a statement breaks off half-way
    gatherStatements: 0, // with slowStatementsMs: answers to HKEKA wait until this many do
    ordered: [], // "HKEKA DE…" for each statement or transaction order, by the account it asks about
    pinSends: new Map(), // sha256(pin) → count
    tanSends: new Map(),
    challengesIssued: 0,
    issuedTans: [], // every TAN the bank expected, for tests that look for leaks
    answered: new Map(), // orderRef → how the user answered: 'approved' | 'declined' (in the app), 'right' | 'wrong' (TAN)
  };
  let nextId = 1;
  const hash = (s) => crypto.createHash('sha256').update(s).digest('hex');
  const failures = new Map(); // login → wrong PINs in a row
  const locked = new Set();

  fake.timesPinSent = (pin) => fake.pinSends.get(hash(pin)) ?? 0;
  fake.timesTanSent = (tan) => fake.tanSends.get(hash(tan)) ?? 0;
  fake.waitingApprovals = () =>
    [...fake.pending.entries()].filter(([, p]) => p.kind === 'decoupled' && !p.approved).map(([ref]) => ref);
  fake.approve = (ref) => {
    const p = fake.pending.get(ref);
    if (p) p.approved = true;
  };
  // The user declines in the app: the next status request is refused.
  fake.refuse = (ref) => {
    const p = fake.pending.get(ref);
    if (p) p.refused = true;
  };
  fake.endedDialogs = () => [...fake.dialogs.values()].filter((d) => d.ended).length;
  fake.openDialogs = () =>
    [...fake.dialogs.entries()].filter(([, d]) => !d.ended && !d.abortedByBank).map(([id]) => id);

  const tanMethods = hooks.tanMethods ?? {
    decoupled: { secFunc: 946, name: 'SecureGo plus', decoupled: true },
    tan: { secFunc: 942, name: 'mobile TAN' },
    photo: { secFunc: 944, name: 'photoTAN' },
  };

  const mainOrder = profile === 'statements' ? 'HKEKA' : profile === 'camt' ? 'HKCAZ' : 'HKKAZ';
  const offers = (id) => mainOrder === id || extraOrders.includes(id);

  const bpdSegments = () => {
    const transactions = [
      ['HKIDN', true],
      ['HKTAN', false],
      ['HKSYN', false],
      ['HKEND', false],
      ...(profile === 'statements' ? [['HKEKA', true], ...(receipts ? [['HKQTG', false]] : [])] : []),
      ...(profile === 'camt' ? [['HKCAZ', true]] : []),
      ...(profile === 'mt940' ? [['HKKAZ', true]] : []),
      ...(hooks.transactions ?? []),
      ...extraOrders.map((id) => [id, true]),
    ];
    const segs = [
      {
        header: { segId: 'HIBPA', segNr: 0, version: 3 },
        bpdVersion: 7,
        bank: { country: 280, bankId: blz },
        bankName: 'Testbank',
        maxNumTransactions: 1,
        supportedLanguages: [1],
        supportedHbciVersions: [300],
      },
      {
        header: { segId: 'HIKOM', segNr: 0, version: 4 },
        bank: { country: 280, bankId: blz },
        defLang: 1,
        // The bank's own address, without its scheme as many banks write it.
        comParams: { service: 3, address: fake.announced ?? fake.url.replace(/^https:\/\//, '') },
      },
      {
        header: { segId: 'HIPINS', segNr: 0, version: 1 },
        maxTrans: 1,
        minSigs: 1,
        secClass: 0,
        params: {
          minPinLen: 5,
          maxPinLen: 20,
          maxTanLen: 6,
          textUserId: 'Anmeldename',
          transactions: transactions.map(([transId, tanRequired]) => ({ transId, tanRequired })),
        },
      },
      {
        header: { segId: 'HITANS', segNr: 0, version: 7 },
        maxTrans: 1,
        minSigs: 1,
        secClass: 0,
        params: {
          oneStepAllowed: false,
          multipleTansactions: false,
          hashMethod: 0,
          tanMethods: Object.values(tanMethods).map((m) => ({
            secFunc: m.secFunc,
            tanProcess: 2,
            methodId: m.decoupled ? 'Decoupled' : 'TAN',
            zkaMethod: m.decoupled ? 'Decoupled' : 'mobileTAN',
            zkaVersion: '1',
            methodName: m.name,
            tanMaxLen: 6,
            format: 1,
            challengeText: 'TAN',
            maxChallengeLen: 2048,
            multipleTans: false,
            tanDialogOptions: 0,
            cancellation: false,
            smsAccountRequired: 0,
            customerAccountRequired: 0,
            challengeClass: false,
            challengeStructured: false,
            initMode: '00',
            tanMediaRequired: m.mediumRequired ? 2 : 0,
            hdducRequired: false,
            activeTanMedia: 0,
            ...(m.decoupled
              ? {
                  decoupledMaxStatusRequests: 999,
                  decoupledWaitBeforeFirstStatusRequest: 1,
                  decoupledWaitBetweenStatusRequests: 1,
                  decoupledManualConfirmationAllowed: true,
                  decoupledAutoConfirmationAllowed: true,
                }
              : {}),
          })),
        },
      },
    ];
    if (offers('HKEKA')) {
      segs.push({
        header: { segId: 'HIEKAS', segNr: 0, version: 5 },
        maxTrans: 1,
        minSigs: 1,
        secClass: 0,
        params: {
          indexAllowed: true,
          receiptRequired: receipts,
          maxEntryCountAllowed: false,
          supportedFormats: statementFormats,
        },
      });
    }
    if (offers('HKCAZ')) {
      segs.push({
        header: { segId: 'HICAZS', segNr: 0, version: 1 },
        maxTrans: 1,
        minSigs: 1,
        secClass: 0,
        params: {
          maxDays: 450,
          maxEntryCountAllowed: false,
          allAccountsAllowed: false,
          supportedCamtFormats: ['urn:iso:std:iso:20022:tech:xsd:camt.052.001.08'],
        },
      });
    }
    if (offers('HKKAZ')) {
      segs.push({
        header: { segId: 'HIKAZS', segNr: 0, version: 6 },
        maxTrans: 1,
        minSigs: 1,
        secClass: 0,
        params: { maxDays: 450, entryCountAllowed: false, allAccountsAllowed: false },
      });
    }
    segs.push(...extraParameters.map((p) => ({ ...p, header: { ...p.header } })));
    return hooks.bpd ? hooks.bpd(segs) : segs;
  };

  const updSegments = (login) => {
    const order = mainOrder;
    return [
      { header: { segId: 'HIUPA', segNr: 0, version: 4 }, internalUserId: login, updVersion: 3, updUsage: 0 },
      ...users[login].accounts.map((a) => ({
        header: { segId: 'HIUPD', segNr: 0, version: 6 },
        account: { accountNumber: a.number, bank: { country: 280, bankId: blz } },
        iban: a.iban,
        customerId: login,
        accountType: a.type ?? 1,
        currency: 'EUR',
        accountHolder1: 'Erika Mustermann',
        accountProduct: a.product ?? 'Girokonto',
        allowedTransactions: [
          { transId: order, numSignatures: 1 },
          ...(order === 'HKEKA' && receipts ? [{ transId: 'HKQTG', numSignatures: 1 }] : []),
          ...extraOrders.map((transId) => ({ transId, numSignatures: 1 })),
        ],
      })),
    ];
  };

  // One answer message: HNHBK, HNVSK, HNVSD holding the segments, HNHBS.
  const build = (dialogId, msgNr, segments) => {
    let nr = 2;
    const inner = segments
      .map((s) => {
        s.header.segNr = ++nr;
        return s.raw !== undefined ? s.raw(s.header.segNr) : encode(s);
      })
      .join('');
    const now = new Date();
    const hnvsk = encode({
      header: { segId: 'HNVSK', segNr: 998, version: 3 },
      secProfile: { secMethod: 'PIN', secVersion: 2 },
      secFunc: 998,
      secRole: 1,
      secId: { partyType: 2, partyId: '0' },
      dateTime: { type: 1, date: now, time: now },
      encryption: { use: 2, mode: 2, algorithm: 13, keyParamValue: '00000000', keyParamName: 5, initParamName: 1 },
      key: { bank: { country: 280, bankId: blz }, userId: '0', keyType: 'V', keyNr: 0, keyVersion: 0 },
      compressMethod: 0,
    });
    const hnvsd = encode({ header: { segId: 'HNVSD', segNr: 999, version: 1 }, encryptedData: inner });
    const hnhbs = encode({ header: { segId: 'HNHBS', segNr: nr + 1, version: 1 }, msgNr });
    const head = {
      header: { segId: 'HNHBK', segNr: 1, version: 3 },
      messageLength: 0,
      hbciVersion: 300,
      dialogId,
      msgNr,
      refMsg: { dialogId, msgNr },
    };
    const rest = hnvsk + hnvsd + hnhbs;
    head.messageLength = encode(head).length + rest.length;
    return encode(head) + rest;
  };

  const hirmg = (answers) => ({ header: { segId: 'HIRMG', segNr: 0, version: 2 }, answers });
  const hirms = (answers) => ({ header: { segId: 'HIRMS', segNr: 0, version: 2 }, answers });
  const hitan = (process, ref, challenge, photo) => ({
    header: { segId: 'HITAN', segNr: 0, version: 7 },
    tanProcess: process,
    orderReference: ref,
    challenge,
    ...(photo ? { challengeHhdUc: photo } : {}),
  });

  // photoTAN image in the library's container: length of the MIME type as
  // two digit bytes, the type, the image length (2 bytes), the image.
  const PHOTO_PNG =
    hooks.photo ??
    Buffer.from(
      '89504e470d0a1a0a0000000d49484452000000010000000108060000001f15c4890000000d4944415478da63f8cfc0f01f0005000201a5f2d5a70000000049454e44ae426082',
      'hex',
    );
  const photoContainer = () => {
    const mime = Buffer.from('image/png');
    const len = Buffer.from([PHOTO_PNG.length >> 8, PHOTO_PNG.length & 0xff]);
    return Buffer.concat([Buffer.from([0, mime.length]), mime, len, PHOTO_PNG]).toString('latin1');
  };

  // A statement's name at the bank: its year and number, or the `id` a test
  // gives one without them.
  const statementId = (st) => st.id ?? `${st.year}-${st.number}`;
  const receiptOf = (account, st) => {
    const receipt = `Q${account.number}${statementId(st)}`;
    fake.receiptsIssued.set(receipt, { iban: account.iban, id: statementId(st) });
    return receipt;
  };

  const statementOrder = (user, account, seg) => {
    // Statements still to hand out: those not yet acknowledged (all, when the
    // bank asks for no receipts), one per answer from the offset on.
    const handedOut = receipts ? fake.acked : fake.delivered;
    const list = (account.statements ?? []).filter((s) => !handedOut.has(`${account.iban}|${statementId(s)}`));
    if (seg.statementFormat !== undefined && !statementFormats.includes(seg.statementFormat)) {
      return { answers: [answer(9210, 'Format des Kontoauszugs nicht unterstützt.')], segs: [] };
    }
    // The offset names the next statement (an opaque mark to the client).
    const start = seg.offset
      ? Math.max(
          0,
          list.findIndex((s) => statementId(s) === seg.offset),
        )
      : 0;
    const st = list[start];
    const answers = [];
    const segs = [];
    if (st === undefined) {
      answers.push(answer(3010, 'Keine Kontoauszüge vorhanden.'));
    } else {
      const pdf = st.pdf.toString('latin1');
      const hieka = {
        header: { segId: 'HIEKA', segNr: 0, version: 5 },
        format: seg.statementFormat ?? statementFormats[0],
        timeRange: { from: new Date(`${st.from ?? st.date}T00:00:00Z`), to: new Date(`${st.to ?? st.date}T00:00:00Z`) },
        date: new Date(`${st.date}T00:00:00Z`),
        year: st.year,
        number: st.number,
        booked: pdf,
        iban: account.iban,
        bic: 'BYLADEM1001',
        name: 'Erika Mustermann',
        ...(receipts ? { receipt: receiptOf(account, st) } : {}),
      };
      // A year or number the bank writes as text no number reads from
      // (`yearText`, `numberText`) goes in by hand, before the document.
      if (st.yearText !== undefined || st.numberText !== undefined) {
        const text = encode(hieka);
        const at = text.indexOf('@');
        const head = text.slice(0, at).replace(/\+\+\+$/, `+${st.yearText ?? ''}+${st.numberText ?? ''}+`);
        hieka.raw = (nr) => head.replace(/^HIEKA:\d+:/, `HIEKA:${nr}:`) + text.slice(at);
      }
      segs.push(hieka);
      answers.push(answer(20, 'Auftrag ausgeführt.'));
      if (!receipts) fake.delivered.add(`${account.iban}|${statementId(st)}`);
      const next = list[start + 1];
      if (next) answers.push(answer(3040, 'Es liegen weitere Informationen vor.', [statementId(next)]));
    }
    return { answers, segs };
  };

  const transactionsOrder = (user, account, seg, kind) => {
    const from = seg.from ? seg.from.toISOString().slice(0, 10) : '0000-00-00';
    const to = seg.to ? seg.to.toISOString().slice(0, 10) : '9999-99-99';
    const all = (account.transactions ?? [])
      .filter((t) => t.date >= from && t.date <= to)
      .sort((a, b) => (a.date < b.date ? -1 : 1));
    const start = Number(seg.continuationMark ?? 0) || 0;
    const page = all.slice(start, start + pageSize);
    const answers = [answer(20, 'Auftrag ausgeführt.')];
    if (start + pageSize < all.length)
      answers.push(answer(3040, 'Es liegen weitere Informationen vor.', [String(start + pageSize)]));
    if (all.length === 0) answers.push(answer(3010, 'Keine Umsätze im Zeitraum.'));
    const segs = [];
    if (kind === 'HKCAZ') {
      const whole = camtDocument(account.iban, page, account.currency);
      const doc = account.brokenCamt ? whole.slice(0, whole.length / 2) : whole;
      segs.push({
        header: { segId: 'HICAZ', segNr: 0, version: 1 },
        raw: (nr) =>
          `HICAZ:${nr}:1:${seg.header.segNr}+${account.iban}:BYLADEM1001:${account.number}::280:${blz}+urn?:iso?:std?:iso?:20022?:tech?:xsd?:camt.052.001.08+@${doc.length}@${doc}'`,
      });
    } else {
      const whole = mt940({ ...account, blz }, page);
      const text = account.brokenMt940 ? whole.slice(0, whole.indexOf(':61:') + 6) : whole;
      segs.push({
        header: { segId: 'HIKAZ', segNr: 0, version: 7 },
        raw: (nr) => `HIKAZ:${nr}:7:${seg.header.segNr}+@${text.length}@${text}'`,
      });
    }
    return { answers, segs };
  };

  const accountOf = (user, seg) =>
    user.accounts.find((a) => a.number === seg.account?.accountNumber || a.iban === seg.account?.iban);

  const handle = (text, path) => {
    const message = Message.decode(text);
    const find = (id) => message.segments.find((s) => s.header.segId === id || s.originalId === id);
    const hnhbk = find('HNHBK');
    const hnshk = find('HNSHK');
    const hnsha = find('HNSHA');
    const hktan = find('HKTAN');
    const msgNr = hnhbk.msgNr;
    const names = message.segments
      .filter((s) => !/^HN/.test(s.header.segId))
      .map((s) => {
        const id = s.header.segId === 'UNKNOW' || s.originalId ? (s.originalId ?? s.header.segId) : s.header.segId;
        return id === 'HKTAN' ? `HKTAN:${s.tanProcess}${s.segId ? `:${s.segId}` : ''}` : id;
      });
    const pin = hnsha?.customSignature?.pin;
    const tan = hnsha?.customSignature?.tan;
    const login = hnshk?.key?.userId;
    let dialogId = hnhbk.dialogId;
    if (dialogId === '0') dialogId = `D${String(nextId++).padStart(6, '0')}`;
    fake.requests.push({
      dialogId,
      msgNr,
      segments: names,
      login,
      path,
      secFunc: hnshk?.secFunc,
      ...(hktan?.tanMedia ? { tanMedia: hktan.tanMedia } : {}),
      ...(pin ? { pin: '***' } : {}),
      ...(tan ? { tan: '***' } : {}),
    });
    if (pin) fake.pinSends.set(hash(pin), (fake.pinSends.get(hash(pin)) ?? 0) + 1);
    if (tan) fake.tanSends.set(hash(tan), (fake.tanSends.get(hash(tan)) ?? 0) + 1);

    const user = users[login];
    if (user?.fault === 'http500') return { status: 500, body: 'Internal Server Error' };
    if (user?.fault === 'notfints')
      return { status: 200, body: Buffer.from('<html><body>Wartungsarbeiten</body></html>').toString('base64') };

    const reply = (answers, segs, seg = {}) => {
      fake.answers.push(answers.map((a) => a.code));
      return {
        status: 200,
        body: Buffer.from(
          build(dialogId, msgNr, [
            hirmg(
              seg.global ?? [
                answer(
                  answers.some((a) => a.code >= 9000) ? 9050 : answers.some((a) => a.code >= 3000) ? 3060 : 10,
                  answers.some((a) => a.code >= 9000) ? 'Die Nachricht enthält Fehler.' : 'Nachricht entgegengenommen.',
                ),
              ],
            ),
            hirms(answers),
            ...segs,
          ]),
          'latin1',
        ).toString('base64'),
      };
    };

    const dialog = fake.dialogs.get(dialogId) ?? { login, systemId: undefined, approved: false, ended: false };
    fake.dialogs.set(dialogId, dialog);

    if (find('HKEND')) {
      dialog.ended = true;
      return reply([answer(100, 'Dialog beendet.')], []);
    }

    // Anonymous dialog: bank parameters only.
    if (!hnshk) {
      const hkvvb = find('HKVVB');
      dialog.ended = false;
      return reply([answer(20, 'Auftrag ausgeführt.')], hkvvb && hkvvb.bpdVersion < 7 ? bpdSegments() : []);
    }

    if (user === undefined || locked.has(login)) {
      dialog.abortedByBank = true;
      return reply(
        [
          answer(
            locked.has(login) ? 9930 : 9931,
            locked.has(login) ? 'Zugang gesperrt.' : 'Anmeldename oder PIN falsch.',
          ),
        ],
        [],
        { global: [answer(9800, 'Dialog abgebrochen.')] },
      );
    }
    if (pin !== user.pin) {
      const n = (failures.get(login) ?? 0) + 1;
      failures.set(login, n);
      if (n >= pinTries) locked.add(login);
      dialog.abortedByBank = true;
      return reply([answer(9942, 'PIN falsch.', [String(3 - n)])], [], {
        global: [answer(9800, 'Dialog abgebrochen.')],
      });
    }
    failures.set(login, 0);
    if (user.fault === 'abort' && find('HKIDN')) {
      dialog.abortedByBank = true;
      return reply([answer(9800, 'Dialog abgebrochen - bitte später erneut versuchen.')], [], {
        global: [answer(9800, 'Dialog abgebrochen.')],
      });
    }

    const secFunc = hnshk.secFunc;
    const method = Object.values(tanMethods).find((m) => m.secFunc === secFunc);
    // The methods the login may use (3920), by number.
    const allowed = (hooks.allowed?.(user, login) ?? [tanMethods[user.tan].secFunc]).map(String);
    const own = hooks.handle?.({
      fake,
      user,
      login,
      dialog,
      method,
      allowed,
      find,
      hktan,
      reply,
      answer,
      bpdSegments,
      updSegments,
    });
    if (own !== undefined) return own;
    const systemId = hnshk.secId?.partyId && hnshk.secId.partyId !== '0' ? hnshk.secId.partyId : undefined;
    dialog.systemId ??= systemId;

    // A TAN message: answers a pending challenge or asks after an approval.
    if (hktan && (hktan.tanProcess === '2' || hktan.tanProcess === 'S')) {
      const ref = hktan.orderRef;
      const p = fake.pending.get(ref);
      if (p === undefined || p.dialogId !== dialogId) return reply([answer(9210, 'Auftragsreferenz unbekannt.')], []);
      if (hktan.tanProcess === 'S') {
        if (p.refused || user.fault === 'decline') {
          fake.pending.delete(ref);
          fake.answered.set(ref, 'declined');
          dialog.abortedByBank = true;
          return reply([answer(9210, 'Auftrag abgelehnt.')], [], {
            global: [answer(9050, 'Die Nachricht enthält Fehler.')],
          });
        }
        if (!p.approved || user.fault === 'never') {
          return reply([answer(3956, 'Starke Kundenauthentifizierung noch ausstehend.')], [hitan('S', ref)]);
        }
      } else if (tan !== p.tan) {
        fake.pending.delete(ref);
        fake.answered.set(ref, 'wrong');
        dialog.abortedByBank = true;
        return reply([answer(9941, 'TAN ungültig.')], [], { global: [answer(9050, 'Die Nachricht enthält Fehler.')] });
      }
      fake.pending.delete(ref);
      fake.answered.set(ref, hktan.tanProcess === 'S' ? 'approved' : 'right');
      if (dialog.systemId) fake.systemIds.set(dialog.systemId, Date.now() + approvalPeriodMs);
      dialog.approved = true;
      return p.then();
    }

    const scaNeeded = (sid) => !(sid && (fake.systemIds.get(sid) ?? 0) > Date.now());
    const challenge = (segId, then) => {
      const ref = `REF${String(nextId++).padStart(8, '0')}`;
      const kind = method.decoupled ? 'decoupled' : user.tan;
      const expected = String(100000 + crypto.randomInt(900000));
      fake.pending.set(ref, { dialogId, kind, approved: false, tan: expected, then, login });
      fake.challengesIssued += 1;
      fake.lastTan = expected;
      fake.issuedTans.push(expected);
      const text =
        hooks.challengeText?.(kind, segId, ref) ??
        (kind === 'decoupled'
          ? 'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App.'
          : `Bitte geben Sie die TAN ein. <b>Auftrag</b> ${segId}`);
      const answers = [answer(30, 'Auftrag empfangen - Sicherheitsfreigabe erforderlich.')];
      if (kind === 'decoupled') answers.push(answer(3955, 'Sicherheitsfreigabe erfolgt über anderen Kanal.'));
      return reply(answers, [hitan('4', ref, text, kind === 'photo' ? photoContainer() : undefined)]);
    };

    const hkidn = find('HKIDN');
    if (hkidn) {
      const hkvvb = find('HKVVB');
      const segs = [];
      const answers = [answer(20, 'Auftrag ausgeführt.')];
      if (!hkvvb || hkvvb.productId !== fake.productId) {
        dialog.abortedByBank = true;
        return reply([answer(9078, 'Produkt nicht registriert.')], [], {
          global: [answer(9800, 'Dialog abgebrochen.')],
        });
      }
      if (find('HKSYN')) {
        const sid = `SYS${crypto.randomBytes(6).toString('hex')}`;
        dialog.systemId = sid;
        segs.push({ header: { segId: 'HISYN', segNr: 0, version: 4 }, systemId: sid });
      }
      if (hkvvb.bpdVersion < 7) segs.push(...bpdSegments());
      answers.push(answer(3920, 'Zugelassene Zwei-Schritt-Verfahren für den Benutzer.', allowed));
      if (!method) return reply(answers, segs); // one-step: parameters only, no accounts
      const finish = () =>
        reply(
          [answer(20, 'Auftrag ausgeführt.'), answer(3076, 'Starke Kundenauthentifizierung nicht notwendig.')],
          [...segs, ...updSegments(login)],
        );
      if (scaNeeded(dialog.systemId)) {
        const resp = challenge('HKIDN', () => reply([answer(20, 'Auftrag ausgeführt.')], updSegments(login)));
        // Bank parameters travel with the challenge as real banks send them.
        return resp;
      }
      dialog.approved = true;
      return finish();
    }

    if (!dialog.approved) return reply([answer(9010, 'Dialog nicht initialisiert.')], []);
    const order = ['HKEKA', 'HKCAZ', 'HKKAZ', 'HKQTG'].map((id) => [id, find(id)]).find(([, s]) => s);
    if (!order) return reply([answer(9010, 'Auftrag unbekannt.')], []);
    const [orderId, seg] = order;
    if (orderId === 'HKQTG') {
      const raw = /^@\d+@(.*)$/s.exec(seg.rawData ?? '')?.[1];
      const issued = fake.receiptsIssued.get(raw);
      const account = issued && user.accounts.find((a) => a.iban === issued.iban);
      if (!account) return reply([answer(9210, 'Quittung unbekannt.')], []);
      if (fake.refuseReceiptOnce.delete(issued.id)) {
        dialog.abortedByBank = true;
        return reply([answer(9010, 'Quittung konnte nicht verarbeitet werden.')], []);
      }
      fake.onReceipt?.(issued);
      fake.acked.add(`${account.iban}|${issued.id}`);
      fake.receiptsSent.push(issued.id);
      return reply([answer(20, 'Quittung entgegengenommen.')], []);
    }
    const account = accountOf(user, seg);
    if (!account) return reply([answer(9210, 'Konto unbekannt.')], []);
    fake.ordered.push(`${orderId} ${account.iban}`);
    const run = () =>
      orderId === 'HKEKA' ? statementOrder(user, account, seg) : transactionsOrder(user, account, seg, orderId);
    const approvedBefore =
      scaContinuations && seg.continuationMark
        ? false
        : dialog.transactionsApproved || (!scaEachDialog && fake.transactionsApproved?.has(dialog.systemId));
    if (scaOrders.includes(orderId) && !approvedBefore) {
      return challenge(orderId, () => {
        dialog.transactionsApproved = true;
        fake.transactionsApproved ??= new Set();
        fake.transactionsApproved.add(dialog.systemId);
        const { answers, segs } = run();
        return reply(answers, segs);
      });
    }
    const { answers, segs } = run();
    return reply(answers, segs);
  };

  const gathered = []; // answers held back for fake.gatherStatements
  const server = await startLocalHttps('quillaro-fints-fake', (req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => {
      let out;
      try {
        const text = Buffer.from(Buffer.concat(chunks).toString('latin1'), 'base64').toString('latin1');
        out = handle(text, req.url);
      } catch (err) {
        fake.errors ??= [];
        fake.errors.push(String(err?.stack ?? err));
        out = { status: 400, body: '' };
      }
      res.writeHead(out.status, { 'Content-Type': 'text/plain' });
      const statements = fake.requests.at(-1)?.segments.includes('HKEKA');
      if (statements && fake.cutNextStatement && out.body.length > 4096) {
        // Half the answer, then the connection drops.
        fake.cutNextStatement = false;
        res.write(out.body.slice(0, out.body.length / 2), () => res.socket.destroy());
        return;
      }
      if (!slowStatementsMs || !statements) {
        res.end(out.body);
        return;
      }
      // The answer in eight pieces, slowStatementsMs apart. While
      // `fake.gatherStatements` is above one, answers wait until that many
      // do (at most ten seconds), so that two clients' downloads overlap.
      const step = Math.ceil(out.body.length / 8);
      const piece = (at) => {
        if (at >= out.body.length) res.end();
        else res.write(out.body.slice(at, at + step), () => setTimeout(() => piece(at + step), slowStatementsMs));
      };
      if (fake.gatherStatements > 1) {
        gathered.push(() => piece(0));
        const release = () => {
          fake.gatherStatements = 0;
          gathered.splice(0).forEach((go) => go());
        };
        if (gathered.length >= fake.gatherStatements) release();
        else setTimeout(release, 10_000).unref();
        return;
      }
      piece(0);
    });
  });
  const { port } = server;
  fake.caFile = server.caFile;
  fake.connections = server.connections;
  fake.url = `https://127.0.0.1:${port}/fints`;
  fake.productId = 'QUILLAROTEST0000000000000';
  fake.env = {
    NODE_EXTRA_CA_CERTS: fake.caFile,
    QUILLARO_FINTS_URL: fake.url,
    QUILLARO_FINTS_PRODUCT_ID: fake.productId,
  };
  fake.close = server.close;
  return fake;
}
