// The sources the engine serves, by source key, and the providers that fetch
// them for real. Every provider module exports the same small interface
// (CONTRIBUTING.md, "Adding a provider", says how to write one):
//
//   credentialFields  [{ key, label }]: what its login needs; the runner
//                     refuses to start without all of them
//   fetchNew(ctx)     files the account's new documents into ctx.dir and
//                     logs as it goes through ctx.log(level, text); resolves
//                     true when every document went well, false when some
//                     were left out (each already logged); throws a
//                     ProviderError with a German text for a fault that ends
//                     the account's fetch, with the outcome the run reports
//                     and a short reason for the account's card
//   kinds             optional: the file extensions it files (default: every
//                     document kind the engine knows)
//   plainFields       optional: credential keys whose values are no secret
//                     (a server's name, a folder) and may stand in log
//                     lines; every other credential value is replaced by
//                     "***" wherever it would appear in one
//
//   simulatedBecause(source, env, options)  optional: a German reason why
//                     accounts of this source cannot be fetched here (they
//                     are then simulated and the log says why), else
//                     undefined; `options` the account's own (options.mjs)
//
// ctx: { id, source, options, credentials, dir, env, log, filed, ledger, signal, agent, challenge }.
// ctx.options holds the account's options of its source (options.mjs), texts by key.
// ctx.agent is the run's connections (common.mjs, openConnections): passed to
// send/fetchBounded/downloadInto, requests to one host reuse connections
// within the run.
// ctx.filed(name, { date })
// reports a file just filed into ctx.dir under its plain name (or in a
// plain subfolder of it: "Girokonto-7890/…", one per account of a bank
// login), with the
// document's own date ("YYYY-MM-DD": a statement's end, an invoice's date)
// where the provider knows it; it throws a ProviderError for a name that is
// not a document of the provider's kinds.
// Sources without a provider are simulated by the runner.
//
// ctx.ledger is the account's entry in the run ledger (kept encrypted beside
// the configuration, see ledger.mjs), for what a provider must remember
// between runs:
//   ledger.get()        resolves the entry (a plain JSON object) or undefined
//   ledger.update(fn)   fn(entry | undefined) returns the new entry, or
//                       undefined to remove it; resolves the new entry.
//                       The change is made in memory; the runner writes
//                       the account's changes once, when its fetch ends,
//                       carrying each one out again under the ledger's lock
//                       on the entry as the file has it then, so other
//                       windows' updates are never lost. fn must therefore
//                       be synchronous, depend only on the entry it gets and
//                       should not throw (a throw leaves the entry as it was
//                       and rejects).
//   ledger.save()       writes what was changed so far now; for what must be
//                       on disk before the provider tells a server (a bank's
//                       receipt for a statement filed and marked).
// They reject when the ledger cannot be read or written (a German text);
// a provider should log that and go on. A run killed before the write loses
// the account's changes, never the files: a provider must recognise what it
// filed from the folder too, or fetch it again.
//
// ctx.signal is an AbortSignal
// that fires when the user cancels the run: a provider then starts no further
// document, and the one it is on is either finished or removed (nothing
// half-written stays); it may resolve early with what it has filed.
// ctx.challenge(question) asks the user while the run waits (see
// challenges.mjs).
//
// Each provider module (and the library it uses) is loaded when a run first
// fetches an account of its source, so the engine starts without them.
/**
 * @typedef {object} Provider
 * @property {{ key: string, label: string }[]} credentialFields
 * @property {(ctx: object) => Promise<boolean>} fetchNew
 * @property {string[]} [kinds]
 * @property {string[]} [plainFields]
 * @property {(source: string, env: object, options?: object) => string | undefined} [simulatedBecause]
 */
/**
 * A credential field as the account editor shows it. `type` "multiline" is a
 * text of several lines; `value` is what a new account's field starts with.
 * @typedef {{ key: string, label: string, type: 'text' | 'password' | 'multiline', autocomplete: string, hint?: string, value?: string }} Field
 */
/**
 * @typedef {object} Source
 * @property {string} label
 * @property {string} icon
 * @property {string} group
 * @property {string} defaultFolder
 * @property {Field[]} fields
 * @property {() => Promise<Provider>} [load]  its provider; none: simulated
 * @property {string} [reason]  why it is simulated, one or two German sentences
 */

const BANK = '\u{1F3E6}';
const SHIELD = '\u{1F6E1}\u{FE0F}';
const GLOBE = '\u{1F310}';
const PARCEL = '\u{1F4E6}';
const MAIL = '\u{1F4E7}';

/** @type {Field[]} */
const LOGIN_FIELDS = [
  { key: 'username', label: 'Login / Benutzername / E-Mail', type: 'text', autocomplete: 'username' },
  { key: 'password', label: 'Login-Passwort / PIN', type: 'password', autocomplete: 'current-password' },
];

const OVH_API_HOST = 'eu.api.ovh.com';

/** @type {Field[]} */
const FINTS_FIELDS = [
  {
    key: 'bankCode',
    label: 'Bankleitzahl oder IBAN',
    type: 'text',
    autocomplete: 'off',
    hint: 'Die 8-stellige Bankleitzahl oder die IBAN eines Kontos dieses Zugangs (DE…).',
  },
  { key: 'username', label: 'Anmeldename', type: 'text', autocomplete: 'username' },
  { key: 'password', label: 'PIN', type: 'password', autocomplete: 'current-password' },
];

/** @type {Field[]} */
const OVH_FIELDS = [
  {
    key: 'appKey',
    label: 'OVH Application Key',
    type: 'text',
    autocomplete: 'off',
    hint: `Token Manager: https://${OVH_API_HOST}/createToken/  oder App: https://${OVH_API_HOST}/createApp/`,
  },
  { key: 'appSecret', label: 'OVH Application Secret', type: 'password', autocomplete: 'off' },
  {
    key: 'consumerKey',
    label: 'OVH Consumer Key',
    type: 'password',
    autocomplete: 'off',
    hint: 'Aus Token Manager oder per /auth/credential geholt — leer geht (noch) nicht in der GUI.',
  },
];

/** @type {Field[]} */
const IMAP_FIELDS = [
  { key: 'server', label: 'IMAP-Server', type: 'text', autocomplete: 'off', hint: 'z. B. imap.example.de' },
  {
    key: 'port',
    label: 'Port',
    type: 'text',
    autocomplete: 'off',
    value: '993',
    hint: '993 (TLS) oder 143 (STARTTLS); unverschlüsselt wird nie verbunden.',
  },
  { key: 'username', label: 'Benutzername', type: 'text', autocomplete: 'username' },
  {
    key: 'password',
    label: 'Passwort',
    type: 'password',
    autocomplete: 'current-password',
    hint: 'Verlangt der Anbieter ein App-Passwort (z. B. bei Zwei-Faktor-Anmeldung), hier dieses eintragen.',
  },
  { key: 'mailbox', label: 'Ordner', type: 'text', autocomplete: 'off', value: 'INBOX' },
  {
    key: 'rules',
    label: 'Regeln',
    type: 'multiline',
    autocomplete: 'off',
    hint: 'Eine Regel pro Zeile: ein Absender (z. B. rechnung@telekom.de), „Betreff: Rechnung“ oder beides: „telekom.de Betreff: Rechnung“.',
  },
];

// The sources without an open interface point to the mailbox instead.
const STATEMENTS_BY_MAIL = 'Kontoauszüge, die per E-Mail kommen, holt ein E-Mail-Postfach-Konto.';

import { optionFields } from './options.mjs';

const loadFints = () => import('./fints/index.mjs');

// The catalogue's eight first, in the window's order, then what the engine
// offers beyond them.
/** @type {Record<string, Source>} */
const SOURCES = {
  dkb: { label: 'DKB', icon: BANK, group: 'Banken', defaultFolder: 'DKB', fields: LOGIN_FIELDS, load: loadFints },
  'vw-bank': {
    label: 'VW Bank',
    icon: BANK,
    group: 'Banken',
    defaultFolder: 'VW-BANK',
    fields: LOGIN_FIELDS,
    load: loadFints,
    reason: `VW Bank bietet keinen FinTS-Zugang, nur die PSD2-Schnittstelle, die zugelassenen Drittanbietern vorbehalten ist – ${STATEMENTS_BY_MAIL}`,
  },
  n26: {
    label: 'N26',
    icon: BANK,
    group: 'Banken',
    defaultFolder: 'N26',
    fields: LOGIN_FIELDS,
    reason: `N26 bietet keine offene Schnittstelle für Kundendokumente – ${STATEMENTS_BY_MAIL}`,
  },
  fyrst: { label: 'Fyrst', icon: BANK, group: 'Banken', defaultFolder: 'fyrst', fields: LOGIN_FIELDS, load: loadFints },
  ing: { label: 'ING', icon: BANK, group: 'Banken', defaultFolder: 'ING', fields: LOGIN_FIELDS, load: loadFints },
  gothaer: {
    label: 'Gothaer',
    icon: SHIELD,
    group: 'Versicherungen',
    defaultFolder: 'Gothaer',
    fields: LOGIN_FIELDS,
    reason:
      'Gothaer bietet nur ein Kundenportal, keine offene Schnittstelle für Kundendokumente – Briefe, die per E-Mail kommen, holt ein E-Mail-Postfach-Konto.',
  },
  ovh: {
    label: 'OVH',
    icon: GLOBE,
    group: 'Hosting',
    defaultFolder: 'OVH',
    fields: OVH_FIELDS,
    load: () => import('./ovh.mjs'),
  },
  amazon: {
    label: 'Amazon',
    icon: PARCEL,
    group: 'Geschäfte',
    defaultFolder: 'Amazon',
    fields: LOGIN_FIELDS,
    reason:
      'Amazon bietet Kunden keine Schnittstelle für Rechnungen – Rechnungen, die per E-Mail kommen, holt ein E-Mail-Postfach-Konto.',
  },
  fints: {
    label: 'Andere Bank (FinTS)',
    icon: BANK,
    group: 'Banken',
    defaultFolder: 'Bank',
    fields: FINTS_FIELDS,
    load: loadFints,
  },
  imap: {
    label: 'E-Mail-Postfach (IMAP)',
    icon: MAIL,
    group: 'Sonstige',
    defaultFolder: 'E-Mail',
    fields: IMAP_FIELDS,
    load: () => import('./imap/index.mjs'),
  },
};

const own = (key) => (Object.hasOwn(SOURCES, key) ? SOURCES[key] : undefined);

// The provider module of a source, loaded on first use; undefined for a
// simulated source. Rejects when the module cannot be loaded.
/** @param {string} source @returns {Promise<Provider | undefined>} */
export async function providerFor(source) {
  const load = own(source)?.load;
  return load === undefined ? undefined : load();
}

// The source's display name, for log lines; an unknown key stands for itself.
export function sourceLabel(source) {
  return own(source)?.label ?? source;
}

// Why accounts of `source` are simulated with `provider` (its module, or
// undefined), as a sentence; undefined when they are fetched for real. A
// source's own reason says what to do instead and goes before the
// provider's. `options`: the account's own, where one account is asked about.
/** @param {string} source @param {Provider | undefined} provider @param {object} env @param {object} [options] */
export function simulatedReason(source, provider, env, options) {
  if (provider !== undefined) {
    const because = provider.simulatedBecause?.(source, env, options);
    if (because === undefined) return undefined;
    return own(source)?.reason ?? sentence(because);
  }
  return own(source)?.reason ?? `Für ${sourceLabel(source)} gibt es noch keinen echten Abruf.`;
}

const sentence = (text) => (/[.!?]$/.test(text) ? text : `${text}.`);

// Every source the engine serves, as the window shows it: label, icon,
// group, default folder, the credential fields of its editor, whether it is
// fetched for real here and, when not, why, and whether its accounts carry
// options of their own.
export async function sourceList(env = process.env) {
  return Promise.all(
    Object.entries(SOURCES).map(async ([key, { label, icon, group, defaultFolder, fields }]) => {
      let reason;
      try {
        reason = simulatedReason(key, await providerFor(key), env);
      } catch {
        // A provider that does not load cannot fetch: simulated.
        reason = own(key)?.reason ?? `Die Anbindung für ${label} konnte nicht geladen werden.`;
      }
      const real = reason === undefined;
      const described = { key, label, icon, group, real, defaultFolder, fields: fields.map((f) => ({ ...f })) };
      // Accounts of the source carry options of their own ("accountOptions").
      if (Object.keys(optionFields(key)).length > 0) described.options = true;
      return real ? described : { ...described, reason };
    }),
  );
}
