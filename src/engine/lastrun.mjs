// Each account's last run, kept in the account's entry of the run ledger as
// `lastRun: { at, outcome, filed }` beside what its provider keeps there:
// when the fetch ended (ms since the epoch), how ("ok", "simulated" or
// "error") and how many documents it filed. The ledger is separate from the
// configuration, so this bookkeeping never collides with an edit made in
// another window.

const OUTCOMES = new Set(['ok', 'simulated', 'error']);

function isLastRun(run) {
  return (
    run !== null &&
    typeof run === 'object' &&
    Number.isFinite(run.at) &&
    OUTCOMES.has(run.outcome) &&
    Number.isInteger(run.filed) &&
    run.filed >= 0
  );
}

// Notes how account `id`'s fetch ended; the rest of its entry stays.
export function recordLastRun(ledger, { id, at, outcome, filed }) {
  return ledger.update(id, (entry) => ({ ...(entry ?? {}), lastRun: { at, outcome, filed } }));
}

// The last runs of the accounts in `ids`, as { id: { at, outcome, filed } };
// accounts that never ran, or whose note is damaged, are left out.
export async function lastRuns(ledger, ids) {
  const all = await ledger.all();
  const found = [];
  for (const id of ids) {
    const run = Object.hasOwn(all, id) ? all[id]?.lastRun : undefined;
    if (isLastRun(run)) found.push([id, { at: run.at, outcome: run.outcome, filed: run.filed }]);
  }
  return Object.fromEntries(found);
}
