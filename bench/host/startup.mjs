// Cold start of the product executable: from spawning the process to the
// page's first script (the UI's start sequence asking for the engine, which a
// stand-in engine timestamps at its own start). Needs DISPLAY and a build:
//   QUILLARO_BUILD_DIR=build node bench/host/startup.mjs [runs]
import { spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { makeFixture } from '../../tests/e2e/lib/fixture.mjs';

const runs = Number(process.argv[2] ?? 5);
const exe = path.join(path.resolve(process.env.QUILLARO_BUILD_DIR ?? 'build'), 'quillaro-gui');
const engine = `
import { writeFileSync } from 'node:fs';
writeFileSync(new URL('../started', import.meta.url), String(Date.now() - Math.round(process.uptime() * 1000)));
setTimeout(() => {}, 10000);
`;

const results = [];
for (let i = 0; i < runs; i++) {
  const fixture = makeFixture({ engine });
  const begin = Date.now();
  const gui = spawn(exe, [], { cwd: fixture.cwd, env: fixture.env, stdio: 'ignore' });
  const marker = path.join(fixture.root, 'started');
  while (!existsSync(marker) || readFileSync(marker, 'utf8') === '') await new Promise((r) => setTimeout(r, 5));
  results.push(Number(readFileSync(marker, 'utf8')) - begin);
  gui.kill('SIGTERM');
  await new Promise((r) => gui.once('exit', r));
  fixture.remove();
}
results.sort((a, b) => a - b);
console.log(JSON.stringify({ runs, ms: results, median_ms: results[Math.floor(runs / 2)] }));
