// The providers the engine fetches from for real, by source key. Every
// provider module exports the same small interface:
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
//
//   simulatedBecause(source, env, options)  optional: a German reason why
//                     accounts of this source cannot be fetched here (they
//                     are then simulated and the log says why), else
//                     undefined; `options` the account's own (options.mjs)
//
// ctx: { id, source, options, credentials, dir, env, log, filed, ledger, signal, challenge }.
// ctx.options holds the account's options of its source (options.mjs), texts by key.
// ctx.filed(name)
// reports a file just filed into ctx.dir under its plain name; it throws a
// ProviderError for a name that is not a document of the provider's kinds.
// Sources without a provider are simulated by the runner.
//
// ctx.ledger is the account's entry in the run ledger (kept encrypted beside
// the configuration, see ledger.mjs), for what a provider must remember
// between runs:
//   ledger.get()        resolves the entry (a plain JSON object) or undefined
//   ledger.update(fn)   fn(entry | undefined) returns the new entry, or
//                       undefined to remove it; resolves the new entry.
//                       Read, change and write happen under the ledger's
//                       lock, so other windows' updates are never lost; fn
//                       must be synchronous and should not throw (a throw
//                       leaves the entry as it was and rejects).
// Both reject when the ledger cannot be read or written (a German text);
// a provider should log that and go on.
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
 * @property {(source: string, env: object, options?: object) => string | undefined} [simulatedBecause]
 */
import { optionFields } from './options.mjs';

const loadFints = () => import('./fints/index.mjs');
/** @type {[string, () => Promise<Provider>][]} */
const LOADERS = [
  ['ovh', () => import('./ovh.mjs')],
  ['dkb', loadFints],
  ['ing', loadFints],
  ['vw-bank', loadFints],
  ['fyrst', loadFints],
];
const PROVIDERS = new Map(LOADERS);

// Display names of the sources, for log lines.
const SOURCE_LABELS = {
  dkb: 'DKB',
  'vw-bank': 'VW Bank',
  n26: 'N26',
  fyrst: 'Fyrst',
  ing: 'ING',
  gothaer: 'Gothaer',
  ovh: 'OVH',
  amazon: 'Amazon',
};

// The provider module of a source, loaded on first use; undefined for a
// simulated source. Rejects when the module cannot be loaded.
export async function providerFor(source) {
  const load = PROVIDERS.get(source);
  return load === undefined ? undefined : load();
}

export function sourceLabel(source) {
  return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : source;
}

// Every source the engine knows, and whether it fetches it for real: it has
// a provider module that reaches it (a bank without a known address stays
// simulated); any other source key is simulated as well.
export async function sourceList(env = process.env) {
  const keys = [...new Set([...Object.keys(SOURCE_LABELS), ...PROVIDERS.keys()])];
  return Promise.all(
    keys.map(async (key) => {
      let provider;
      try {
        provider = await providerFor(key);
      } catch {
        provider = undefined;
      }
      const real = provider !== undefined && provider.simulatedBecause?.(key, env) === undefined;
      // Accounts of the source carry options of their own ("accountOptions").
      return Object.keys(optionFields(key)).length > 0 ? { key, real, options: true } : { key, real };
    }),
  );
}
