// Log flood on the dashboard's log tab: an engine sends "log" events at
// RATE per second for SECONDS while the tab is shown. Measured in the page: log
// events received (a listener of its own beside the UI's), the "Log (N)" tab
// text, and the longest gap between animation frames (WebKit has no 'longtask'
// entries, so a requestAnimationFrame probe stands in). Measured outside: the
// host process's resident memory, sampled every second.
//   DISPLAY=:95 QUILLARO_BUILD_DIR=build node bench/compare/log_flood.mjs [rate=2000] [seconds=20]
// With BURST=N the engine instead writes N "log" events in one go (a chatty
// provider, a run of many accounts), and the page's last row and row count
// are read as well: every line received, the newest 500 shown.
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';

const burst = process.env.BURST === undefined ? undefined : Number(process.env.BURST);
const rate = burst ?? Number(process.argv[2] ?? 2000);
const seconds = burst === undefined ? Number(process.argv[3] ?? 20) : 1;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// Answers what the unlock page and the dashboard ask; "flood" {rate, seconds}
// replies at once, then sends rate/100 log events every 10 ms.
const engine = `
import { createInterface } from 'node:readline';
const send = (v) => process.stdout.write(JSON.stringify(v) + '\\n');
const accounts = [{ id: 'dkb-1', label: 'DKB', source: 'dkb', folder: 'dkb', disabled: false, hasCredentials: true }];
createInterface({ input: process.stdin }).on('line', (line) => {
  const { id, method, params } = JSON.parse(line);
  if (method === 'configExists') return send({ id, result: true });
  if (method === 'listAccounts') return send({ id, result: accounts });
  if (method === 'burst') {
    send({ id, result: null });
    let text = '';
    for (let n = 0; n < params.count; n++) text += JSON.stringify({ event: 'log', payload: { level: 'INFO', message: 'Zeile ' + n + ' vom Abruf' } }) + '\\n';
    process.stdout.write(text);
    return;
  }
  if (method === 'flood') {
    send({ id, result: null });
    const per = params.rate / 100, end = Date.now() + params.seconds * 1000;
    let n = 0;
    const start = Date.now();
    const tick = () => {
      const due = Math.min(Math.floor((Date.now() - start) / 10 + 1) * per, params.rate * params.seconds);
      let text = '';
      while (n < due) text += JSON.stringify({ event: 'log', payload: { level: 'INFO', message: 'Zeile ' + n++ + ' vom Abruf' } }) + '\\n';
      process.stdout.write(text);
      if (n < params.rate * params.seconds) setTimeout(tick, 10);
    };
    tick();
    return;
  }
  send({ id, result: null });
});
send({ event: 'ready' });
`;

const fixture = makeFixture({ engine });
const session = await startSession({ cwd: fixture.cwd, env: fixture.env });
function hostPid() {
  for (const e of readdirSync('/proc')) {
    if (!/^\d+$/.test(e)) continue;
    try {
      if (
        readFileSync(`/proc/${e}/comm`, 'utf8').startsWith('quillaro-gui') &&
        readlinkSync(`/proc/${e}/cwd`) === fixture.cwd
      )
        return Number(e);
    } catch {
      // The process ended while it was looked at.
    }
  }
  return null;
}
const rssKiB = (pid) => Number(/^VmRSS:\s+(\d+)/m.exec(readFileSync(`/proc/${pid}/status`, 'utf8'))[1]);

try {
  const pid = hostPid();
  // Unlock and open the log tab, as a user would.
  await session.waitFor('input[type="password"]');
  await session.execute(`const i = document.querySelector('input[type="password"]'); i.value = 'pw';
    i.dispatchEvent(new Event('input', { bubbles: true }));`);
  await session.click(await session.waitFor('button[type="submit"]:not([disabled])'));
  await session.waitFor('.run-btn');
  await session.execute(
    `[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Log')).click();`,
  );

  await session.execute(
    `
    const H = window.__HOST_INTERNALS__;
    const s = window.__flood = { received: 0, maxGap: 0, frames: 0, last: performance.now(), stop: false };
    H.invoke('plugin:event|listen', { event: 'rpc:log', target: { kind: 'Any' }, handler: H.transformCallback(() => { s.received++; }) });
    const frame = (t) => { s.maxGap = Math.max(s.maxGap, t - s.last); s.last = t; s.frames++; if (!s.stop) requestAnimationFrame(frame); };
    requestAnimationFrame((t) => { s.last = t; requestAnimationFrame(frame); });
    if (arguments[2]) H.invoke('rpc_call', { method: 'burst', params: { count: arguments[0] } });
    else H.invoke('rpc_call', { method: 'flood', params: { rate: arguments[0], seconds: arguments[1] } });`,
    rate,
    seconds,
    burst !== undefined,
  );
  const rss = [rssKiB(pid)];
  const total = rate * seconds;
  const t0 = Date.now();
  while (Date.now() - t0 < (seconds + 30) * 1000) {
    await sleep(1000);
    rss.push(rssKiB(pid));
    const received = await session.execute('return window.__flood.received');
    if (received >= total) break;
  }
  // The rows follow the last event within a frame or two.
  await sleep(500);
  const state = await session.execute(`window.__flood.stop = true; return { ...window.__flood,
    tab: [...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.startsWith('Log')).textContent.trim(),
    rows: document.querySelectorAll('.log-line, .log li, .log tr, [class*="log"] li').length,
    lastRow: [...document.querySelectorAll('.log-line .msg')].at(-1)?.textContent }`);
  console.log(
    JSON.stringify({
      rate,
      seconds,
      expected: total,
      received: state.received,
      tab: state.tab,
      rows: state.rows,
      last_row: state.lastRow,
      wall_s: (Date.now() - t0) / 1000,
      max_frame_gap_ms: Math.round(state.maxGap),
      frames: state.frames,
      host_rss_kib: { first: rss[0], max: Math.max(...rss), last: rss.at(-1), samples: rss },
    }),
  );
} finally {
  await session.close();
  fixture.remove();
}
