// An engine run against the plain script's, for the benchmarks that run both
// in rounds: each side's median wall and CPU time (ms) with what
// `counts(firstRound)` takes from its first round, and the ratios of the two.
// `rounds` rounds of both runs, the order alternating so that neither always
// goes first; resolves { engine: [figures…], plain: [figures…] }.
export async function alternating(rounds, engineRun, plainRun) {
  const figures = { engine: [], plain: [] };
  for (let r = 0; r < rounds; r += 1) {
    const pair = r % 2 === 0 ? [engineRun, plainRun] : [plainRun, engineRun];
    for (const run of pair) (run === engineRun ? figures.engine : figures.plain).push(await run());
  }
  return figures;
}

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];
const round1 = (x) => Math.round(x * 10) / 10;
const ratio = (a, b) => Math.round((a / b) * 100) / 100;

/**
 * @param {{ engine: { ms: number, cpuMs: number }[], plain: { ms: number, cpuMs: number }[] }} figures
 * @param {(first: any) => object} counts
 */
export function sideBySide(figures, counts) {
  const side = (xs) => ({
    ms: round1(median(xs.map((x) => x.ms))),
    cpuMs: round1(median(xs.map((x) => x.cpuMs))),
    ...counts(xs[0]),
  });
  const engine = side(figures.engine);
  const plain = side(figures.plain);
  return {
    engine,
    plain,
    wallRatio: ratio(engine.ms, plain.ms),
    cpuRatio: ratio(engine.cpuMs, plain.cpuMs),
    roundRatios: figures.engine.map((f, i) => ratio(f.ms, figures.plain[i].ms)),
  };
}
