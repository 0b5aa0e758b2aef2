// The page side of the bridge (host/bridge/bridge.js) in a bare script
// context: queueing until the channel exists, one-shot callbacks, listener
// records and delivery.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import vm from 'node:vm';
import { webcrypto } from 'node:crypto';

const source = readFileSync(new URL('../../host/bridge/bridge.js', import.meta.url), 'utf8');
const KEY = 'ab'.repeat(16);

function load() {
  const warnings = [];
  const reported = [];
  const context = {
    crypto: webcrypto,
    // Exceptions rethrown by the script for the page's error reporting land here.
    setTimeout: (fn, ms) =>
      setTimeout(() => {
        try {
          fn();
        } catch (e) {
          reported.push(e);
        }
      }, ms),
    console: { warn: (m) => warnings.push(m), error() {} },
    JSON,
    Promise,
  };
  context.window = context;
  vm.createContext(context);
  vm.runInContext(source.replace('__QUILLARO_LAUNCH_KEY__', KEY), context);
  const sent = [];
  const openChannel = () => {
    context.webkit = { messageHandlers: { quillaroBridge: { postMessage: (m) => sent.push(JSON.parse(m)) } } };
  };
  const host = vm.runInContext("window[Symbol.for('quillaro.host')]", context);
  return { window: context, sent, openChannel, host, warnings, reported };
}

const until = async (probe) => {
  while (!probe()) await new Promise((r) => setTimeout(r, 5));
};

test('calls made before the channel exists are sent in order once it does, with the key', async () => {
  const page = load();
  const H = page.window.__HOST_INTERNALS__;
  H.invoke('first', { a: 1 });
  H.invoke('second');
  assert.equal(page.sent.length, 0);
  page.openChannel();
  await until(() => page.sent.length === 2);
  H.invoke('third', { b: [2] });
  assert.deepEqual(
    page.sent.map((m) => [m.cmd, m.args, m.key]),
    [
      ['first', { a: 1 }, KEY],
      ['second', {}, KEY],
      ['third', { b: [2] }, KEY],
    ],
  );
  for (const m of page.sent) {
    assert.ok(Number.isInteger(m.callback) && m.callback >= 0 && m.callback < 2 ** 32);
    assert.notEqual(m.callback, m.error);
  }
});

test('an answer settles the promise once and forgets the other callback', async () => {
  const page = load();
  page.openChannel();
  const H = page.window.__HOST_INTERNALS__;
  const ok = H.invoke('x');
  const bad = H.invoke('y');
  const [a, b] = page.sent;
  page.host.answer(a.callback, { v: 1 });
  page.host.answer(b.error, 'Command y not found');
  assert.deepEqual(await ok, { v: 1 });
  await assert.rejects(bad, (e) => e === 'Command y not found');
  // Late or repeated answers only warn.
  page.host.answer(a.error, 'late');
  page.host.answer(a.callback, 'again');
  assert.equal(page.warnings.length, 2);
});

test('deliveries reach recorded listeners only, each with its own id', async () => {
  const page = load();
  const H = page.window.__HOST_INTERNALS__;
  const E = page.window.__HOST_EVENT_INTERNALS__;
  const got = [];
  // Objects from the script's realm, compared by their JSON form.
  const plain = () => JSON.parse(JSON.stringify(got));
  const h1 = H.transformCallback((e) => {
    got.push(['one', e]);
    throw new Error('a failing handler does not stop the others');
  });
  const h2 = H.transformCallback((e) => got.push(['two', e]));
  page.host.listen('rpc:log', 1, { kind: 'Any' }, h1);
  page.host.listen('rpc:log', 2, { kind: 'Any' }, h2);
  page.host.deliver('rpc:log', vm.runInContext('({ m: "x" })', page.window), [1, 2, 3]);
  assert.deepEqual(plain(), [
    ['one', { event: 'rpc:log', payload: { m: 'x' }, id: 1 }],
    ['two', { event: 'rpc:log', payload: { m: 'x' }, id: 2 }],
  ]);
  E.unregisterListener('rpc:log', 1);
  got.length = 0;
  page.host.deliver('rpc:log', null, [1, 2]);
  assert.deepEqual(plain(), [['two', { event: 'rpc:log', payload: null, id: 2 }]]);
  // The handler itself is forgotten too.
  H.runCallback(h1, {});
  assert.equal(page.warnings.length, 1);
  await until(() => page.reported.length === 1);
  assert.match(String(page.reported[0]), /does not stop the others/);
});

test('a batch from the host runs its records in order; a failing one does not stop the rest', async () => {
  const page = load();
  const H = page.window.__HOST_INTERNALS__;
  const seen = [];
  const first = H.transformCallback((e) => {
    seen.push(['first', e.payload, e.id]);
    throw new Error('handler');
  });
  const second = H.transformCallback((e) => seen.push(['second', e.payload, e.id]));
  page.host.run(
    JSON.stringify([
      0,
      0,
      [
        ['listen', 'rpc:log', 1, { kind: 'Any' }, first],
        ['listen', 'rpc:log', 2, { kind: 'Any' }, second],
        ['deliver', 'rpc:log', { message: 'a\u2028"b"' }, [1, 2]],
        ['unknown-kind'],
        ['deliver', 'rpc:log', null, [2]],
      ],
    ]),
  );
  assert.deepEqual(seen, [
    ['first', { message: 'a\u2028"b"' }, 1],
    ['second', { message: 'a\u2028"b"' }, 2],
    ['second', null, 2],
  ]);
  await until(() => page.reported.length === 2); // the throwing handler and the unknown record
});

// A page whose channel answers each message through a reply the test settles.
function loadWithReplies() {
  const page = load();
  const replies = [];
  page.window.webkit = {
    messageHandlers: {
      quillaroBridge: {
        postMessage: (m) => new Promise((resolve) => replies.push({ call: JSON.parse(m), resolve })),
      },
    },
  };
  return { ...page, replies };
}

test("answers carried by a message's own reply settle its call; a null reply runs nothing", async () => {
  const page = loadWithReplies();
  const H = page.window.__HOST_INTERNALS__;
  const ok = H.invoke('x');
  const bad = H.invoke('y');
  const dropped = H.invoke('z');
  const [x, y, z] = page.replies;
  x.resolve(JSON.stringify([0, 0, [['answer', x.call.callback, { v: 1 }]]]));
  y.resolve(JSON.stringify([0, 1, [['answer', y.call.error, 'Command y not found']]]));
  z.resolve(null);
  assert.deepEqual(await ok, { v: 1 });
  await assert.rejects(bad, (e) => e === 'Command y not found');
  let settled = false;
  dropped.then(
    () => (settled = true),
    () => (settled = true),
  );
  await new Promise((r) => setTimeout(r, 20));
  assert.equal(settled, false);
  assert.deepEqual(page.warnings, []);
  assert.deepEqual(page.reported, []);
});

test("batches run in the host's order when a reply arrives after a later script; older documents' are dropped", async () => {
  const page = loadWithReplies();
  const H = page.window.__HOST_INTERNALS__;
  const seen = [];
  const handler = H.transformCallback((e) => seen.push(e.payload));
  const answered = H.invoke('x').then((v) => seen.push(v));
  const [x] = page.replies;
  const batch = (doc, seq, records) => JSON.stringify([doc, seq, records]);
  page.host.run(batch(3, 0, [['listen', 'rpc:e', 1, { kind: 'Any' }, handler]]));
  // Sequence 2 (a script) overtakes 1 (the reply): it waits.
  page.host.run(batch(3, 2, [['deliver', 'rpc:e', 'after the answer', [1]]]));
  page.host.run(batch(2, 7, [['deliver', 'rpc:e', 'for the previous page', [1]]]));
  assert.deepEqual(seen, []);
  x.resolve(
    batch(3, 1, [
      ['answer', x.call.callback, 'answer'],
      ['deliver', 'rpc:e', 'with the answer', [1]],
    ]),
  );
  await answered;
  assert.deepEqual(seen, ['with the answer', 'after the answer', 'answer']);

  // A new document counts from 0 again; what waited for the old one is gone.
  page.host.run(batch(3, 5, [['deliver', 'rpc:e', 'never', [1]]]));
  page.host.run(
    batch(4, 0, [
      ['listen', 'rpc:e', 2, { kind: 'Any' }, handler],
      ['deliver', 'rpc:e', 'new page', [2]],
    ]),
  );
  page.host.run(batch(3, 3, [['deliver', 'rpc:e', 'late for the old page', [1]]]));
  page.host.run(batch(3, 4, []));
  assert.deepEqual(seen.slice(3), ['new page']);
  assert.deepEqual(page.reported, []);
});

test('a batch that never arrives holds the later ones back for a second at most', async () => {
  const page = load();
  const H = page.window.__HOST_INTERNALS__;
  const seen = [];
  const handler = H.transformCallback((e) => seen.push(e.payload));
  const batch = (seq, records) => JSON.stringify([1, seq, records]);
  page.host.run(batch(0, [['listen', 'rpc:e', 1, { kind: 'Any' }, handler]]));
  page.host.run(batch(2, [['deliver', 'rpc:e', 'two', [1]]]));
  page.host.run(batch(3, [['deliver', 'rpc:e', 'three', [1]]]));
  assert.deepEqual(seen, []);
  const started = Date.now();
  await until(() => seen.length === 2);
  assert.ok(Date.now() - started >= 900);
  assert.deepEqual(seen, ['two', 'three']);
  assert.match(page.warnings[0], /batch 1 never arrived/);
  // The late one is dropped; the order goes on after it.
  page.host.run(batch(1, [['deliver', 'rpc:e', 'late', [1]]]));
  page.host.run(batch(4, [['deliver', 'rpc:e', 'four', [1]]]));
  assert.deepEqual(seen, ['two', 'three', 'four']);
});

test('a long batch runs a slice at a time, yielding between slices, and what comes meanwhile waits its turn', async () => {
  const page = load();
  const H = page.window.__HOST_INTERNALS__;
  const seen = [];
  // A handler that takes a millisecond, as a page's work per event might.
  const handler = H.transformCallback((e) => {
    const end = Date.now() + 1;
    while (Date.now() < end);
    seen.push(e.payload);
  });
  const batch = (seq, records) => JSON.stringify([1, seq, records]);
  const events = (from, n) => Array.from({ length: n }, (_, i) => ['deliver', 'rpc:e', from + i, [1]]);
  page.host.run(batch(0, [['listen', 'rpc:e', 1, { kind: 'Any' }, handler], ...events(0, 200)]));
  const firstSlice = seen.length;
  assert.ok(firstSlice > 0 && firstSlice < 200, `${firstSlice} run before the page got a turn`);
  page.host.run(batch(1, events(200, 3)));
  assert.equal(seen.length, firstSlice, 'a later batch does not overtake');
  await until(() => seen.length === 203);
  assert.deepEqual(
    seen,
    Array.from({ length: 203 }, (_, i) => i),
  );
  assert.deepEqual(page.reported, []);
});
