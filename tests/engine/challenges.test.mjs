// The questions a run asks the user: how each ends (answered, given up, out
// of time, turned away while locked) and what the account's fetch learns
// from it; which are open, for a page that comes later; and, against the
// local bank, a TAN nobody types ends the account after the time limit.
import assert from 'node:assert/strict';
import { test } from 'node:test';
import { APPROVAL_CANCELLED, APPROVAL_TIMED_OUT, approvalLimitMs, Challenges } from '../../src/engine/challenges.mjs';
import { ProviderError } from '../../src/engine/providers/common.mjs';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { addBank, fakeFor, IBAN, ofAccount, PIN, STATEMENTS } from './fints-helpers.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

function recorder({ limitMs = 60_000, locked = false } = {}) {
  const events = [];
  const challenges = new Challenges(
    (event, payload) => events.push([event, payload]),
    () => locked,
    { limitMs },
  );
  return { challenges, events };
}

// How `answer` settled: the TAN, or the error's outcome and message.
async function settled(promise) {
  try {
    return { tan: await promise };
  } catch (err) {
    assert.ok(err instanceof ProviderError, String(err));
    return { outcome: err.outcome, reason: err.reason, message: err.message };
  }
}

const CANCELLED = { outcome: 'cancelled', reason: APPROVAL_CANCELLED, message: APPROVAL_CANCELLED };
const TIMED_OUT = { outcome: 'error', reason: APPROVAL_TIMED_OUT, message: APPROVAL_TIMED_OUT };

test('each way a question ends, as the waiting fetch learns it', async () => {
  const cases = [
    ['answered', (c, q) => c.answer({ id: q.id, tan: ' 123456 ' }), { tan: '123456' }],
    ['cancelled by the user', (c, q) => c.cancel({ id: q.id }), CANCELLED],
    ['cancelled with the run or by a lock', (c) => c.cancelAll(), CANCELLED],
    ['left unanswered past the limit', () => sleep(80), TIMED_OUT],
  ];
  for (const [name, act, expected] of cases) {
    const { challenges, events } = recorder({ limitMs: 40 });
    const q = challenges.ask('giro', { kind: 'tan', text: 'TAN bitte' }, 'Giro');
    await act(challenges, q);
    assert.deepEqual(await settled(q.answer), expected, name);
    // The signal carries the same reason (an approval in the app waits on it).
    if (expected.outcome) assert.equal(q.cancelled.reason.message, expected.message, name);
    if (expected === TIMED_OUT) {
      // Out of time, the question ends by itself: the window's dialog closes.
      assert.deepEqual(events.at(-1), ['challenge-done', { id: q.id }], name);
      assert.throws(() => challenges.answer({ id: q.id, tan: '1' }), {
        message: 'Diese Freigabe ist nicht mehr offen.',
      });
    }
    q.end();
    q.end();
    assert.deepEqual(
      events.map(([e]) => e),
      ['challenge', 'challenge-done'],
      name,
    );
  }
});

test('an answer in time stops the clock; an approval in the app has the same limit', async () => {
  const { challenges } = recorder({ limitMs: 40 });
  const typed = challenges.ask('giro', { kind: 'photo', text: '' });
  challenges.answer({ id: typed.id, tan: '42' });
  const app = challenges.ask('giro', { kind: 'decoupled', text: '' });
  await sleep(80);
  assert.deepEqual(await settled(typed.answer), { tan: '42' });
  assert.equal(typed.cancelled.aborted, false);
  assert.equal(app.cancelled.reason.message, APPROVAL_TIMED_OUT);
  typed.end();
});

test('while locked a question is turned away at once, as a cancel, and never shown', async () => {
  const { challenges, events } = recorder({ locked: true });
  const q = challenges.ask('giro', { kind: 'tan', text: '' });
  assert.deepEqual(await settled(q.answer), CANCELLED);
  assert.equal(q.cancelled.aborted, true);
  assert.deepEqual(events, []);
  assert.deepEqual(challenges.list(), []);
});

test('the open questions, oldest first, as their events said; an ended one is gone', () => {
  const { challenges, events } = recorder();
  const png = 'data:image/png;base64,AAAA';
  const a = challenges.ask('giro', { kind: 'decoupled', text: 'In der App' }, 'Giro');
  const b = challenges.ask('tages', { kind: 'photo', text: 'Scannen', image: png });
  const shown = events.filter(([e]) => e === 'challenge').map(([, p]) => p);
  assert.deepEqual(challenges.list(), shown);
  assert.deepEqual(shown[1], { id: b.id, account: 'tages', kind: 'photo', text: 'Scannen', image: png });
  // A copy: what a caller does with it changes nothing here.
  challenges.list()[0].text = 'anders';
  assert.equal(challenges.list()[0].text, 'In der App');
  a.end();
  assert.deepEqual(
    challenges.list().map((p) => p.id),
    [b.id],
  );
  b.end();
});

test('the time limit: five minutes unless the setting shortens it', () => {
  for (const [value, expected] of [
    [undefined, 300_000],
    ['2500', 2500],
    ['900000', 300_000],
    ['0', 300_000],
    ['-5', 300_000],
    ['bald', 300_000],
  ])
    assert.equal(approvalLimitMs({ QUILLARO_FINTS_APPROVAL_MS: value }), expected, String(value));
});

test('a TAN nobody types: "openChallenges" lists it while it waits, then the account ends out of time', async (t) => {
  const fake = await fakeFor(t, {
    users: {
      kunde1: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
    },
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '1500' } });
  await addBank(c, 'giro');
  const run = c.call('runAccount', { id: 'giro' });
  const asked = await c.waitFor((m) => m.event === 'challenge');
  assert.deepEqual(await c.call('openChallenges'), [asked.payload]);
  await run;
  assert.deepEqual(c.events('challenge-done'), [{ event: 'challenge-done', payload: { id: asked.payload.id } }]);
  assert.deepEqual(await c.call('openChallenges'), []);
  assert.deepEqual(
    ofAccount(c, 'giro').filter((l) => l.startsWith('ERROR')),
    [`ERROR [giro] ${APPROVAL_TIMED_OUT}`],
  );
  assert.equal(fake.acked.size, 0);
  assert.deepEqual(fake.openDialogs(), []);
  // Only while unlocked.
  await c.call('lock');
  await assert.rejects(c.call('openChallenges'), { message: /gesperrt/ });
});
