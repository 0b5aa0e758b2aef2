// Filing: documents whose disk sync overlaps the next download are reported
// filed in the order they came, each only once its file is on disk, and a
// failure is thrown after every document that landed was reported.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { Filing } from '../../src/engine/providers/common.mjs';

// A commit that settles after `ms`, failing when `fails`.
const commit = (ms, fails = false) =>
  new Promise((resolve, reject) => setTimeout(() => (fails ? reject(new Error(`kaputt nach ${ms}`)) : resolve()), ms));

test('Filing reports in order, holds at most its depth, and throws the first failure after reporting the rest', async () => {
  const cases = [
    { name: 'all land, out of order', delays: [30, 5, 15, 1], fails: [], reported: [0, 1, 2, 3], error: undefined },
    // The failure is met at the third add(): the fourth document never starts.
    { name: 'one fails', delays: [5, 20, 5, 5], fails: [1], reported: [0, 2], error: /kaputt nach 20/ },
    { name: 'two fail', delays: [5, 5, 30, 5], fails: [2, 3], reported: [0, 1], error: /kaputt nach 30/ },
  ];
  for (const c of cases) {
    const filing = new Filing(2);
    const reported = [];
    let outstanding = 0;
    let most = 0;
    let thrown;
    try {
      for (const [i, ms] of c.delays.entries()) {
        outstanding += 1;
        most = Math.max(most, outstanding);
        await filing.add(
          commit(ms, c.fails.includes(i)).finally(() => (outstanding -= 1)),
          () => reported.push(i),
        );
      }
      await filing.drain();
    } catch (err) {
      thrown = err;
    }
    assert.deepEqual(reported, c.reported, c.name);
    if (c.error === undefined) assert.equal(thrown, undefined, c.name);
    else assert.match(String(thrown?.message), c.error, c.name);
    assert.ok(most <= 3, `${c.name}: ${most} at once`);
  }
});
