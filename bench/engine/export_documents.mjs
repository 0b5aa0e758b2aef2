// "exportDocuments" of one document of N MiB (default 1024, a sparse file):
// the time and the engine's peak resident memory while it writes the ZIP,
// beside the memory before. The ZIP is written as a stream, so the peak
// stays far below the document's size. Runs the engine's Engine class in
// this process (its memory is this process's).
//   node bench/engine/export_documents.mjs [mebibytes=1024]
// Prints one JSON line.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Engine } from '../../src/engine/engine.mjs';
import { CLI, PASSWORD } from '../../tests/engine/engine-client.mjs';

const mebibytes = Number(process.argv[2] ?? 1024);
const mib = (bytes) => Math.round(bytes / 2 ** 20);
const base = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-bench-export-'));
try {
  const configDir = path.join(base, 'cfg');
  const root = path.join(base, 'docs');
  fs.mkdirSync(path.join(root, 'Bank'), { recursive: true });
  const fd = fs.openSync(path.join(root, 'Bank', '2025-01-31_Gross.pdf'), 'w');
  fs.ftruncateSync(fd, mebibytes * 2 ** 20);
  fs.closeSync(fd);
  execFileSync(process.execPath, [CLI, 'init'], {
    env: { ...process.env, QUILLARO_CONFIG_DIR: configDir },
    input: `${PASSWORD}\n`,
    stdio: ['pipe', 'ignore', 'pipe'],
  });
  const engine = new Engine({ configDir, documentsRoot: root, stepMs: 1, emit: () => {} });
  await engine.call('unlock', { password: PASSWORD });
  await engine.call('addAccount', { account: { id: 'bank', label: 'Bank', source: 'dkb', folder: 'Bank' } });
  const before = process.memoryUsage().rss;
  let peak = before;
  const sampler = setInterval(() => (peak = Math.max(peak, process.memoryUsage().rss)), 10);
  const start = Date.now();
  const result = await engine.call('exportDocuments', { path: path.join(base, 'out.zip') });
  clearInterval(sampler);
  console.log(
    JSON.stringify({
      documentMiB: mebibytes,
      zipMiB: mib(result.bytes),
      ms: Date.now() - start,
      rssBeforeMiB: mib(before),
      rssPeakMiB: mib(peak),
    }),
  );
} finally {
  fs.rmSync(base, { recursive: true, force: true });
}
