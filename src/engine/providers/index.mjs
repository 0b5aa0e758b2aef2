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
// ctx: { id, credentials, dir, env, log }. Sources without a provider are
// simulated by the runner.
//
// Each provider module (and the library it uses) is loaded when a run first
// fetches an account of its source, so the engine starts without them.
const PROVIDERS = new Map([['ovh', () => import('./ovh.mjs')]]);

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
