// Echo engine for the engine-link benchmark, started as "<script> rpc".
//   echo   {any}: replies with the params as the result
//   events {count}: emits that many "tick" events, then replies
import readline from 'node:readline';

const lines = readline.createInterface({ input: process.stdin });
lines.on('line', (line) => {
  const { id, method, params } = JSON.parse(line);
  if (method === 'events') {
    // Batch writes so the engine side is not the bottleneck being measured.
    let batch = '';
    for (let i = 0; i < params.count; i++) {
      batch += `{"event":"tick","payload":{"i":${i}}}\n`;
      if (batch.length > 1 << 16) {
        process.stdout.write(batch);
        batch = '';
      }
    }
    process.stdout.write(batch + JSON.stringify({ id, result: params.count }) + '\n');
  } else {
    process.stdout.write(JSON.stringify({ id, result: params }) + '\n');
  }
});
lines.on('close', () => process.exit(0));
process.stdout.write('{"event":"ready"}\n');
