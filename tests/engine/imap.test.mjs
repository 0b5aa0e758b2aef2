// E-mail accounts read a real mail server: Dovecot on 127.0.0.1, started by
// these tests with a Maildir of invoices and other mail. Matching messages'
// PDFs are filed byte-exact once, the mailbox stays as it was, and every
// fault ends only its own account with one German ERROR.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { after, before, test } from 'node:test';
import { EngineClient, PASSWORD as MASTER, initConfig, startUnlocked, tempDirs } from './engine-client.mjs';
import { dovecotInstalled, PASSWORD, startDovecot, USER } from './dovecot.mjs';
import { bigMessage, message, pdf } from './mail-fixture.mjs';

const DAY = 86_400_000;
const daysAgo = (n) => new Date(Date.now() - n * DAY);
const dayOf = (date) =>
  `${date.getFullYear()}-${String(date.getMonth() + 1).padStart(2, '0')}-${String(date.getDate()).padStart(2, '0')}`;
const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

/** @type {Awaited<ReturnType<typeof startDovecot>>} */
let server;

before(async () => {
  assert.ok(dovecotInstalled(), 'Dovecot is missing: scripts/install-deps.sh --test installs dovecot-imapd');
  server = await startDovecot();
});
after(() => server?.stop());

const RULES = ['rechnung@telekom.de', 'stadtwerke', 'Betreff: Stromrechnung', '# eine Notiz', ''].join('\n');

function credentials(overrides = {}) {
  return {
    server: '127.0.0.1',
    port: String(server.imapPort),
    username: USER,
    password: PASSWORD,
    mailbox: 'INBOX',
    rules: RULES,
    ...overrides,
  };
}

async function addImap(c, id, overrides) {
  await c.call('addAccount', {
    account: { id, label: id, source: 'imap', folder: `Post/${id}`, credentials: credentials(overrides) },
  });
}

// The engine, trusting the test server's certificate.
const engineFor = (t, dirs, env = {}) =>
  startUnlocked(t, dirs, { env: { NODE_EXTRA_CA_CERTS: server.caFile, ...env } });

// Runs and resolves with this run's log lines and filed names.
async function run(c, method, params) {
  const mark = c.lines.length;
  await c.call(method, params);
  const lines = c.lines.slice(mark);
  return {
    logs: lines.filter((m) => m.event === 'log').map((m) => `${m.payload.level} ${m.payload.message}`),
    filed: lines.filter((m) => m.event === 'document-filed').map((m) => m.payload.name),
  };
}

// A folder of its own on the server with one message, arrived when it was sent.
function folderWith(box, { from = 'rechnung@telekom.de', subject, date, parts }) {
  server.createMailbox(box);
  server.deliver(message({ from, subject, date, parts }), { box, arrived: date });
}

const errorsOf = (logs, id) => logs.filter((l) => l.startsWith(`ERROR [${id}] `));

function assertNoPassword(c) {
  const output = `${c.raw.join('\n')}\n${c.stderr}`;
  assert.equal(output.includes(PASSWORD), false, 'the mailbox password reached the output');
}

test('a mailbox is read once: matching PDFs filed byte-exact, nothing twice, new mail later, the mailbox unchanged', async (t) => {
  const when = daysAgo(3);
  const day = dayOf(when);
  const docs = {
    telekom: pdf('Telekom Januar'),
    sameName: pdf('Telekom Nachtrag'),
    strom: pdf('Stadtwerke Abrechnung'),
    stromZwei: pdf('Stadtwerke Abschlag'),
    inline: pdf('inline'),
    umlaut: pdf('Übersicht'),
    words: pdf('Zählerstand'),
    evil: pdf('Pfad'),
    newsletter: pdf('Werbung'),
    old: pdf('alt'),
  };
  const at = (n) => ({ arrived: daysAgo(n) });
  const mails = [
    [
      {
        from: 'Telekom <rechnung@telekom.de>',
        subject: 'Ihre Rechnung',
        parts: [{ text: 'Hallo' }, { name: 'Rechnung.pdf', content: docs.telekom }],
      },
      { flags: 'S', ...at(3) },
    ],
    // Another PDF of the same name from the same sender on the same day.
    [
      { from: 'rechnung@telekom.de', subject: 'Nachtrag', parts: [{ name: 'Rechnung.pdf', content: docs.sameName }] },
      { flags: 'SF', ...at(3) },
    ],
    // Several PDFs, and a part that is no PDF.
    [
      {
        from: 'Stadtwerke <abrechnung@stadtwerke-nord.de>',
        subject: 'Jahresabrechnung',
        parts: [
          { name: 'Abrechnung.pdf', content: docs.strom },
          { name: 'Abschlag.PDF', type: 'application/octet-stream', content: docs.stromZwei },
          {
            name: 'Tarif.docx',
            type: 'application/vnd.openxmlformats-officedocument.wordprocessingml.document',
            content: Buffer.from('PK\u0003\u0004 kein PDF'),
          },
        ],
      },
      at(3),
    ],
    // A PDF shown inline, and a ".pdf" that is none.
    [
      {
        from: 'rechnung@telekom.de',
        subject: 'Kurzinfo',
        parts: [
          { text: 'Siehe unten' },
          { name: 'Info.pdf', content: docs.inline, inline: true },
          { name: 'Falsch.pdf', content: Buffer.from('<html>kein PDF</html>') },
        ],
      },
      { fresh: true, ...at(3) },
    ],
    // A subject and names in encoded words and RFC 2231.
    [
      {
        from: 'info@energie.example',
        subject: 'Ihre Stromrechnung für März',
        parts: [
          { name: 'Übersicht März.pdf', content: docs.umlaut, encoding: 'words' },
          { name: 'Zählerstand Straße.pdf', content: docs.words, encoding: 'rfc2231' },
        ],
      },
      at(3),
    ],
    // A name that tries to leave the folder, with control characters.
    [
      {
        from: 'rechnung@telekom.de',
        subject: 'Rechnung',
        parts: [{ name: '../../etc/\u0007pass\twd.pdf', content: docs.evil, encoding: 'rfc2231' }],
      },
      { fresh: true, ...at(3) },
    ],
    // Matches no rule.
    [
      {
        from: 'newsletter@shop.example',
        subject: 'Angebote',
        parts: [{ name: 'Prospekt.pdf', content: docs.newsletter }],
      },
      at(3),
    ],
    // Older than a first run looks back.
    [
      { from: 'rechnung@telekom.de', subject: 'Alte Rechnung', parts: [{ name: 'Alt.pdf', content: docs.old }] },
      at(400),
    ],
  ];
  for (const [mail, where] of mails)
    server.deliver(message({ ...mail, date: mail.subject === 'Alte Rechnung' ? daysAgo(400) : when }), where);
  const before = server.snapshot();
  assert.equal(before.length, mails.length);

  const dirs = tempDirs(t);
  const c = await engineFor(t, dirs);
  await addImap(c, 'post');
  const dir = path.join(dirs.docsDir, 'Post', 'post');

  const first = await run(c, 'runAccount', { id: 'post' });
  const expected = {
    [`${day}_telekom.de_Rechnung.pdf`]: docs.telekom,
    [`${day}_telekom.de_Rechnung (2).pdf`]: docs.sameName,
    [`${day}_stadtwerke-nord.de_Abrechnung.pdf`]: docs.strom,
    [`${day}_stadtwerke-nord.de_Abschlag.pdf`]: docs.stromZwei,
    [`${day}_telekom.de_Info.pdf`]: docs.inline,
    [`${day}_energie.example_Übersicht März.pdf`]: docs.umlaut,
    [`${day}_energie.example_Zählerstand Straße.pdf`]: docs.words,
    [`${day}_telekom.de_etc__pass_wd.pdf`]: docs.evil,
  };
  assert.deepEqual(listing(dir), Object.keys(expected).sort());
  for (const [name, bytes] of Object.entries(expected))
    assert.deepEqual(fs.readFileSync(path.join(dir, name)), bytes, name);
  assert.deepEqual(first.filed.sort(), Object.keys(expected).sort());
  assert.deepEqual(errorsOf(first.logs, 'post'), []);
  assert.ok(
    first.logs.includes(
      `WARN [post] Anhang „Falsch.pdf“ der Nachricht vom ${day.split('-').reverse().join('.')} von „rechnung@telekom.de“ ist kein PDF – nicht abgelegt.`,
    ),
    first.logs.join('\n'),
  );
  assert.ok(
    first.logs.some((l) =>
      /^INFO \[post\] Ordner „INBOX“: 7 Nachrichten seit dem .*, 6 passen zu den Regeln\.$/.test(l),
    ),
    first.logs.join('\n'),
  );
  // Read-only: not one flag set or taken, no message moved (not even from
  // new/ to cur/, as opening the folder for writing would) or removed.
  assert.deepEqual(server.snapshot(), before);

  const second = await run(c, 'runAccount', { id: 'post' });
  assert.deepEqual(second.filed, []);
  assert.ok(second.logs.includes('INFO [post] Keine neuen Dokumente.'));

  const later = pdf('Telekom Februar');
  server.deliver(
    message({
      from: 'rechnung@telekom.de',
      subject: 'Ihre Rechnung Februar',
      date: daysAgo(1),
      parts: [{ name: 'Rechnung.pdf', content: later }],
    }),
    { fresh: true },
  );
  const beforeThird = server.snapshot();
  const third = await run(c, 'runAccount', { id: 'post' });
  assert.deepEqual(server.snapshot(), beforeThird);
  const laterName = `${dayOf(daysAgo(1))}_telekom.de_Rechnung${dayOf(daysAgo(1)) === day ? ' (3)' : ''}.pdf`;
  assert.deepEqual(third.filed, [laterName]);
  assert.deepEqual(fs.readFileSync(path.join(dir, laterName)), later);

  // The user sorts one document away; then the server renumbers the folder:
  // every message looks new by its UID, and is known by its attachments'
  // content, also the one no longer in the folder.
  const info = `${day}_telekom.de_Info.pdf`;
  fs.renameSync(path.join(dir, info), path.join(dirs.base, info));
  server.renumber();
  const fourth = await run(c, 'runAccount', { id: 'post' });
  assert.deepEqual(fourth.filed, []);
  assert.ok(
    fourth.logs.some((l) => /Ordner „INBOX“: 8 Nachrichten seit dem /.test(l)),
    fourth.logs.join('\n'),
  );
  assert.equal(listing(dir).length, Object.keys(expected).length);
  assert.equal(server.snapshot().length, mails.length + 1);

  // The run ledger lost (or from another machine): what is in the folder is
  // known by its content and not filed a second time; only what nothing
  // remembers comes back.
  fs.rmSync(path.join(dirs.configDir, 'ledger.enc'));
  const fifth = await run(c, 'runAccount', { id: 'post' });
  assert.deepEqual(fifth.filed, [info]);
  assert.equal(listing(dir).length, Object.keys(expected).length + 1);
  assertNoPassword(c);
});

test('a rule added later looks back again: an older message it matches is filed by the next run', async (t) => {
  const when = daysAgo(20);
  folderWith('Regeln', {
    from: 'abrechnung@wasser.example',
    subject: 'Wasser',
    date: when,
    parts: [{ name: 'Wasser.pdf', content: pdf('Wasser') }],
  });
  const dirs = tempDirs(t);
  const c = await engineFor(t, dirs);
  await addImap(c, 'regeln', { mailbox: 'Regeln' });
  assert.deepEqual((await run(c, 'runAccount', { id: 'regeln' })).filed, []);
  await c.call('setCredentials', {
    id: 'regeln',
    credentials: credentials({ mailbox: 'Regeln', rules: `${RULES}\nwasser.example` }),
  });
  assert.deepEqual((await run(c, 'runAccount', { id: 'regeln' })).filed, [`${dayOf(when)}_wasser.example_Wasser.pdf`]);
});

test('an attachment over the document limit is refused while the rest of its message is filed, nothing of it left behind', async (t) => {
  const when = daysAgo(2);
  folderWith('Gross', { subject: 'Klein', date: when, parts: [{ name: 'Klein.pdf', content: pdf('klein') }] });
  const big = bigMessage({
    from: 'rechnung@telekom.de',
    subject: 'Großer Anhang',
    date: when,
    name: 'Riesig.pdf',
    bytes: 100 * 1024 * 1024 + 1,
  });
  server.deliver(big, { box: 'Gross', arrived: when });
  const dirs = tempDirs(t);
  const c = await engineFor(t, dirs);
  await addImap(c, 'gross', { mailbox: 'Gross' });
  const { logs, filed } = await run(c, 'runAccount', { id: 'gross' });
  assert.deepEqual(filed, [`${dayOf(when)}_telekom.de_Klein.pdf`]);
  assert.deepEqual(errorsOf(logs, 'gross'), [
    `ERROR [gross] Anhang „Riesig.pdf“ der Nachricht vom ${dayOf(when).split('-').reverse().join('.')} von „rechnung@telekom.de“ ist größer als 100 MiB (QUILLARO_MAX_DOCUMENT_BYTES) – nicht abgelegt.`,
  ]);
  assert.deepEqual(listing(path.join(dirs.docsDir, 'Post', 'gross')), [`${dayOf(when)}_telekom.de_Klein.pdf`]);
});

test('a wrong password, a server without TLS and an untrusted certificate each end their account with one German ERROR; the next account runs', async (t) => {
  const plain = await startDovecot({ ssl: 'no' });
  t.after(() => plain.stop());
  folderWith('Gut', { subject: 'Rechnung', date: daysAgo(1), parts: [{ name: 'Gut.pdf', content: pdf('gut') }] });

  const cases = [
    [
      'falsch',
      { password: 'falsch' },
      'Anmeldung am Postfach abgelehnt – bitte Benutzername und Passwort prüfen (verlangt der Anbieter ein App-Passwort, dieses eintragen).',
    ],
    [
      'klartext',
      { port: String(plain.imapPort) },
      `Der Server 127.0.0.1:${plain.imapPort} bietet keine Verschlüsselung an (kein STARTTLS) – ohne TLS meldet sich das Programm nicht an, damit das Passwort nie lesbar übertragen wird.`,
    ],
    ['zu', { port: '9' }, 'IMAP-Server nicht erreichbar: Verbindung zu 127.0.0.1 abgelehnt (ECONNREFUSED)'],
    ['ordner', { mailbox: 'Gibt es nicht' }, 'Den Ordner „Gibt es nicht“ gibt es in diesem Postfach nicht.'],
    ['regel', { rules: 'Betreff:' }, 'Regel in Zeile 1 sagt weder Absender noch Betreff.'],
  ];
  const dirs = tempDirs(t);
  const c = await engineFor(t, dirs);
  for (const [id, overrides] of cases) await addImap(c, id, { mailbox: 'Gut', ...overrides });
  await addImap(c, 'gut', { mailbox: 'Gut' });
  const { logs, filed } = await run(c, 'runAll', {});
  for (const [id, , text] of cases) assert.deepEqual(errorsOf(logs, id), [`ERROR [${id}] ${text}`], logs.join('\n'));
  assert.deepEqual(filed, [`${dayOf(daysAgo(1))}_telekom.de_Gut.pdf`]);
  assert.ok(
    logs.includes(`INFO Abruf beendet: 1 erfolgreich, 0 simuliert, ${cases.length} mit Fehler, 0 übersprungen.`),
  );
  // The password never went to the server that offers no TLS.
  assert.equal(fs.readFileSync(path.join(plain.dir, 'dovecot.log'), 'utf8').includes('Login:'), false);
  assertNoPassword(c);

  // Without the test's certificate among the trusted ones.
  const other = tempDirs(t);
  initConfig(other);
  const strict = await EngineClient.start(other, {});
  t.after(() => strict.child.kill());
  await strict.call('unlock', { password: MASTER });
  await addImap(strict, 'fremd', { mailbox: 'Gut', port: String(server.imapsPort) });
  const untrusted = await run(strict, 'runAccount', { id: 'fremd' });
  assert.deepEqual(errorsOf(untrusted.logs, 'fremd'), [
    'ERROR [fremd] Zertifikat von 127.0.0.1 nicht vertrauenswürdig (DEPTH_ZERO_SELF_SIGNED_CERT)',
  ]);
});

// A mailbox of its own server whose one message carries a PDF big enough to
// be caught mid-download; resolves once the download has begun.
async function midDownload(t, env) {
  const own = await startDovecot();
  t.after(() => own.stop());
  const when = daysAgo(1);
  own.deliver(
    bigMessage({
      from: 'rechnung@telekom.de',
      subject: 'Groß',
      date: when,
      name: 'Gross.pdf',
      bytes: 60 * 1024 * 1024,
    }),
  );
  const dirs = tempDirs(t);
  initConfig(dirs);
  const c = await EngineClient.start(dirs, { NODE_EXTRA_CA_CERTS: own.caFile, ...env });
  t.after(() => c.child.kill());
  await c.call('unlock', { password: MASTER });
  await c.call('addAccount', {
    account: {
      id: 'mitten',
      label: 'mitten',
      source: 'imap',
      folder: 'mitten',
      credentials: credentials({ port: String(own.imapsPort) }),
    },
  });
  // The next account: a simulated one, which runs whatever happened before.
  await c.call('addAccount', {
    account: {
      id: 'danach',
      label: 'danach',
      source: 'n26',
      folder: 'danach',
      credentials: { username: 'u', password: 'p' },
    },
  });
  const dir = path.join(dirs.docsDir, 'mitten');
  const mark = c.lines.length;
  const reply = c.request('runAll', {});
  // The attachment's part is there and growing.
  for (let i = 0; !listing(dir).some((n) => n.endsWith('.part') && fs.statSync(path.join(dir, n)).size > 0); i += 1) {
    assert.ok(i < 2000, 'the download never began');
    await sleep(5);
  }
  // The run's end, and its log lines.
  const finished = async () => {
    await reply;
    return c.lines
      .slice(mark)
      .filter((m) => m.event === 'log')
      .map((m) => `${m.payload.level} ${m.payload.message}`);
  };
  return { own, c, dir, finished };
}

test('the server gone mid-download: one ERROR, no half-written file, the next account runs', async (t) => {
  const { own, dir, finished } = await midDownload(t);
  await own.kill();
  const logs = await finished();
  assert.deepEqual(errorsOf(logs, 'mitten'), [
    `ERROR [mitten] Verbindung zum Server 127.0.0.1:${own.imapsPort} abgebrochen.`,
  ]);
  assert.deepEqual(listing(dir), []);
  assert.ok(logs.includes('INFO [danach] Fertig.'), logs.join('\n'));
});

test('a server that stops answering mid-download hits the time limit: one ERROR, no half-written file', async (t) => {
  const { own, dir, finished } = await midDownload(t, { QUILLARO_IMAP_TIMEOUT_MS: '1500' });
  own.pause();
  const logs = await finished();
  own.resume();
  assert.deepEqual(errorsOf(logs, 'mitten'), [
    `ERROR [mitten] Zeitüberschreitung: der Server 127.0.0.1:${own.imapsPort} antwortet seit 2 s nicht.`,
  ]);
  assert.deepEqual(listing(dir), []);
  assert.ok(logs.includes('INFO [danach] Fertig.'), logs.join('\n'));
});

test('cancelling mid-download leaves nothing half-written', async (t) => {
  const { own, c, dir, finished } = await midDownload(t);
  // Frozen, so the download is surely still under way when the cancel comes.
  own.pause();
  await c.call('cancelRun');
  const logs = await finished();
  own.resume();
  assert.ok(logs.includes('INFO [mitten] Abgebrochen.'), logs.join('\n'));
  assert.deepEqual(errorsOf(logs, 'mitten'), []);
  assert.deepEqual(listing(dir), []);
});
