// A local HTTPS stand-in for OVH's API on 127.0.0.1, with a throw-away
// certificate made by openssl (trusted by the engine through
// NODE_EXTRA_CA_CERTS). It answers /auth/time, /me/bill, /me/bill/{id} and
// the bills' PDF links, and checks every signed request exactly: application
// key, consumer key, a timestamp within 5 s of its own clock, and
//   X-Ovh-Signature = "$1$" + sha1(AS+"+"+CK+"+"+METHOD+"+"+URL+"+"+BODY+"+"+TS)
// where URL is "https://" + the request's Host header + its path.
//
// Per consumer key the fake can also misbehave (see `behaviours`), so one run
// can meet several faults in turn.
import { execFileSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// A small PDF whose bytes differ per bill.
export function pdfBytes(billId) {
  return Buffer.from(`%PDF-1.4\n% Rechnung ${billId}\n${'x'.repeat(4000)}\n%%EOF\n`);
}

function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync('openssl', [
    'req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
    '-keyout', key, '-out', cert, '-days', '1', '-subj', '/CN=127.0.0.1',
    '-addext', 'subjectAltName=IP:127.0.0.1',
  ], { stdio: 'ignore' });
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert };
}

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

/**
 * Starts the fake. Options:
 *   keys         { appKey, appSecret, consumerKey } it accepts
 *   bills        [{ id, date, amount, pdf: 'ok' | 'html' | 'midway' | 'stall' }]
 *              (midway: the link breaks off after 1000 bytes; stall: it stops sending)
 *   clockOffset  seconds its clock runs ahead of the local one (may be negative)
 *   behaviours   consumerKey → 'malformed' (/me/bill answers no list) |
 *                'hang' (/me/bill never answers); such keys pass the checks
 * Resolves with { endpoint, caFile, env, requests, verified, rejected,
 * signatures, pdfPassword, close() }.
 */
export async function startOvhFake({ keys, bills = [], clockOffset = 0, behaviours = {} }) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-ovh-fake-'));
  const { key, cert, certFile } = makeCertificate(dir);
  const pdfPassword = crypto.randomBytes(8).toString('hex');
  const now = () => Math.round(Date.now() / 1000) + clockOffset;
  const fake = {
    caFile: certFile,
    requests: [], // "METHOD path" of every request, query left out
    verified: 0,
    rejected: [], // why each refused request was refused
    signatures: [],
    pdfPassword,
  };
  const sockets = new Set();

  const checkSigned = (req) => {
    const h = req.headers;
    if (h['x-ovh-application'] !== keys.appKey) return 'Invalid application key';
    const ck = h['x-ovh-consumer'];
    if (ck !== keys.consumerKey && !Object.hasOwn(behaviours, ck)) return 'This credential does not exist';
    const ts = Number(h['x-ovh-timestamp']);
    if (!Number.isInteger(ts) || Math.abs(ts - now()) > 5) return 'Invalid timestamp';
    const url = `https://${h.host}${req.url}`;
    const expected = `$1$${crypto.createHash('sha1').update([keys.appSecret, ck, req.method, url, '', ts].join('+')).digest('hex')}`;
    fake.signatures.push(h['x-ovh-signature']);
    if (h['x-ovh-signature'] !== expected) return 'Invalid signature';
    return null;
  };

  const server = https.createServer({ key, cert }, (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    fake.requests.push(`${req.method} ${url.pathname}`);
    if (req.method === 'GET' && url.pathname === '/1.0/auth/time') return json(res, 200, now());

    const pdf = /^\/pdf\/([^/]+)$/.exec(url.pathname);
    if (pdf) {
      const bill = bills.find((b) => b.id === pdf[1]);
      if (!bill || url.searchParams.get('passwd') !== pdfPassword) return json(res, 404, { message: 'not found' });
      const bytes = pdfBytes(bill.id);
      if (bill.pdf === 'html') {
        res.writeHead(200, { 'Content-Type': 'text/html' });
        return res.end('<html><body>Bitte melden Sie sich an.</body></html>');
      }
      res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': bytes.length });
      if (bill.pdf === 'midway' || bill.pdf === 'stall') {
        res.write(bytes.subarray(0, 1000));
        if (bill.pdf === 'midway') setTimeout(() => req.socket.destroy(), 50);
        return undefined;
      }
      return res.end(bytes);
    }

    const refused = checkSigned(req);
    if (refused) {
      fake.rejected.push(refused);
      return json(res, refused === 'Invalid timestamp' ? 400 : 403, { errorCode: 'INVALID_CREDENTIAL', message: refused });
    }
    fake.verified += 1;
    const behaviour = behaviours[req.headers['x-ovh-consumer']];
    if (req.method === 'GET' && url.pathname === '/1.0/me/bill') {
      if (behaviour === 'hang') return undefined;
      if (behaviour === 'malformed') return json(res, 200, { bills: 'FR1' });
      return json(res, 200, bills.map((b) => b.id));
    }
    const one = /^\/1\.0\/me\/bill\/([^/]+)$/.exec(url.pathname);
    const bill = one && bills.find((b) => b.id === decodeURIComponent(one[1]));
    if (req.method === 'GET' && bill) {
      return json(res, 200, {
        billId: bill.id,
        date: `${bill.date}T10:00:00+01:00`,
        orderId: 4711,
        password: pdfPassword,
        pdfUrl: `https://${req.headers.host}/pdf/${bill.id}?reference=${bill.id}&passwd=${pdfPassword}`,
        url: `https://${req.headers.host}/html/${bill.id}?passwd=${pdfPassword}`,
        priceWithoutTax: { currencyCode: 'EUR', text: '10.00 €', value: 10 },
        priceWithTax: { currencyCode: 'EUR', text: bill.amount, value: 11.9 },
      });
    }
    return json(res, 404, { message: `The requested object (${url.pathname}) does not exist` });
  });
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  fake.endpoint = `https://127.0.0.1:${port}/1.0`;
  fake.env = { QUILLARO_OVH_ENDPOINT: fake.endpoint, NODE_EXTRA_CA_CERTS: certFile };
  fake.close = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  return fake;
}
