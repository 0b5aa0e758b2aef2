// A bank's answer read as it arrives: however the body is cut into pieces,
// the message the protocol library decodes is the bank's, with each
// statement's document in a file of its own instead; anything that is not a
// whole FinTS message is refused and leaves no file behind.
import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { AnswerError, AnswerReader } from '../../src/engine/providers/fints/answer.mjs';
import { Spill } from '../../src/engine/providers/fints/spill.mjs';
import { statementPdf } from './fints-fake.mjs';

const { Message } = await import(new URL('../../src/node_modules/lib-fints/dist/index.js', import.meta.url).href);

function folder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-answer-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

const binary = (text) => `@${Buffer.byteLength(text, 'latin1')}@${text}`;

// An answer as banks write it: the envelope (with a binary key of its own),
// texts with escaped separators, a statement with its receipt, MT940.
function answerWith(pdf, mt940) {
  const inner = [
    "HIRMG:2:2+3060::Bitte beachten Sie die Hinweise ?'?+?:?@?? ganz.'",
    `HIEKA:3:5:3+3+20240101:20240131+20240131+2024+1+${binary(pdf)}++++DE02120300001234567890+BYLADEM1001+Erika Mustermann+++${binary('Q2024001')}'`,
    `HIKAZ:4:7:3+${binary(mt940)}'`,
  ].join('');
  return (
    "HNHBK:1:3+000000000000+300+D1+1+D1:1'" +
    "HNVSK:998:3+PIN:2+998+1+2::0+1:20240101:120000+2:2:13:@8@00000000:5:1+280:12030000:0:V:0:0+0'" +
    `HNVSD:999:1+${binary(inner)}'HNHBS:5:1+1'`
  );
}

// Feeds `base64` to a reader in pieces of random length (with line breaks).
async function read(reader, base64) {
  const text = base64.replace(/(.{76})/g, '$1\r\n');
  for (let i = 0; i < text.length;) {
    const n = 1 + crypto.randomInt(700);
    await reader.write(Buffer.from(text.slice(i, i + n), 'latin1'));
    i += n;
  }
  return reader.end();
}

test('however the answer is cut, the library decodes it whole and the statement lands in its own file byte for byte', async (t) => {
  const dir = folder(t);
  const pdf = Buffer.concat([statementPdf('2024-1'), Buffer.from("'+:?@@12@'", 'latin1')]).toString('latin1');
  const mt940 = ":20:STARTUMS\r\n:86:166?00GUTSCHRIFT?20Miete @3@ ?'\r\n-";
  for (let round = 0; round < 20; round += 1) {
    const reader = new AnswerReader(() => Spill.open(dir), 'test');
    const { text, spills } = await read(reader, Buffer.from(answerWith(pdf, mt940), 'latin1').toString('base64'));
    const message = Message.decode(text);
    assert.equal(message.findSegment('HIRMG').answers[0].code, 3060);
    const hieka = message.findSegment('HIEKA');
    assert.equal(hieka.number, 1);
    assert.equal(hieka.receipt, 'Q2024001', 'the receipt, the second binary value, passes as it is');
    assert.equal(message.findSegment('HIKAZ').bookedTransactions, mt940);
    assert.equal(spills.size, 1);
    const spill = spills.get(hieka.booked);
    assert.ok(spill, 'the document is named by its token');
    assert.equal(spill.size, pdf.length);
    assert.equal(spill.digest, crypto.createHash('sha256').update(pdf, 'latin1').digest('hex'));
    await spill.fileAs(`auszug-${round}.pdf`);
    assert.equal(fs.readFileSync(path.join(dir, `auszug-${round}.pdf`), 'latin1'), pdf);
  }
  assert.equal(fs.readdirSync(dir).filter((n) => n.startsWith('.')).length, 0);
});

test('an answer that is no whole FinTS message is refused and its documents are given up', async (t) => {
  const dir = folder(t);
  const whole = Buffer.from(answerWith(statementPdf('x').toString('latin1'), '-'), 'latin1');
  const cases = [
    ['not base64', '<html><body>Wartung</body></html>', 'not-fints'],
    ['base64 of something else', Buffer.from('<html>Wartung</html>').toString('base64'), 'not-fints'],
    ['cut off within the statement', whole.subarray(0, 900).toString('base64'), 'cut'],
    ['cut off within the envelope', whole.subarray(0, whole.length - 20).toString('base64'), 'cut'],
  ];
  for (const [what, body, kind] of cases) {
    const reader = new AnswerReader(() => Spill.open(dir), 'test');
    await assert.rejects(
      (async () => {
        try {
          await read(reader, body);
        } catch (err) {
          await reader.abort();
          throw err;
        }
      })(),
      (err) => err instanceof AnswerError && err.kind === kind,
      what,
    );
    assert.deepEqual(fs.readdirSync(dir), [], what);
  }
});

test('a statement is held in memory up to 1 MiB and goes to its file as it arrives beyond; either way, wrapped in base64 once more or not, it is filed byte for byte', async (t) => {
  const large = Buffer.concat([statementPdf('gross'), Buffer.alloc(1_500_000, 'y'), Buffer.from('\n%%EOF\n')]);
  const cases = [
    ['small', statementPdf('klein'), false, 0],
    ['small, wrapped', statementPdf('klein'), true, 0],
    ['large', large, false, 1],
    ['large, wrapped', large, true, 1],
  ];
  for (const [what, pdf, wrapped, filesWhileOpen] of cases) {
    const dir = folder(t);
    const content = wrapped ? Buffer.from(pdf.toString('base64')) : pdf;
    let spill = await Spill.open(dir);
    for (let i = 0; i < content.length; i += 65_536) await spill.write(content.subarray(i, i + 65_536));
    spill.end();
    assert.equal(fs.readdirSync(dir).length, filesWhileOpen, what);
    assert.equal(spill.isWrappedPdf, wrapped, what);
    if (wrapped) spill = await spill.unwrapped(dir);
    assert.ok(spill.isPdf, what);
    await spill.fileAs('auszug.pdf');
    await spill.discard();
    assert.deepEqual(fs.readdirSync(dir), ['auszug.pdf'], what);
    assert.ok(fs.readFileSync(path.join(dir, 'auszug.pdf')).equals(pdf), what);
  }
});

test('documents held in memory stay below 8 MiB in all: an answer of many goes to files beyond that, and what is given up frees its share', async (t) => {
  const dir = folder(t);
  const pdf = Buffer.concat([statementPdf('viele'), Buffer.alloc(1_000_000, 'y')]);
  const spills = [];
  for (let i = 0; i < 12; i++) {
    const spill = await Spill.open(dir);
    await spill.write(pdf);
    spill.end();
    spills.push(spill);
  }
  // Eight of a little over 1,000,000 bytes fit in 8 MiB; the others have files.
  assert.equal(fs.readdirSync(dir).length, 4);
  await Promise.all(spills.map((s) => s.discard()));
  assert.deepEqual(fs.readdirSync(dir), []);
  const next = await Spill.open(dir);
  await next.write(pdf);
  assert.deepEqual(fs.readdirSync(dir), [], 'held in memory again once the others were given up');
  await next.fileAs('auszug.pdf');
  assert.ok(fs.readFileSync(path.join(dir, 'auszug.pdf')).equals(pdf));
});
