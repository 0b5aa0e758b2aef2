// The same relay as the engine link, written as a Node.js parent with
// child_process and readline: spawn the engine, send request lines, match
// replies by id, hand events to a listener. Prints one JSON line of figures.
// Usage: node node_relay.mjs <engine script> <round trips> <in flight> <events>
import { spawn } from 'node:child_process';
import readline from 'node:readline';

const [script, roundTrips, inFlight, eventCount] = [
  process.argv[2],
  Number(process.argv[3]),
  Number(process.argv[4]),
  Number(process.argv[5]),
];

const child = spawn('node', [script, 'rpc'], { stdio: ['pipe', 'pipe', 'pipe'] });
const pending = new Map();
let nextId = 0;
let events = 0;
let onReady;
const ready = new Promise((resolve) => (onReady = resolve));

readline.createInterface({ input: child.stdout }).on('line', (line) => {
  let msg;
  try {
    msg = JSON.parse(line);
  } catch {
    return;
  }
  if (msg && typeof msg.event === 'string') {
    if (msg.event === 'ready') onReady();
    else events++;
    return;
  }
  if (msg && Number.isInteger(msg.id) && msg.id >= 0) {
    const slot = pending.get(msg.id);
    if (!slot) return;
    pending.delete(msg.id);
    if (typeof msg.error === 'string') slot.reject(new Error(msg.error));
    else slot.resolve(msg.result ?? null);
  }
});

function call(method, params = null) {
  const id = ++nextId;
  return new Promise((resolve, reject) => {
    pending.set(id, { resolve, reject });
    child.stdin.write(JSON.stringify({ id, method, params }) + '\n');
  });
}

await ready;
const params = { id: 'dkb-giro', field: 'label', value: 'Girokonto' };

const cpu = (since) => {
  const used = process.cpuUsage(since);
  return used.user + used.system;
};

let start = process.hrtime.bigint();
let cpuStart = process.cpuUsage();
for (let i = 0; i < roundTrips; i++) await call('echo', params);
const sequential = roundTrips / (Number(process.hrtime.bigint() - start) / 1e9);
const sequentialCpu = cpu(cpuStart) / roundTrips;

start = process.hrtime.bigint();
cpuStart = process.cpuUsage();
let issued = 0;
async function worker() {
  while (issued < roundTrips) {
    issued++;
    await call('echo', params);
  }
}
await Promise.all(Array.from({ length: inFlight }, worker));
const pipelined = roundTrips / (Number(process.hrtime.bigint() - start) / 1e9);
const pipelinedCpu = cpu(cpuStart) / roundTrips;

start = process.hrtime.bigint();
cpuStart = process.cpuUsage();
await call('events', { count: eventCount });
if (events !== eventCount) throw new Error(`lost events: ${events} of ${eventCount}`);
const eventsPerSecond = eventCount / (Number(process.hrtime.bigint() - start) / 1e9);
const eventsCpu = cpu(cpuStart) / eventCount;

console.log(JSON.stringify({ sequential, pipelined, events: eventsPerSecond, sequentialCpu, pipelinedCpu, eventsCpu }));
child.stdin.end();
