// Page → host → page round trip of the bridge: 10,000 sequential invokes of a
// command the host does not serve (each answered with its error), timed in the
// page with performance.now(). Needs DISPLAY and a build:
//   QUILLARO_BUILD_DIR=build node bench/host/roundtrip.mjs [calls]
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';

const calls = Number(process.argv[2] ?? 10000);
const fixture = makeFixture();
const session = await startSession({ cwd: fixture.cwd, env: fixture.env });
try {
  const stats = await session.executeAsync(
    `
    const done = arguments[arguments.length - 1];
    const n = arguments[0];
    const H = window.__HOST_INTERNALS__;
    (async () => {
      // The page's own start (engine start, first screen) settles first: the
      // floor's page has none. Then the same warm-up as the floor's.
      await new Promise((r) => setTimeout(r, 1000));
      for (let i = 0; i < 1000; i++) await H.invoke('bench_unknown').catch(() => {});
      const times = new Float64Array(n);
      const start = performance.now();
      for (let i = 0; i < n; i++) {
        const t = performance.now();
        await H.invoke('bench_unknown').catch(() => {});
        times[i] = performance.now() - t;
      }
      const total = performance.now() - start;
      times.sort();
      const at = (q) => times[Math.min(n - 1, Math.floor(q * n))];
      return { calls: n, total_ms: total, median_ms: at(0.5), p99_ms: at(0.99), max_ms: times[n - 1] };
    })().then(done, (e) => done({ error: String(e) }));`,
    calls,
  );
  console.log(JSON.stringify(stats));
} finally {
  await session.close();
  fixture.remove();
}
