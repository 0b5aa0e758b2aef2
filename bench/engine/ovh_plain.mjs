// The plain script the OVH benchmark compares the engine with: the same
// requests with the same libraries (OVH's wrapper signs, node:https with a
// keep-alive agent carries them), each bill's PDF written with one
// writeFile, and nothing else: no bounds, checks, pacing, logging or
// bookkeeping.
//   node bench/engine/ovh_plain.mjs ENDPOINT DIR   (keys as JSON on stdin;
//   NODE_EXTRA_CA_CERTS trusts the fake)
// Prints {"ms", "cpuMs", "files", "requests"} for the fetch, start-up left out.
import fs from 'node:fs/promises';
import https from 'node:https';
import { createRequire } from 'node:module';
import path from 'node:path';
import { performance } from 'node:perf_hooks';

const require = createRequire(new URL('../../src/package.json', import.meta.url));
const ovh = require('@ovhcloud/node-ovh');
const [endpoint, dir] = process.argv.slice(2);
let input = '';
for await (const chunk of process.stdin) input += chunk;
const keys = JSON.parse(input);
const signer = ovh({ ...keys, warn: () => {}, debug: false });
const agent = new https.Agent({ keepAlive: true, maxSockets: 4 });

let requests = 0;
function get(url, headers = {}) {
  requests += 1;
  return new Promise((resolve, reject) => {
    https
      .get(url, { headers, agent }, (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => resolve({ status: res.statusCode, body: Buffer.concat(chunks) }));
        res.on('error', reject);
      })
      .on('error', reject);
  });
}

const api = async (p, signed = true) => {
  const url = `${endpoint}${p}`;
  const headers = { 'Content-Type': 'application/json', 'X-Ovh-Application': keys.appKey };
  if (signed) {
    const ts = Math.round(Date.now() / 1000) + timeDiff;
    headers['X-Ovh-Timestamp'] = String(ts);
    headers['X-Ovh-Consumer'] = keys.consumerKey;
    headers['X-Ovh-Signature'] = signer.signRequest('GET', url, '', ts);
  }
  const { status, body } = await get(url, headers);
  if (status !== 200) throw new Error(`${p}: HTTP ${status}`);
  return JSON.parse(body.toString('utf8'));
};

const cpu0 = process.cpuUsage();
const t0 = performance.now();
let timeDiff = 0;
timeDiff = (await api('/auth/time', false)) - Math.round(Date.now() / 1000);
const ids = await api('/me/bill');
let files = 0;
for (const id of ids) {
  const bill = await api(`/me/bill/${encodeURIComponent(id)}`);
  const pdf = await get(bill.pdfUrl);
  await fs.writeFile(path.join(dir, `${bill.date.slice(0, 10)}_${id}.pdf`), pdf.body);
  files += 1;
}
const ms = performance.now() - t0;
const cpu = process.cpuUsage(cpu0);
agent.destroy();
process.stdout.write(`${JSON.stringify({ ms, cpuMs: (cpu.user + cpu.system) / 1000, files, requests })}\n`);
