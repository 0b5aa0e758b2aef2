// A throw-away folder for one end-to-end test: <tmp>/src/cli.mjs (a scripted
// engine), <tmp>/a/b as the browser's working directory (so the host finds
// the engine at ../../src/cli.mjs), and <tmp>/bin first on PATH with a
// stand-in xdg-open that appends its arguments to <tmp>/opened.log. Documents
// the page opens are only recorded, as "open <path>" lines in
// <tmp>/opened-documents.log (QUILLARO_TEST_OPEN_LOG of the test build), and
// the save dialog shows nothing (QUILLARO_TEST_SAVE_PATH).
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, existsSync, rmSync, chmodSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Records every request line; answers "echo" with its params, "configExists"
// with false, "emit" by writing the given event lines first (and those in
// "after" behind its reply), anything else null.
export const SCRIPTED_ENGINE = `
import { appendFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
const here = (name) => new URL('../' + name, import.meta.url);
appendFileSync(here('starts.log'), process.pid + '\\n');
const send = (value) => process.stdout.write(JSON.stringify(value) + '\\n');
send({ event: 'ready' });
createInterface({ input: process.stdin }).on('line', (line) => {
  appendFileSync(here('requests.log'), line + '\\n');
  const { id, method, params } = JSON.parse(line);
  if (method === 'echo') return send({ id, result: params });
  if (method === 'configExists') return send({ id, result: false });
  if (method === 'emit') {
    for (const event of params.events) send(event);
    send({ id, result: null });
    for (const event of params.after ?? []) send(event);
    return;
  }
  send({ id, result: null });
});
`;

export function makeFixture({ engine = SCRIPTED_ENGINE } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), 'quillaro-e2e-'));
  const cwd = path.join(root, 'a', 'b');
  mkdirSync(cwd, { recursive: true });
  mkdirSync(path.join(root, 'src'));
  mkdirSync(path.join(root, 'bin'));
  writeFileSync(path.join(root, 'src', 'cli.mjs'), engine);
  const opener = path.join(root, 'bin', 'xdg-open');
  writeFileSync(opener, `#!/bin/sh\nprintf '%s\\n' "$@" >> '${path.join(root, 'opened.log')}'\n`);
  chmodSync(opener, 0o755);
  const read = (name) => {
    const file = path.join(root, name);
    return existsSync(file) ? readFileSync(file, 'utf8').split('\n').filter(Boolean) : [];
  };
  return {
    root,
    cwd,
    env: {
      ...process.env,
      PATH: `${path.join(root, 'bin')}:${process.env.PATH}`,
      QUILLARO_TEST_OPEN_LOG: path.join(root, 'opened-documents.log'),
      // The save dialog answers "cancelled" unless a test names a path.
      QUILLARO_TEST_SAVE_PATH: '',
    },
    requests: () => read('requests.log').map((l) => JSON.parse(l)),
    starts: () => read('starts.log'),
    opened: () => read('opened.log'),
    openedDocuments: () => read('opened-documents.log'),
    // The engine may still be finishing a write as the program ends: removal
    // retries while files appear, and a folder left over only warns, so the
    // clean-up of later hooks (mock desktop buses) still runs.
    remove: () => {
      try {
        rmSync(root, { recursive: true, force: true, maxRetries: 10, retryDelay: 50 });
      } catch (e) {
        console.warn(`could not remove ${root}: ${e.message}`);
      }
    },
  };
}

/** Invokes a host command from the page; resolves to {ok, value} or {ok: false, error}. */
export function invoke(session, cmd, args) {
  return session.executeAsync(
    `const done = arguments[arguments.length - 1];
     const [cmd, args] = arguments;
     window.__HOST_INTERNALS__.invoke(cmd, args ?? undefined).then(
       (value) => done({ ok: true, value: value === undefined ? null : value }),
       (error) => done({ ok: false, error: String(error) }));`,
    cmd,
    args ?? null,
  );
}
