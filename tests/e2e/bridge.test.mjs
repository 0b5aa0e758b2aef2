// The bridge in the real page: command answers and errors, the launch key,
// listeners and event delivery, and the program's two commands against a
// scripted engine.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession } from './lib/webdriver.mjs';
import { makeFixture, invoke } from './lib/fixture.mjs';

let fixture;
let session;

before(async () => {
  fixture = makeFixture();
  session = await startSession({ cwd: fixture.cwd, env: fixture.env });
});

after(async () => {
  await session?.close();
  fixture?.remove();
});

// Runs an async function body in the page with H, E, listen(event, tag, onEvent)
// and got (what the handlers saw as [tag, event, payload, id]).
function inPage(body) {
  return session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const H = window.__HOST_INTERNALS__, E = window.__HOST_EVENT_INTERNALS__;
    const got = [];
    const listen = async (event, tag, onEvent) => {
      const handler = H.transformCallback((e) => { got.push([tag, e.event, e.payload, e.id]); onEvent?.(e); });
      return H.invoke('plugin:event|listen', { event, target: { kind: 'Any' }, handler });
    };
    const emit = (event, payload) => H.invoke('plugin:event|emit', { event, payload });
    (async () => { ${body} })().then(done, (e) => done({ failed: String(e) }));`);
}

test('the bridge objects are read-only', async () => {
  const result = await session.execute(`
    const before = window.__HOST_INTERNALS__;
    try { window.__HOST_INTERNALS__ = {}; } catch {}
    return [window.__HOST_INTERNALS__ === before, Object.keys(before).sort(),
            Object.keys(window.__HOST_EVENT_INTERNALS__)];`);
  assert.deepEqual(result, [
    true,
    ['invoke', 'runCallback', 'transformCallback', 'unregisterCallback'],
    ['unregisterListener'],
  ]);
});

test('unknown and unpermitted commands are refused with their texts', async () => {
  assert.deepEqual(await invoke(session, 'no_such_command'), { ok: false, error: 'Command no_such_command not found' });
  assert.deepEqual(await invoke(session, 'plugin:window|close'), {
    ok: false,
    error: 'Command plugin:window|close not allowed by ACL',
  });
});

test('a message without the launch key gets no answer and does nothing', async () => {
  const result = await inPage(`
    await listen('test/key', 'l');
    let answered = false;
    const cb = H.transformCallback(() => { answered = true; }, true);
    const er = H.transformCallback(() => { answered = true; }, true);
    const post = (m) => window.webkit.messageHandlers.quillaroBridge.postMessage(JSON.stringify(m));
    post({ cmd: 'plugin:event|emit', args: { event: 'test/key', payload: 'keyless' }, callback: cb, error: er });
    post({ cmd: 'plugin:event|emit', args: { event: 'test/key', payload: 'wrong' }, callback: cb, error: er, key: 'x' });
    // Answers come in order: once this one is back, the two above would have been too.
    await emit('test/key', 'keyed');
    return { answered, payloads: got.map((g) => g[2]) };`);
  assert.deepEqual(result, { answered: false, payloads: ['keyed'] });
});

test('two listeners each get every event with their own id; a late one gets only later events', async () => {
  const r = await inPage(`
    const a = await listen('test/two', 'a');
    const b = await listen('test/two', 'b');
    await emit('test/two', { n: 1 });
    const late = await listen('test/two', 'late');
    await emit('test/two', null);
    return { a, b, late, got };`);
  assert.notEqual(r.a, r.b);
  assert.deepEqual(r.got, [
    ['a', 'test/two', { n: 1 }, r.a],
    ['b', 'test/two', { n: 1 }, r.b],
    ['a', 'test/two', null, r.a],
    ['b', 'test/two', null, r.b],
    ['late', 'test/two', null, r.late],
  ]);
});

test('after unsubscribing, a handler never runs again, also for events already on their way', async () => {
  const r = await inPage(`
    let b;
    const unlisten = (id) => { E.unregisterListener('test/u', id); return H.invoke('plugin:event|unlisten', { event: 'test/u', eventId: id }); };
    // a drops b while the first event is being delivered to both.
    const a = await listen('test/u', 'a', () => unlisten(b));
    b = await listen('test/u', 'b');
    await emit('test/u', 1);
    await emit('test/u', 2);
    // c drops itself on the first of a burst of engine events sent in one go.
    let c;
    c = await listen('rpc:burst', 'c', () => { E.unregisterListener('rpc:burst', c); });
    await H.invoke('rpc_start');
    const events = Array.from({ length: 50 }, (_, i) => ({ event: 'burst', payload: i }));
    await H.invoke('rpc_call', { method: 'emit', params: { events } });
    await H.invoke('rpc_call', { method: 'echo', params: 'flush' });
    return got.map((g) => g[0] + g[2]);`);
  assert.deepEqual(r, ['a1', 'a2', 'c0']);
});

test('engine events arrive in order; names outside the rule never arrive', async () => {
  const r = await inPage(`
    await listen('rpc:seq', 's');
    await listen('rpc:stderr', 'e');
    await H.invoke('rpc_start');
    const events = [];
    for (let i = 0; i < 200; i++) events.push({ event: 'seq', payload: i });
    events.push({ event: 'seq x', payload: 'space' }, { event: 'seq.x', payload: 'dot' }, { event: 'stderr', payload: 'same' });
    await H.invoke('rpc_call', { method: 'emit', params: { events } });
    await H.invoke('rpc_call', { method: 'echo', params: 'flush' });
    return got.map((g) => g[2]);`);
  assert.deepEqual(r, [...Array.from({ length: 200 }, (_, i) => i), 'same']);
});

test('a reply reaches the page after the events written before it, and every event arrives in order', async () => {
  const r = await inPage(`
    await listen('rpc:seq', 's');
    await H.invoke('rpc_start');
    const befores = [];
    for (let round = 0; round < 20; round++) {
      const events = [], after = [];
      for (let i = 0; i < 20; i++) {
        events.push({ event: 'seq', payload: 'before' });
        after.push({ event: 'seq', payload: 'after' });
      }
      await H.invoke('rpc_call', { method: 'emit', params: { events, after } });
      befores.push(got.filter((g) => g[2] === 'before').length);
    }
    await H.invoke('rpc_call', { method: 'echo', params: 'flush' });
    return { befores, order: got.map((g) => g[2]).join() };`);
  assert.deepEqual(
    r.befores,
    Array.from({ length: 20 }, (_, round) => 20 * (round + 1)),
  );
  const round = [...Array(20).fill('before'), ...Array(20).fill('after')].join();
  assert.equal(r.order, Array(20).fill(round).join());
});

test('rpc_start twice resolves null both times and starts one engine', async () => {
  assert.deepEqual(await invoke(session, 'rpc_start'), { ok: true, value: null });
  assert.deepEqual(await invoke(session, 'rpc_start', { ignored: true }), { ok: true, value: null });
  assert.equal(fixture.starts().length, 1);
});

test('rpc_call checks its arguments before the engine sees anything', async () => {
  const before = fixture.requests().length;
  assert.deepEqual(await invoke(session, 'rpc_call', {}), {
    ok: false,
    error: 'invalid args `method` for command `rpc_call`: command rpc_call missing required key method',
  });
  assert.deepEqual(await invoke(session, 'rpc_call', { method: 5 }), {
    ok: false,
    error: 'invalid args `method` for command `rpc_call`: type must be string, but is number',
  });
  assert.deepEqual(await invoke(session, 'rpc_call', { method: 'echo', params: { b: 1, a: [2] } }), {
    ok: true,
    value: { a: [2], b: 1 },
  });
  assert.deepEqual(await invoke(session, 'rpc_call', { method: 'echo' }), { ok: true, value: null });
  assert.deepEqual(await invoke(session, 'rpc_call', { method: 'echo', params: null }), { ok: true, value: null });
  const sent = fixture
    .requests()
    .slice(before)
    .filter((r) => r.method === 'echo' || typeof r.method !== 'string');
  assert.deepEqual(
    sent.map((r) => [r.method, r.params]),
    [
      ['echo', { a: [2], b: 1 }],
      ['echo', null],
      ['echo', null],
    ],
  );
});

test('overlapping calls issued at once are each answered with their own reply', async () => {
  // They may finish in any order; each promise gets the reply to its own request.
  const r = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const H = window.__HOST_INTERNALS__;
    const calls = [];
    for (let i = 0; i < 20; i++) calls.push(H.invoke('rpc_call', { method: 'echo', params: { i } }));
    Promise.all(calls).then(done, (e) => done(String(e)));`);
  assert.deepEqual(
    r,
    Array.from({ length: 20 }, (_, i) => ({ i })),
  );
});
