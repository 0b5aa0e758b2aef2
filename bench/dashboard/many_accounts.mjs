// Many accounts on the dashboard: N accounts (default 1,000) from a scripted
// engine whose runs end at once. Measured in the page with a
// requestAnimationFrame probe (WebKit has no 'longtask' entries):
//   unlock: from the click on "Entsperren" until all N cards are in the page,
//     and the longest gap between frames meanwhile;
//   tab switch: "Log" → "Konten" with nothing running, until all N cards are
//     in the page: what showing the cards costs by itself;
//   run of all, two ways: with the log tab shown (the page switches to it by
//     itself), and with "Konten" clicked right after "Alle holen" (so the
//     cards are built while the events arrive); each until the run is over and
//     the list calls have stopped: the longest frame gap, the number of
//     "listAccounts" calls the engine answered, and whether the cards show
//     the list as it stands at the end.
// The engine answers "runAll" by writing, in one go, for each enabled account
// "account-start", a log line and "account-done"; then "run-done" and the
// reply. After the run its list names the last account "… (neu)", which the
// cards must show in the end.
//   DISPLAY=:94 QUILLARO_BUILD_DIR=build node bench/dashboard/many_accounts.mjs [accounts=1000] [runs=3]
// Prints one JSON line; each figure of a repeated step is the median.
import { statSync } from 'node:fs';
import path from 'node:path';
import { startSession } from '../../tests/e2e/lib/webdriver.mjs';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';

const count = Number(process.argv[2] ?? 1000);
const runs = Number(process.argv[3] ?? 3);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const engine = `
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
const count = ${count};
const sources = ['dkb', 'ing', 'ovh', 'amazon', 'gothaer', 'stadtwerke', 'n26'];
const accounts = Array.from({ length: count }, (_, i) => ({
  id: 'konto-' + (i + 1), label: 'Konto ' + (i + 1), source: sources[i % sources.length],
  folder: 'Ordner ' + (i + 1), disabled: i % 10 === 9, hasCredentials: true,
}));
const line = (v) => JSON.stringify(v) + '\\n';
const send = (v) => process.stdout.write(line(v));
createInterface({ input: process.stdin }).on('line', (text) => {
  const { id, method } = JSON.parse(text);
  if (method === 'configExists') return send({ id, result: true });
  if (method === 'listAccounts') {
    appendFileSync(new URL('../list-calls', import.meta.url), '.');
    return send({ id, result: accounts });
  }
  if (method === 'runAll') {
    let out = '';
    for (const a of accounts) {
      if (a.disabled) continue;
      out += line({ event: 'account-start', payload: { id: a.id } });
      out += line({ event: 'log', payload: { level: 'INFO', message: '[' + a.id + '] Fertig.' } });
      out += line({ event: 'account-done', payload: { id: a.id } });
    }
    const last = accounts[count - 1];
    accounts[count - 1] = { ...last, label: last.label.replace(/ \\(neu\\)$/, '') + ' (neu)' };
    process.stdout.write(out + line({ event: 'run-done', payload: {} }) + line({ id, result: null }));
    return;
  }
  send({ id, result: null });
});
send({ event: 'ready' });
`;

const PROBE = `
  const s = window.__probe = { maxGap: 0, last: performance.now(), stop: false };
  const frame = (t) => { s.maxGap = Math.max(s.maxGap, t - s.last); s.last = t; if (!s.stop) requestAnimationFrame(frame); };
  requestAnimationFrame(frame);`;

const fixture = makeFixture({ engine });
const session = await startSession({ cwd: fixture.cwd, env: fixture.env });
// The engine's count of "listAccounts" calls: it adds a byte to a file for each.
const listCalls = () => statSync(path.join(fixture.root, 'list-calls')).size;
// A page too busy to answer within the driver's script timeout counts as not yet.
const until = async (script, limit = 300_000) => {
  const t0 = Date.now();
  while (Date.now() - t0 < limit) {
    if (await session.execute(script).catch(() => false)) return;
    await sleep(20);
  }
  throw new Error('never: ' + script);
};

try {
  await session.waitFor('input[type="password"]');
  await session.execute(`const i = document.querySelector('input[type="password"]'); i.value = 'pw';
    i.dispatchEvent(new Event('input', { bubbles: true }));`);
  await session.execute(
    `${PROBE}
    window.__unlock = { t0: performance.now(), t1: null };
    const check = () => {
      if (document.querySelectorAll('.card').length === arguments[0]) window.__unlock.t1 = performance.now();
      else requestAnimationFrame(check);
    };
    requestAnimationFrame(check);
    document.querySelector('button[type="submit"]').click();`,
    count,
  );
  await until('return window.__unlock.t1 !== null;');
  await sleep(300);
  const unlock = await session.execute(`window.__probe.stop = true;
    return { ms: Math.round(window.__unlock.t1 - window.__unlock.t0), maxGap: Math.round(window.__probe.maxGap) };`);

  const tab = (name) =>
    `[...document.querySelectorAll('[role="tab"]')].find((t) => t.textContent.trim().startsWith('${name}')).click();`;
  const switches = [];
  for (let r = 0; r < runs; r++) {
    await session.execute(tab('Log'));
    await until(`return document.querySelectorAll('.card').length === 0;`);
    await sleep(200);
    await session.execute(
      `${PROBE}
      window.__switch = { t0: performance.now(), t1: null };
      const check = () => {
        if (document.querySelectorAll('.card').length === arguments[0]) window.__switch.t1 = performance.now();
        else requestAnimationFrame(check);
      };
      ${tab('Konten')}
      requestAnimationFrame(check);`,
      count,
    );
    await until('return window.__switch.t1 !== null;');
    await sleep(300);
    switches.push(
      await session.execute(`window.__probe.stop = true;
      return { ms: Math.round(window.__switch.t1 - window.__switch.t0), maxGap: Math.round(window.__probe.maxGap) };`),
    );
  }

  const results = { log: [], accounts: [] };
  for (let r = 0; r < 2 * runs; r++) {
    const shown = r % 2 === 0 ? 'log' : 'accounts';
    const before = listCalls();
    await session.execute(
      `${PROBE}
      [...document.querySelectorAll('header button')].find((b) => b.textContent.trim() === 'Alle holen').click();
      if (arguments[0] === 'accounts') setTimeout(() => { ${tab('Konten')} }, 0);`,
      shown,
    );
    // Over when "Alle holen" is back and no list call came for 500 ms.
    await until(
      `return [...document.querySelectorAll('header button')].some((b) => b.textContent.trim() === 'Alle holen' && !b.disabled);`,
    );
    let calls = -1;
    for (;;) {
      const now = listCalls();
      if (now === calls) break;
      calls = now;
      await sleep(500);
    }
    const maxGap = await session.execute(`window.__probe.stop = true; return Math.round(window.__probe.maxGap);`);
    await session.execute(tab('Konten'));
    await until(`return document.querySelectorAll('.card').length === ${count};`);
    const state = await session.execute(
      `return { maxGap: arguments[1],
               final: [...document.querySelectorAll('.card .label')].some((l) => l.textContent.trim() === 'Konto ' + arguments[0] + ' (neu)') };`,
      count,
      maxGap,
    );
    results[shown].push({ maxGap: state.maxGap, calls: calls - before, final: state.final });
  }
  const median = (list) => [...list].sort((a, b) => a - b)[Math.floor(list.length / 2)];
  const run = (list) => ({
    max_frame_gap_ms: median(list.map((x) => x.maxGap)),
    list_calls: median(list.map((x) => x.calls)),
    final_list_shown: list.every((x) => x.final),
  });
  console.log(
    JSON.stringify({
      accounts: count,
      unlock_to_cards_ms: unlock.ms,
      unlock_max_frame_gap_ms: unlock.maxGap,
      tab_switch_to_cards_ms: median(switches.map((x) => x.ms)),
      tab_switch_max_frame_gap_ms: median(switches.map((x) => x.maxGap)),
      run_all_log_tab: run(results.log),
      run_all_accounts_tab: run(results.accounts),
    }),
  );
} finally {
  await session.close();
  fixture.remove();
}
