// What a run against one of the local bank's profiles did, for the tests'
// diagnostics and the README's table of bank families: approvals asked,
// statements and transactions at the bank and on disk, requests sent.
import fs from 'node:fs';
import path from 'node:path';
import { listing } from './fints-helpers.mjs';

// `users`: the fake's users; `dir`: the account's folder; `seen`: the
// challenges the user answered.
export function record(fake, { users, dir, seen }) {
  const accounts = Object.values(users).flatMap((u) => u.accounts);
  const files = listing(dir);
  const rows = files
    .filter((n) => n.endsWith('.csv'))
    .map((n) => fs.readFileSync(path.join(dir, n), 'utf8').trim().split('\r\n').length - 1)
    .reduce((a, b) => a + b, 0);
  const orders = {};
  for (const r of fake.requests)
    for (const seg of r.segments.filter((x) => /^HK(EKA|CAZ|KAZ|QTG|EKP)$/.test(x)))
      orders[seg] = (orders[seg] ?? 0) + 1;
  return {
    approvals: seen.length,
    statementsAtBank: accounts.reduce((n, a) => n + (a.statements?.length ?? 0), 0),
    statementsOnDisk: files.filter((n) => n.endsWith('.pdf')).length,
    transactionsAtBank: accounts.reduce((n, a) => n + (a.transactions?.length ?? 0), 0),
    transactionsOnDisk: rows,
    requests: fake.requests.length,
    orders,
  };
}
