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
//                     the account's fetch
//
// ctx: { id, credentials, dir, env, log, signal }. `signal` is an AbortSignal
// that fires when the user cancels the run: a provider then starts no further
// document, and the one it is on is either finished or removed (nothing
// half-written stays); it may resolve early with what it has filed. Sources
// without a provider are simulated by the runner.
import * as ovh from './ovh.mjs';

const PROVIDERS = new Map([['ovh', ovh]]);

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

export function providerFor(source) {
  return PROVIDERS.get(source);
}

export function sourceLabel(source) {
  return Object.prototype.hasOwnProperty.call(SOURCE_LABELS, source) ? SOURCE_LABELS[source] : source;
}
