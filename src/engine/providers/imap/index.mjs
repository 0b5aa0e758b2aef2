// Invoices that arrive by e-mail: reads one folder of an IMAP mailbox,
// read-only, and files the PDF attachments of the messages that match the
// account's rules as {YYYY-MM-DD}_{sender's domain}_{attachment name}.pdf.
// A first run looks twelve months back, later runs at what arrived since;
// what was filed is kept in the run ledger (state.mjs), so nothing is filed
// twice.
import { documentMaxBytes, removeStaleParts, sizeText } from '../common.mjs';
import { eachPdf, MessageTooBig } from './attachments.mjs';
import { imapFailure, openFolder } from './connection.mjs';
import { fileAttachment } from './filing.mjs';
import { dayOf, FILED, fileName } from './names.mjs';
import { matches, settingsFrom } from './settings.mjs';
import { nextState, readState, rulesDigest, window } from './state.mjs';

// The account's login, as far as the runner checks it; port and folder
// have defaults.
export const credentialFields = [
  { key: 'server', label: 'IMAP-Server' },
  { key: 'username', label: 'Benutzername' },
  { key: 'password', label: 'Passwort' },
  { key: 'rules', label: 'Regeln' },
];

export const kinds = ['pdf'];

// Where the mailbox is and which messages count are no secrets: the log may
// name them.
export const plainFields = ['server', 'port', 'mailbox', 'rules'];

const DEFAULT_TIMEOUT_MS = 30_000;
// A whole message may take this long, as long as its bytes keep coming.
const MESSAGE_TOTAL_MS = 30 * 60_000;
// Envelopes are read this many at a time.
const BATCH = 500;

function timeoutMs(env) {
  const n = Number(env?.QUILLARO_IMAP_TIMEOUT_MS);
  return Number.isFinite(n) && n > 0 ? Math.min(n, 300_000) : DEFAULT_TIMEOUT_MS;
}

// A message carries its attachments in base64 (a third more) beside its
// text: the limit for one message is half again the document limit.
const messageMaxBytes = (documentMax) => Math.floor(documentMax * 1.5);

// Outside text in a log line: quoted and short.
const quoted = (text, max = 60) => {
  const s = String(text ?? '')
    .replace(/\s+/g, ' ')
    .trim();
  return `„${s.length > max ? `${s.slice(0, max)}…` : s}“`;
};

const germanDay = (date) => {
  const [y, m, d] = dayOf(date).split('-');
  return `${d}.${m}.${y}`;
};

const plural = (n, one, many) => `${n} ${n === 1 ? one : many}`;

// The messages this run looks at: UIDs from the search, ascending.
async function candidates(session, win) {
  const { client, step } = session;
  const query = win.since !== undefined ? { since: win.since } : { uid: `${win.afterUid + 1}:*` };
  const found = await step(() => client.search(query, { uid: true }));
  const uids = (Array.isArray(found) ? found : []).filter(
    (uid) => (win.afterUid === undefined || uid > win.afterUid) && !win.knownUids.has(uid),
  );
  return uids.sort((a, b) => a - b);
}

// The envelopes of `uids`, in batches, each batch a bounded step.
async function envelopes(session, uids) {
  const { client, step } = session;
  const out = [];
  for (let i = 0; i < uids.length; i += BATCH) {
    const batch = uids.slice(i, i + BATCH);
    const rows = await step(() =>
      client.fetchAll(batch.join(','), { uid: true, envelope: true, size: true, internalDate: true }, { uid: true }),
    );
    out.push(...rows);
  }
  return out.sort((a, b) => a.uid - b.uid);
}

/**
 * Files one message's PDFs; `progress.took(uid, hash, name?)` hears of each
 * attachment filed now or known from before, as it happens. Resolves false
 * when an attachment was left out (logged).
 */
async function fileMessage(session, message, ctx, limits, known, progress) {
  const { client, step } = session;
  const envelope = message.envelope ?? {};
  const sender = envelope.from?.[0]?.address ?? '';
  const valid = (d) => d instanceof Date && !Number.isNaN(d.getTime());
  const date = valid(envelope.date) ? envelope.date : valid(message.internalDate) ? message.internalDate : new Date();
  const about = `Nachricht vom ${germanDay(date)} von ${quoted(sender, 80)}`;
  const tooBig = () => {
    ctx.log('ERROR', `${about} ist größer als ${sizeText(limits.messageMax)} – nicht geladen.`);
    return false;
  };
  if (message.size > limits.messageMax) return tooBig();
  ctx.log('DEBUG', `Lade ${about} (${sizeText(message.size)}) …`);
  let complete = true;
  try {
    await step(
      async (alive, stopping) => {
        const { content } = await client.download(String(message.uid), undefined, {
          uid: true,
          chunkSize: 1024 * 1024,
          maxBytes: limits.messageMax + 1,
        });
        if (!content) {
          ctx.log('WARN', `${about} ist nicht mehr im Postfach.`);
          return;
        }
        // A stopped step ends the download: the library does not always end
        // it when the connection goes.
        const drop = () => content.destroy(stopping.reason);
        if (stopping.aborted) drop();
        else stopping.addEventListener('abort', drop);
        await eachPdf(content, { maxBytes: limits.messageMax, alive }, async ({ filename, content: bytes }) => {
          const outcome = await fileAttachment(bytes, {
            dir: ctx.dir,
            base: fileName(date, sender, filename),
            maxBytes: limits.documentMax,
            known,
            onFiled: (name) => {
              // The message's day is the document's own date.
              ctx.filed(name, { date: dayOf(date) });
              ctx.log('INFO', `Abgelegt: ${name}`);
            },
          });
          if (outcome.hash) progress.took(message.uid, outcome.hash, outcome.name);
          if (outcome.refused === undefined) return;
          const what = `Anhang ${quoted(filename ?? 'ohne Namen', 80)} der ${about}`;
          if (outcome.refused === 'too-big') {
            complete = false;
            ctx.log(
              'ERROR',
              `${what} ist größer als ${sizeText(limits.documentMax)} (QUILLARO_MAX_DOCUMENT_BYTES) – nicht abgelegt.`,
            );
          } else {
            // Mislabelled by its sender: nothing the user can fetch otherwise.
            ctx.log('WARN', `${what} ist kein PDF – nicht abgelegt.`);
          }
        });
      },
      { totalMs: MESSAGE_TOTAL_MS },
    );
  } catch (err) {
    if (err instanceof MessageTooBig) return tooBig();
    throw err;
  }
  return complete;
}

export async function fetchNew(ctx) {
  const { credentials, dir, env, log, ledger, signal } = ctx;
  const settings = settingsFrom(credentials);
  const documentMax = documentMaxBytes(env);
  const limits = { documentMax, messageMax: messageMaxBytes(documentMax) };
  const rules = rulesDigest(settings.rulesText);
  let kept = readState(undefined);
  try {
    kept = readState(await ledger?.get());
  } catch (err) {
    log('WARN', `Abrufprotokoll nicht lesbar (${err.message}) – es wird zwölf Monate zurückgeschaut.`);
  }
  await removeStaleParts(dir, (name) => FILED.test(name));

  log('DEBUG', `Verbinde mit ${settings.host}:${settings.port} …`);
  let session;
  try {
    session = await openFolder(settings, { timeoutMs: timeoutMs(env), signal });
  } catch (err) {
    throw imapFailure(err, settings);
  }
  const { folder } = session;
  log('DEBUG', `Verbunden (${session.tls}); Ordner ${quoted(settings.mailbox)} schreibgeschützt geöffnet.`);
  const win = window(kept, { mailbox: settings.mailbox, uidValidity: folder.uidValidity, rules, now: new Date() });
  const known = new Set(kept.hashes);
  const progress = {
    seenUid: win.afterUid ?? 0,
    uids: new Set(),
    hashes: [],
    filed: 0,
    took(uid, hash, name) {
      this.uids.add(uid);
      this.hashes.push(hash);
      if (name !== undefined) this.filed += 1;
    },
  };
  let complete = true;
  try {
    const uids = await candidates(session, win);
    const messages = new Map(
      (await envelopes(session, uids)).filter((m) => matchesRules(settings, m)).map((m) => [m.uid, m]),
    );
    const scope = win.since !== undefined ? `seit dem ${germanDay(win.since)}` : 'seit dem letzten Abruf';
    log(
      'INFO',
      `Ordner ${quoted(settings.mailbox)}: ${plural(uids.length, 'Nachricht', 'Nachrichten')} ${scope}, ${messages.size} ${messages.size === 1 ? 'passt' : 'passen'} zu den Regeln.`,
    );
    // In UID order, so that everything up to seenUid has been looked at.
    for (const uid of uids) {
      if (signal?.aborted) break;
      const message = messages.get(uid);
      if (message !== undefined)
        complete = (await fileMessage(session, message, ctx, limits, known, progress)) && complete;
      progress.seenUid = Math.max(progress.seenUid, uid);
    }
    if (!signal?.aborted) progress.seenUid = Math.max(progress.seenUid, folder.uidNext - 1);
    if (progress.filed === 0 && !signal?.aborted) log('INFO', 'Keine neuen Dokumente.');
  } catch (err) {
    const filed =
      progress.filed > 0
        ? `${plural(progress.filed, 'Dokument', 'Dokumente')} abgelegt, der Rest folgt beim nächsten Abruf.`
        : '';
    throw imapFailure(err, settings, filed);
  } finally {
    await session.close();
    await remember(ledger, log, kept, {
      mailbox: settings.mailbox,
      uidValidity: folder.uidValidity,
      rules,
      seenUid: progress.seenUid,
      uids: [...progress.uids],
      hashes: progress.hashes,
    });
  }
  return complete;
}

const matchesRules = (settings, message) => {
  const envelope = message.envelope ?? {};
  return matches(settings.rules, envelope.from ?? [], envelope.subject ?? '');
};

// One ledger write at the account's end, failed or not: what was filed stays known.
async function remember(ledger, log, kept, progress) {
  if (!ledger) return;
  const imap = nextState(kept, progress);
  try {
    await ledger.update((entry) => ({ ...(entry ?? {}), imap }));
  } catch (err) {
    log('WARN', `Abrufprotokoll konnte nicht geschrieben werden (${err.message}).`);
  }
}
