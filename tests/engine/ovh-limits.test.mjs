// OVH limits requests per key: the engine paces its calls, waits out 429
// answers for their Retry-After (never calling meanwhile), and a run that
// still meets the limit files what it got and leaves the rest for the next.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { addOvh, errorsOf, fakeFor, listing } from './ovh-run.mjs';

test('a first run over 200 bills against a limit of 20 calls a second files every bill, never calling during a pause', async (t) => {
  const bills = Array.from({ length: 200 }, (_, i) => ({
    id: `FR${5000 + i}`,
    date: '2024-05-01',
    amount: '1.00 €',
    pdf: 'ok',
  }));
  const fake = await fakeFor(t, { bills, rateLimit: { calls: 20, retryAfter: 1 } });
  const dirs = tempDirs(t);
  // No pacing of our own (the fake's env turns it off): the run meets the
  // limit and has to wait it out.
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
  await c.call('runAccount', { id: 'o' });
  assert.deepEqual(errorsOf(c, 'o'), []);
  assert.equal(listing(dir).length, bills.length);
  assert.ok(fake.limited > 0, 'the run never met the limit');
  assert.deepEqual(fake.duringPause, []);
});

test('a limit that does not lift ends the run with the bills left for the next one, which files them', async (t) => {
  const bills = Array.from({ length: 10 }, (_, i) => ({
    id: `FR${6000 + i}`,
    date: '2024-06-01',
    amount: '1.00 €',
    pdf: 'ok',
  }));
  const cases = [
    // calls let through, Retry-After, the line, 429 answers (retries + 1, or 1 when the pause asked for is too long)
    [6, 1, 'ERROR [o] OVH-Anfragelimit erreicht (HTTP 429) – 6 Rechnungen bleiben für den nächsten Abruf.', 4],
    [11, 1, 'ERROR [o] OVH-Anfragelimit erreicht (HTTP 429) – 1 Rechnung bleibt für den nächsten Abruf.', 4],
    [6, 3600, 'ERROR [o] OVH-Anfragelimit erreicht (HTTP 429) – 6 Rechnungen bleiben für den nächsten Abruf.', 1],
    [1, 1, 'ERROR [o] OVH-Anfragelimit erreicht (HTTP 429) – später erneut versuchen.', 4],
  ];
  await Promise.all(
    cases.map(async ([calls, retryAfter, line, limited]) => {
      const fake = await fakeFor(t, { bills, rateLimit: { calls, retryAfter, lifts: false } });
      const dirs = tempDirs(t);
      const c = await startUnlocked(t, dirs, { env: fake.env });
      const dir = path.join(dirs.docsDir, await addOvh(c, 'o'));
      await c.call('runAccount', { id: 'o' });
      const what = `${calls} calls, Retry-After ${retryAfter}`;
      assert.deepEqual(errorsOf(c, 'o'), [line], what);
      assert.equal(listing(dir).length, Math.max(0, calls - 2), what);
      assert.equal(fake.limited, limited, what);
      assert.deepEqual(fake.duringPause, [], what);

      fake.rateLimit = undefined;
      await c.call('runAccount', { id: 'o' });
      assert.equal(listing(dir).length, bills.length, what);
    }),
  );
});

test('API calls are paced: after the burst one per interval', async (t) => {
  const bills = Array.from({ length: 6 }, (_, i) => ({
    id: `FR${7000 + i}`,
    date: '2024-07-01',
    amount: '1.00 €',
    pdf: 'ok',
  }));
  const fake = await fakeFor(t, { bills });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, {
    env: { ...fake.env, QUILLARO_OVH_BURST: '3', QUILLARO_OVH_INTERVAL_MS: '400' },
  });
  await addOvh(c, 'o');
  await c.call('runAccount', { id: 'o' });
  assert.deepEqual(errorsOf(c, 'o'), []);
  // 8 calls (time, list, six bills): the five after the burst of three each
  // waited for their interval.
  const times = fake.apiTimes;
  assert.equal(times.length, 8);
  // Measured on arrival: the first call's connection may take longer than the
  // last one's, so a little less than the 2000 ms the engine keeps.
  assert.ok(times[7] - times[0] >= 5 * 400 - 300, `${times[7] - times[0]} ms`);
});
