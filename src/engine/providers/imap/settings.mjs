// What an IMAP account's credentials say: where the mailbox is, how to log
// in, which folder to read and which messages to take. Checked before any
// connection is made; every fault is a German ProviderError naming the field.
import { domainToASCII } from 'node:url';
import { ProviderError } from '../common.mjs';

export const IMPLICIT_TLS_PORT = 993;
export const STARTTLS_PORT = 143;
const MAX_RULES = 100;
const MAX_RULE_LENGTH = 200;

const settingError = (text) => new ProviderError(text, { reason: 'Zugangsdaten unvollständig oder ungültig' });

// A host name (international names as their ASCII form) or an IP address.
function checkServer(raw) {
  const text = String(raw ?? '').trim();
  const bracketed = /^\[([0-9a-fA-F:.]+)\]$/.exec(text);
  if (bracketed) return bracketed[1];
  if (/^[0-9a-fA-F:]+:[0-9a-fA-F:.]*$/.test(text)) return text;
  const ascii = domainToASCII(text.replace(/\.$/, ''));
  if (ascii === '' || !/^[a-z0-9.-]+$/.test(ascii) || ascii.startsWith('.') || ascii.includes('..')) {
    throw settingError(`IMAP-Server „${text.slice(0, 80)}“ ist kein gültiger Rechnername (z. B. imap.example.de).`);
  }
  return ascii;
}

function checkPort(raw) {
  const text = String(raw ?? '').trim();
  if (text === '') return IMPLICIT_TLS_PORT;
  const n = Number(text);
  if (!/^\d{1,5}$/.test(text) || n < 1 || n > 65535) {
    throw settingError(`Port „${text.slice(0, 20)}“ ist keine Portnummer (993 für TLS, 143 für STARTTLS).`);
  }
  return n;
}

// How the connection is secured: TLS from the start on 993, STARTTLS on 143;
// on any other port TLS first and STARTTLS when the server greets in plain
// text. Never without TLS.
export function securityFor(port) {
  if (port === IMPLICIT_TLS_PORT) return 'tls';
  if (port === STARTTLS_PORT) return 'starttls';
  return 'either';
}

/**
 * One line of the rules: the message's sender contains `from` and/or its
 * subject contains `subject` (both lower case; a missing one always holds).
 * @typedef {{ from?: string, subject?: string }} Rule
 */

const fold = (text) => String(text).normalize('NFC').toLocaleLowerCase('de');

// Rules, one per line: "rechnung@telekom.de" (the sender contains it),
// "Betreff: Rechnung" (the subject contains it), or both on one line
// ("telekom.de Betreff: Rechnung"). "Absender:" may stand before a sender.
// Empty lines and lines starting with "#" are skipped.
/** @returns {Rule[]} */
export function parseRules(raw) {
  const rules = [];
  const lines = String(raw ?? '').split(/\r\n|\r|\n/);
  for (const [index, line] of lines.entries()) {
    const text = line.trim();
    if (text === '' || text.startsWith('#')) continue;
    const where = `Regel in Zeile ${index + 1}`;
    if (text.length > MAX_RULE_LENGTH) throw settingError(`${where} ist länger als ${MAX_RULE_LENGTH} Zeichen.`);
    const at = text.search(/betreff\s*:/i);
    const senderPart = (at < 0 ? text : text.slice(0, at))
      .replace(/^absender\s*:/i, '')
      .replace(/[\s,;]+$/, '')
      .trim();
    const subjectPart =
      at < 0
        ? ''
        : text
            .slice(at)
            .replace(/^betreff\s*:/i, '')
            .trim();
    if (senderPart === '' && subjectPart === '') throw settingError(`${where} sagt weder Absender noch Betreff.`);
    /** @type {Rule} */
    const rule = {};
    if (senderPart !== '') rule.from = fold(senderPart);
    if (subjectPart !== '') rule.subject = fold(subjectPart);
    rules.push(rule);
  }
  if (rules.length === 0)
    throw settingError('Keine Regel angegeben: mindestens einen Absender oder Betreff eintragen.');
  if (rules.length > MAX_RULES) throw settingError(`Mehr als ${MAX_RULES} Regeln.`);
  return rules;
}

/**
 * Whether a message with these senders ({ name, address }) and this subject
 * matches one of the rules.
 * @param {Rule[]} rules @param {{ name?: string, address?: string }[]} from @param {string} subject
 */
export function matches(rules, from, subject) {
  const senders = from.map((a) => fold(`${a.name ?? ''} <${a.address ?? ''}>`));
  const topic = fold(subject ?? '');
  return rules.some(
    (r) =>
      (r.from === undefined || senders.some((s) => s.includes(r.from))) &&
      (r.subject === undefined || topic.includes(r.subject)),
  );
}

/**
 * The account's settings from its credentials.
 * @param {Record<string, string>} credentials
 */
export function settingsFrom(credentials) {
  const port = checkPort(credentials.port);
  const mailbox = String(credentials.mailbox ?? '').trim() || 'INBOX';
  const user = String(credentials.username ?? '').trim();
  if (user === '') throw settingError('Benutzername fehlt.');
  const password = String(credentials.password ?? '');
  if (password === '') throw settingError('Passwort fehlt.');
  return {
    host: checkServer(credentials.server),
    port,
    security: securityFor(port),
    user,
    password,
    mailbox,
    rulesText: String(credentials.rules ?? ''),
    rules: parseRules(credentials.rules),
  };
}
