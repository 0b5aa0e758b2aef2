// Prints the table of scripts/bench.sh from the outputs it collected in a
// folder: every figure, its ratio and the goal it is measured against.
//   node bench/report.mjs <folder>
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';

const dir = process.argv[2];
const text = (name) => (existsSync(path.join(dir, name)) ? readFileSync(path.join(dir, name), 'utf8') : '');
const json = (name) => {
  const t = text(name).trim();
  if (!t) return null;
  try {
    return JSON.parse(t);
  } catch {
    return null;
  }
};
const rows = [];
const fmt = (n, digits = 0) =>
  Number.isFinite(n)
    ? n.toLocaleString('en-US', { maximumFractionDigits: digits, minimumFractionDigits: digits })
    : '—';
// One row: what, our figure, the reference, ratio, goal, and whether the goal holds.
function row(what, ours, reference, ratio, goal, met) {
  rows.push([
    what,
    ours,
    reference,
    Number.isFinite(ratio) ? ratio.toFixed(2) : '',
    goal,
    met === undefined ? '' : met ? 'met' : 'NOT met',
  ]);
}

// A figure against a reference, ratio ours ÷ reference, whose goal is a
// ratio of at most `limit`; without a limit the row only informs, `goal`
// then says what is expected.
function against(what, ours, reference, referenceLabel, limit, goal = `≤ ${limit?.toFixed(2)}`) {
  const ratio = ours / reference;
  row(
    what,
    fmt(ours),
    `${fmt(reference)} ${referenceLabel}`,
    ratio,
    goal,
    limit === undefined ? undefined : ratio <= limit,
  );
}

const startup = json('startup.json');
if (startup) {
  const q = startup['quillaro-gui'],
    m = startup.MiniBrowser;
  against('PSS 3 s after painted, KiB (program + WebKit processes)', q.pss_kib, m.pss_kib, 'MiniBrowser', 1.0);
  if (q.uss_kib && m.uss_kib)
    against(
      'USS 3 s after painted, KiB (private pages only)',
      q.uss_kib,
      m.uss_kib,
      'MiniBrowser',
      undefined,
      '(≤ 1.00)',
    );
  against('spawn → page painted, ms', q.painted_ms, m.painted_ms, 'MiniBrowser', 1.0);
  against('spawn → unlock card painted, ms (with engine start)', q.card_ms, m.painted_ms, 'MiniBrowser page', 1.0);
  // The start's steps in between (the engine's own notes), in ms after the spawn.
  for (const [key, what] of [
    ['engine_started_ms', 'engine process started'],
    ['ready_written_ms', 'engine wrote "ready"'],
    ['config_asked_ms', '"configExists" reached the engine'],
    ['config_answered_ms', '"configExists" answered'],
  ]) {
    if (Number.isFinite(q[key])) row(`spawn → ${what}, ms`, fmt(q[key]), '', NaN, '', undefined);
  }
  row('PSS of the engine (node), KiB', fmt(q.engine_pss_kib), '', NaN, '', undefined);
}
// One JSON result per line and round; the median of the rounds' mean times.
const medianMean = (name) => {
  const means = text(name)
    .split('\n')
    .map((line) => {
      try {
        const r = JSON.parse(line);
        return r.total_ms / r.calls;
      } catch {
        return NaN;
      }
    })
    .filter(Number.isFinite)
    .sort((a, b) => a - b);
  if (means.length === 0) return { median: NaN, all: [] };
  return { median: means[Math.floor((means.length - 1) / 2)], all: means };
};
const floor = medianMean('floor.jsonl'),
  trip = medianMean('roundtrip.jsonl');
if (floor.all.length || trip.all.length) {
  const spread = (m) => m.all.map((t) => t.toFixed(3)).join(' ');
  // Speed relative to the floor: floor time / our time (1.0 = as fast as the floor).
  const ratio = floor.median / trip.median;
  row(
    `page round trip, median of ${trip.all.length} rounds' mean ms (floor: reply API)`,
    fmt(trip.median, 3),
    fmt(floor.median, 3) + ' floor',
    ratio,
    '≥ 0.90 of floor speed',
    ratio >= 0.9,
  );
  row('  rounds: program / floor', spread(trip), spread(floor), NaN, '', undefined);
  const viaEval = medianMean('floor_eval.jsonl');
  if (viaEval.all.length)
    row(
      '  minimal program answering by evaluating a script, mean ms',
      fmt(viaEval.median, 3),
      fmt(floor.median, 3) + ' floor',
      floor.median / viaEval.median,
      '(what the reply API saves)',
      undefined,
    );
}
const size = text('size.txt');
if (size) {
  const ui = /(\d+) bytes served, (\d+) bytes Brotli/.exec(size);
  const exe = /stripped (\d+) bytes/.exec(size);
  if (ui) {
    against('UI bytes served', +ui[1], 132000, 'goal', 1.0);
    against('UI bytes Brotli (q11, per file)', +ui[2], 52000, 'goal', 1.0);
  }
  const first = /first screen: \d+ files, (\d+) bytes served, (\d+) bytes Brotli/.exec(size);
  if (first) {
    against('… of them for the unlock screen, served', +first[1], 132000, 'goal', undefined, '(well below)');
    against('… of them for the unlock screen, Brotli', +first[2], 52000, 'goal', undefined, '(well below)');
  }
  if (exe) row('quillaro-gui stripped, bytes', fmt(+exe[1]), '', NaN, '', undefined);
}
const bridge = json('bridge.json');
if (bridge) {
  for (const [k, v] of Object.entries(bridge))
    if (typeof v === 'number' && !['calls', 'events'].includes(k)) row(`bridge: ${k}`, fmt(v), '', NaN, '', undefined);
}
const flood = json('flood.json');
if (flood) {
  row(
    'log flood: events received',
    `${fmt(flood.received)} of ${fmt(flood.expected)}`,
    '',
    NaN,
    'all',
    flood.received === flood.expected,
  );
  row('log flood: longest frame gap, ms', fmt(flood.max_frame_gap_ms), '', NaN, '', undefined);
  row(
    'log flood: host RSS first → max, KiB',
    `${fmt(flood.host_rss_kib.first)} → ${fmt(flood.host_rss_kib.max)}`,
    '',
    NaN,
    '',
    undefined,
  );
}
const link = text('link.txt');
for (const line of link.split('\n')) {
  const m = /^(round trips, one at a time|round trips, pipelined|events)\s+(\d+)\s+(\d+)\s+([\d.]+)/.exec(line);
  if (m) row(`engine link: ${m[1]}, per s`, fmt(+m[2]), fmt(+m[3]) + ' Node relay', +m[4], '', undefined);
}

const head = ['figure', 'quillaro-gui', 'reference', 'ratio', 'goal', ''];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (r) => '| ' + r.map((c, i) => String(c).padEnd(widths[i])).join(' | ') + ' |';
console.log(line(head));
console.log('|' + widths.map((w) => '-'.repeat(w + 2)).join('|') + '|');
for (const r of rows) console.log(line(r));
console.log(
  `load average: start ${text('load-start')
    .trim()
    .replace(/.*load average: /, '')}, end ${text('load-end')
    .trim()
    .replace(/.*load average: /, '')}`,
);
