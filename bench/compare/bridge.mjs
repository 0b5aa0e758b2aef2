// The bridge end to end: page → host → engine → host → page, measured in the
// real page of quillaro-gui-webdriver with the engine-link benchmark's echo
// engine (bench/engine_link/echo_engine.mjs), to set beside the link-alone
// figures of bench/engine_link. Needs a display and a build:
//   DISPLAY=:95 QUILLARO_BUILD_DIR=build node bench/compare/bridge.mjs [calls=5000] [events=200000]
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const calls = Number(process.argv[2] ?? 5000);
const events = Number(process.argv[3] ?? 200000);
const fixture = makeFixture({ engine: readFileSync(path.join(here, '../engine_link/echo_engine.mjs'), 'utf8') });
const session = await startSession({ cwd: fixture.cwd, env: fixture.env });
const inPage = (body, ...args) =>
  session.executeAsync(
    `const done = arguments[arguments.length - 1];
   const args = Array.from(arguments).slice(0, -1);
   const H = window.__HOST_INTERNALS__;
   (async () => { ${body} })().then(done, (e) => done({ failed: String(e) }));`,
    ...args,
  );

try {
  await inPage(`await H.invoke('rpc_start'); await H.invoke('rpc_call', { method: 'echo', params: 0 });`);
  const params = { a: 1, b: 'two', c: [3] };
  const result = await inPage(
    `
    const [calls, events, params] = args;
    const out = {};
    let t = performance.now();
    for (let i = 0; i < calls; i++) await H.invoke('rpc_call', { method: 'echo', params });
    out.sequential_per_s = Math.round(calls / ((performance.now() - t) / 1000));

    t = performance.now();
    let next = 0;
    const worker = async () => { while (next < calls) { next++; await H.invoke('rpc_call', { method: 'echo', params }); } };
    await Promise.all(Array.from({ length: 64 }, worker));
    out.pipelined64_per_s = Math.round(calls / ((performance.now() - t) / 1000));

    let count = 0;
    let all;
    const allIn = new Promise((r) => { all = r; });
    await H.invoke('plugin:event|listen', { event: 'rpc:tick', target: { kind: 'Any' },
      handler: H.transformCallback(() => { if (++count === events) all(); }) });
    t = performance.now();
    await H.invoke('rpc_call', { method: 'events', params: { count: events } });
    await allIn;
    out.events_per_s = Math.round(events / ((performance.now() - t) / 1000));
    return out;`,
    calls,
    events,
    params,
  );
  console.log(JSON.stringify({ calls, events, ...result }));
} finally {
  await session.close();
  fixture.remove();
}
