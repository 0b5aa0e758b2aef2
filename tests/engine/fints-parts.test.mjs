// The bank provider's parts that need no bank: where a dialog goes, which of
// the bank's answers an error names, the bank's texts and photoTAN images,
// and the user's choice of TAN method and device.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { httpsAddress, knownAddress } from '../../src/engine/providers/fints/addresses.mjs';
import { pngSize } from '../../src/engine/providers/fints/approval.mjs';
import { bankAddress, dialogAddress } from '../../src/engine/providers/fints/banks.mjs';
import { parseChoice, tanChoices } from '../../src/engine/providers/fints/choices.mjs';
import { bankError, tellingAnswer } from '../../src/engine/providers/fints/errors.mjs';
import { bankText, plain } from '../../src/engine/providers/fints/text.mjs';

test("the project's own addresses go before the institute data's; other banks keep theirs", () => {
  assert.equal(knownAddress('12030000'), 'https://fints.dkb.de/fints');
  assert.equal(knownAddress('50010517'), 'https://fints.ing.de/fints/');
  assert.equal(knownAddress('10050000'), 'https://banking-be3.s-fints-pt-be.de/fints30');
  assert.equal(knownAddress('27020000'), undefined);
  assert.equal(bankAddress('12030000', {}), 'https://fints.dkb.de/fints');
  assert.equal(
    bankAddress('12030000', { QUILLARO_FINTS_URL: 'https://127.0.0.1:8443/fints' }),
    'https://127.0.0.1:8443/fints',
  );
});

test('an address is https with a host and without credentials; an announcement may leave out the scheme', () => {
  const cases = [
    ['https://fints.example.de/fints', {}, 'https://fints.example.de/fints'],
    ['  https://fints.example.de/fints  ', {}, 'https://fints.example.de/fints'],
    ['http://fints.example.de/fints', {}, undefined],
    ['https://user:pw@fints.example.de/', {}, undefined],
    ['fints.example.de/fints', {}, undefined],
    ['fints.example.de/fints', { schemeOptional: true }, 'https://fints.example.de/fints'],
    ['ftp://fints.example.de/', { schemeOptional: true }, undefined],
    ['', { schemeOptional: true }, undefined],
    [`https://x.de/${'a'.repeat(600)}`, {}, undefined],
    [42, {}, undefined],
  ];
  for (const [raw, options, want] of cases) assert.equal(httpsAddress(raw, options), want, String(raw));
});

test("a dialog goes to the account's own address, else the bank's, and to the announced one only while it came from that same address", () => {
  const env = {};
  const dkb = 'https://fints.dkb.de/fints';
  const announced = { url: 'https://fints2.dkb.de/fints', base: dkb };
  const cases = [
    [{}, undefined, { url: dkb, base: dkb }],
    [{}, announced, { url: announced.url, base: dkb }],
    [
      { fintsUrl: 'https://own.example/fints' },
      announced,
      { url: 'https://own.example/fints', base: 'https://own.example/fints' },
    ],
    [{}, { url: 'http://insecure.example/', base: dkb }, { url: dkb, base: dkb }],
    [{}, { url: announced.url, base: 'https://banking-dkb.s-fints-pt-dkb.de/fints30' }, { url: dkb, base: dkb }],
  ];
  for (const [options, kept, want] of cases) assert.deepEqual(dialogAddress('12030000', env, options, kept), want);
  assert.deepEqual(dialogAddress('27020000', env, {}), { url: undefined, base: undefined });
  assert.throws(() => dialogAddress('12030000', env, { fintsUrl: 'http://own.example/' }), {
    message: 'Die eigene FinTS-Adresse des Kontos ist keine gültige https-Adresse.',
  });
});

test("an error names the segment's own specific code before the message's generic ones", () => {
  const a = (code, text) => ({ code, text });
  const cases = [
    [
      {
        message: [a(9050, 'Die Nachricht enthält Fehler.'), a(9800, 'Dialog abgebrochen')],
        segments: [a(9200, 'Gewähltes Zwei-Schritt-Verfahren nicht unterstützt.')],
      },
      9200,
    ],
    [
      {
        message: [a(9050, 'Teilweise liegen Fehler vor.')],
        segments: [a(9010, 'Verarbeitungssystem nicht verfügbar.'), a(3920, '')],
      },
      9010,
    ],
    [
      {
        message: [a(9800, 'Dialog abgebrochen'), a(9340, 'Ungültige Signatur.')],
        segments: [a(9050, 'Teilweise fehlerhaft.')],
      },
      9340,
    ],
    [
      {
        message: [a(9800, 'Dialog abgebrochen.')],
        segments: [a(9800, 'Dialog abgebrochen - bitte später erneut versuchen.')],
      },
      9800,
    ],
    [{ message: [a(3060, 'Warnungen')], segments: [a(20, 'ok')] }, undefined],
  ];
  for (const [answers, want] of cases) assert.equal(tellingAnswer({}, answers)?.code, want, JSON.stringify(answers));
  // Without the split, the library's flat list: a specific code first.
  assert.equal(tellingAnswer({ bankAnswers: [a(9800, 'x'), a(9955, 'y')] })?.code, 9955);
  assert.equal(
    bankError({}, cases[0][0]).message,
    'Die Bank meldet 9200: Gewähltes Zwei-Schritt-Verfahren nicht unterstützt.',
  );
});

test("the bank's texts lose control characters and bidirectional controls; UTF-8 sent as ISO 8859-1 reads as UTF-8", () => {
  const utf8 = (s) => Buffer.from(s, 'utf8').toString('latin1');
  const cases = [
    ['Bitte bestätigen', 'Bitte bestätigen'],
    [utf8('Bitte bestätigen'), 'Bitte bestätigen'],
    [utf8('a\u202eb\u2066c\u2069d\u202c'), 'abcd'],
    ['Zeile\u0007 eins\u0085', 'Zeile eins'],
    [utf8('\u2028Trenner\u2029'), 'Trenner'],
  ];
  for (const [raw, want] of cases) assert.equal(bankText(raw), want, JSON.stringify(raw));
  assert.equal(plain('x\u202ey'), 'xy');
});

test("a PNG's size comes from its header; other bytes have none", () => {
  const png = (w, h) => {
    const b = Buffer.alloc(33);
    Buffer.from('89504e470d0a1a0a', 'hex').copy(b, 0);
    b.writeUInt32BE(13, 8);
    b.write('IHDR', 12, 'latin1');
    b.writeUInt32BE(w, 16);
    b.writeUInt32BE(h, 20);
    return b;
  };
  assert.deepEqual(pngSize(png(120, 120)), { width: 120, height: 120 });
  assert.deepEqual(pngSize(png(16000, 16000)), { width: 16000, height: 16000 });
  assert.equal(pngSize(Buffer.from('GIF89a')), undefined);
  assert.equal(pngSize(png(1, 1).subarray(0, 20)), undefined);
});

test('a TAN choice is a method number with an optional device; the choices come from what a login listed', () => {
  assert.deepEqual(parseChoice('923'), { method: 923 });
  assert.deepEqual(parseChoice('920:SO:Pixel 8'), { method: 920, medium: 'SO:Pixel 8' });
  for (const bad of ['', 'BestSign', '9230', '920:', undefined]) assert.equal(parseChoice(bad), undefined, String(bad));
  const fints = {
    bankingInformation: {
      bpd: {
        availableTanMethodIds: [920, 912],
        supportedTanMethods: [
          { id: 920, name: 'BestSign', tanMediaRequirement: 2, activeTanMedia: ['A', 'B'] },
          { id: 912, name: 'chipTAN optisch', tanMediaRequirement: 0, activeTanMedia: [] },
          { id: 999, name: 'nicht erlaubt', tanMediaRequirement: 0 },
        ],
      },
    },
  };
  assert.deepEqual(tanChoices(fints), [
    { value: '920:A', label: 'BestSign – A' },
    { value: '920:B', label: 'BestSign – B' },
    { value: '912', label: 'chipTAN optisch' },
  ]);
  assert.deepEqual(tanChoices({}), []);
});
