// What an e-mail account's settings say: the rules that pick its messages,
// and how the port decides the connection's security.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { matches, parseRules, securityFor, settingsFrom } from '../../src/engine/providers/imap/settings.mjs';

const telekom = [{ name: 'Telekom Deutschland', address: 'Rechnung@Telekom.de' }];

test('a rule names a sender, a subject or both; case and the form of umlauts do not matter', () => {
  const cases = [
    // rules, from, subject, matches
    ['rechnung@telekom.de', telekom, 'Ihre Rechnung', true],
    ['telekom.de', telekom, 'egal', true],
    ['Telekom Deutschland', telekom, 'egal', true],
    ['Absender: telekom.de', telekom, 'egal', true],
    ['vodafone.de', telekom, 'Ihre Rechnung', false],
    ['Betreff: rechnung', telekom, 'Ihre RECHNUNG Januar', true],
    ['Betreff: Gutschrift', telekom, 'Ihre Rechnung', false],
    ['telekom.de Betreff: Rechnung', telekom, 'Ihre Rechnung', true],
    ['telekom.de Betreff: Rechnung', telekom, 'Newsletter', false],
    ['telekom.de, Betreff: Rechnung', telekom, 'Ihre Rechnung', true],
    // Composed and decomposed "ä" are one letter.
    ['Betreff: Stromabschläge', telekom, 'Ihre Stromabschla\u0308ge', true],
    ['vodafone.de\n# telekom.de\n\nBetreff: Rechnung', telekom, 'Ihre Rechnung', true],
  ];
  for (const [rules, from, subject, expected] of cases) {
    assert.equal(matches(parseRules(rules), from, subject), expected, `${JSON.stringify(rules)} / ${subject}`);
  }
});

test('rules that say nothing are refused with the line they are on', () => {
  const cases = [
    ['', 'Keine Regel angegeben: mindestens einen Absender oder Betreff eintragen.'],
    ['# nur eine Notiz\n\n', 'Keine Regel angegeben: mindestens einen Absender oder Betreff eintragen.'],
    ['telekom.de\nBetreff:', 'Regel in Zeile 2 sagt weder Absender noch Betreff.'],
    ['Absender: , Betreff: ', 'Regel in Zeile 1 sagt weder Absender noch Betreff.'],
    [`${'x'.repeat(201)}`, 'Regel in Zeile 1 ist länger als 200 Zeichen.'],
  ];
  for (const [rules, text] of cases) assert.throws(() => parseRules(rules), { message: text }, JSON.stringify(rules));
});

test('993 is TLS, 143 STARTTLS, any other port TLS first; an empty port and folder take their defaults', () => {
  assert.equal(securityFor(993), 'tls');
  assert.equal(securityFor(143), 'starttls');
  assert.equal(securityFor(1993), 'either');
  const settings = settingsFrom({
    server: ' IMAP.Example.de ',
    port: '',
    username: 'u',
    password: ' p ',
    mailbox: '',
    rules: 'x',
  });
  assert.deepEqual(
    { host: settings.host, port: settings.port, mailbox: settings.mailbox, password: settings.password },
    { host: 'imap.example.de', port: 993, mailbox: 'INBOX', password: ' p ' },
  );
  for (const [field, value, text] of [
    ['port', '99999', 'Port „99999“ ist keine Portnummer (993 für TLS, 143 für STARTTLS).'],
    ['port', '993x', 'Port „993x“ ist keine Portnummer (993 für TLS, 143 für STARTTLS).'],
    [
      'server',
      'imaps://imap.example.de',
      'IMAP-Server „imaps://imap.example.de“ ist kein gültiger Rechnername (z. B. imap.example.de).',
    ],
    ['server', 'imap example', 'IMAP-Server „imap example“ ist kein gültiger Rechnername (z. B. imap.example.de).'],
  ]) {
    const credentials = {
      server: 'imap.example.de',
      port: '993',
      username: 'u',
      password: 'p',
      rules: 'x',
      [field]: value,
    };
    assert.throws(() => settingsFrom(credentials), { message: text }, value);
  }
});
