// JSON lines over standard input and output. Each request line
// {"id","method","params"} gets exactly one reply line {"id","result"} or
// {"id","error"}; requests are served concurrently. Lines that cannot be
// answered (no JSON, no id) are reported on standard error without their
// content, since a request may carry the master password. A line longer
// than MAX_LINE_BYTES is not read into memory; it gets an error reply when
// its id can be seen at its start.
import { approvalLimitMs } from './challenges.mjs';
import { Engine } from './engine.mjs';
import { RpcError } from './errors.mjs';
import { leadingId, MAX_LINE_BYTES, readLines } from './lines.mjs';
import { configDir, documentsRoot, runStepMs } from './paths.mjs';

export function serve({
  input = process.stdin,
  output = process.stdout,
  errout = process.stderr,
  env = process.env,
} = {}) {
  let outputOpen = true;
  output.on('error', () => {
    // The reader went away (EPIPE): nothing more can be delivered.
    outputOpen = false;
  });
  const writeLine = (obj) => {
    if (outputOpen) output.write(`${JSON.stringify(obj)}\n`);
  };
  const warn = (text) => errout.write(`${text}\n`);

  const engine = new Engine({
    configDir: configDir(env),
    documentsRoot: documentsRoot(env),
    stepMs: runStepMs(env),
    approvalMs: approvalLimitMs(env),
    emit: (event, payload) => writeLine({ event, payload }),
  });

  const handle = (line) => {
    if (line.trim() === '') return;
    let req;
    try {
      req = JSON.parse(line);
    } catch {
      warn('Anfrage ignoriert: keine gültige JSON-Zeile.');
      return;
    }
    if (req === null || typeof req !== 'object' || Array.isArray(req)) {
      warn('Anfrage ignoriert: kein JSON-Objekt.');
      return;
    }
    const { id } = req;
    if (!((typeof id === 'number' && Number.isFinite(id)) || typeof id === 'string')) {
      warn('Anfrage ignoriert: "id" fehlt oder ist ungültig.');
      return;
    }
    if (typeof req.method !== 'string' || req.method === '') {
      writeLine({ id, error: 'Ungültige Anfrage: "method" fehlt.' });
      return;
    }
    let pending;
    try {
      pending = Promise.resolve(engine.call(req.method, req.params));
    } catch (err) {
      pending = Promise.reject(err);
    }
    pending.then(
      (result) => writeLine({ id, result: result === undefined ? null : result }),
      (err) => {
        if (err instanceof RpcError) {
          writeLine({ id, error: err.message });
        } else {
          warn(`Interner Fehler bei "${req.method}": ${err && err.message}`);
          writeLine({ id, error: `Interner Fehler: ${err && err.message}` });
        }
      },
    );
  };

  const tooLong = (head) => {
    const id = leadingId(head);
    const text = `Anfrage zu lang: höchstens ${MAX_LINE_BYTES / (1024 * 1024)} MiB je Zeile.`;
    if (id === undefined) warn(`Anfrage ignoriert: ${text}`);
    else writeLine({ id, error: text });
  };
  readLines(input, { onLine: handle, onTooLong: tooLong });
  writeLine({ event: 'ready' });
  return engine;
}
