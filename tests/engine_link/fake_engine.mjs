// Scripted stand-in engine for the engine link's tests, started as
// "node <dir>/src/cli.mjs rpc". Request methods:
//   raw     {out, err, outBytes, errBytes}: writes the texts as given ("$ID" becomes the
//           request id) or the byte arrays to stdout / stderr; no reply of its own
//   big     {size}: replies with a result text of that many "x"
//   whoami  replies with {"cwd"}
//   env     {name}: replies with that environment variable's value, or null
//   silent  never replies
//   exit    exits at once without a reply
//   other   replies {"id", "result": {"method", "params"}}, after writing the
//           text params.before to stdout when there is one (a run's events)
// FAKE_ENGINE_LOG: file that receives every byte read from stdin.
// FAKE_ENGINE_MODE=stall: closes stdout and reads nothing until FAKE_ENGINE_GO exists.
// FAKE_ENGINE_MODE=deaf, mute: see below.
import fs from 'node:fs';
import readline from 'node:readline';

// Never outlive a test run by much.
setTimeout(() => process.exit(0), 120_000).unref();

const write = (data) => process.stdout.write(data);

function handle(line) {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  const { id, method, params } = msg;
  const p = params ?? {};
  switch (method) {
    case 'raw':
      if (p.out) write(p.out.replaceAll('$ID', String(id)));
      if (p.outBytes) write(Buffer.from(p.outBytes));
      if (p.err) process.stderr.write(p.err);
      if (p.errBytes) process.stderr.write(Buffer.from(p.errBytes));
      break;
    case 'big':
      write(JSON.stringify({ id, result: 'x'.repeat(p.size) }) + '\n');
      break;
    case 'env':
      write(JSON.stringify({ id, result: process.env[p.name] ?? null }) + '\n');
      break;
    case 'whoami':
      write(JSON.stringify({ id, result: { cwd: process.cwd() } }) + '\n');
      break;
    case 'silent':
      break;
    case 'exit':
      process.exit(0);
      break;
    default:
      if (typeof p.before === 'string') write(p.before);
      write(JSON.stringify({ id, result: { method, params } }) + '\n');
  }
}

if (process.env.FAKE_ENGINE_MODE === 'deaf') {
  // Reads nothing; once FAKE_ENGINE_GO exists it closes its stdin but keeps its
  // stdout open until FAKE_ENGINE_STOP exists.
  write('{"event":"ready"}\n');
  let inputOpen = true;
  setInterval(() => {
    if (fs.existsSync(process.env.FAKE_ENGINE_STOP)) process.exit(0);
    if (inputOpen && fs.existsSync(process.env.FAKE_ENGINE_GO)) {
      fs.closeSync(0);
      inputOpen = false;
    }
  }, 10);
} else if (process.env.FAKE_ENGINE_MODE === 'mute') {
  // Reads nothing; once FAKE_ENGINE_GO exists it closes its stdout but keeps
  // running, still not reading, until FAKE_ENGINE_STOP exists.
  write('{"event":"ready"}\n');
  let outputOpen = true;
  setInterval(() => {
    if (fs.existsSync(process.env.FAKE_ENGINE_STOP)) process.exit(0);
    if (outputOpen && fs.existsSync(process.env.FAKE_ENGINE_GO)) {
      fs.closeSync(1);
      outputOpen = false;
    }
  }, 10);
} else if (process.env.FAKE_ENGINE_MODE === 'stall') {
  fs.closeSync(1);
  const timer = setInterval(() => {
    if (!fs.existsSync(process.env.FAKE_ENGINE_GO)) return;
    clearInterval(timer);
    const log = process.env.FAKE_ENGINE_LOG;
    process.stdin.on('data', (chunk) => log && fs.appendFileSync(log, chunk));
    process.stdin.on('end', () => process.exit(0));
  }, 10);
} else {
  const log = process.env.FAKE_ENGINE_LOG;
  if (log) process.stdin.on('data', (chunk) => fs.appendFileSync(log, chunk));
  const lines = readline.createInterface({ input: process.stdin });
  lines.on('line', handle);
  lines.on('close', () => process.exit(0));
  write('{"event":"ready"}\n');
}
