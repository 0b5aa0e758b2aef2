// What the OVH tests share: the keys the fake accepts, starting a fake that
// ends with the test, adding OVH accounts and reading the run's log lines.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { startOvhFake } from './ovh-fake.mjs';

export const KEYS = { appKey: 'ak-7Qm2xLr9Vd', appSecret: 'as-Pz4kW8nJc1Hy6Tb3', consumerKey: 'ck-Ue5gR0sXa2Lq9Mw7' };
export const BILLS = [
  { id: 'FR4100001', date: '2024-01-31', amount: '11.90 €', pdf: 'ok' },
  { id: 'FR4100002', date: '2024-02-29', amount: '23.80 €', pdf: 'ok' },
  { id: 'FR4100003', date: '2024-03-31', amount: '1 190.00 €', pdf: 'ok' },
];

export async function fakeFor(t, options) {
  const fake = await startOvhFake({ keys: KEYS, bills: BILLS, ...options });
  t.after(() => fake.close());
  return fake;
}

export const logs = (c) => c.events('log').map((e) => `${e.payload.level} ${e.payload.message}`);
export const ofAccount = (c, id) => logs(c).filter((l) => l.includes(`[${id}] `));
export const errorsOf = (c, id) => ofAccount(c, id).filter((l) => l.startsWith('ERROR'));
export const listing = (dir) => (fs.existsSync(dir) ? fs.readdirSync(dir).sort() : []);

// The hidden part a download of `name` is written to (its writer's pid and a
// random mark in its name), once it holds some bytes; else undefined.
export const partPattern = (name) => new RegExp(`^\\.${name.replace(/\./g, '\\.')}\\.\\d+\\.[0-9a-f]+\\.part$`);
export function growingPart(dir, name) {
  const found = listing(dir).find((n) => partPattern(name).test(n));
  const full = found && path.join(dir, found);
  return full && fs.statSync(full, { throwIfNoEntry: false })?.size > 0 ? full : undefined;
}

// No key, signature or PDF link password in any output line or on stderr.
export function assertNoSecrets(c, fake, extra = []) {
  const secrets = [...Object.values(KEYS), ...fake.signatures, fake.pdfPassword, ...extra];
  const output = `${c.raw.join('\n')}\n${c.stderr}`;
  for (const s of secrets) assert.equal(output.includes(s), false, `a secret reached the output: ${s.slice(0, 6)}…`);
}

export async function addOvh(c, id, credentials = KEYS, folder = `OVH/${id}`) {
  await c.call('addAccount', { account: { id, label: id, source: 'ovh', folder, credentials } });
  return folder;
}
