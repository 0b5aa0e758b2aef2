// A local HTTPS stand-in for OVH's API on 127.0.0.1, with a throw-away
// certificate made by openssl (trusted by the engine through
// NODE_EXTRA_CA_CERTS). It answers /auth/time, /me/bill, /me/bill/{id} and
// the bills' PDF links, and checks every signed request exactly: application
// key, consumer key, a timestamp within 5 s of its own clock, and
//   X-Ovh-Signature = "$1$" + sha1(AS+"+"+CK+"+"+METHOD+"+"+URL+"+"+BODY+"+"+TS)
// where URL is "https://" + the request's Host header + its path.
// Refusals carry the real API's bodies: { errorCode, httpCode, message }.
//
// Per consumer key the fake can also misbehave (see `behaviours`), so one run
// can meet several faults in turn, and it can enforce a rate limit.
import crypto from 'node:crypto';
import { startLocalHttps } from './local-https.mjs';

// A small PDF whose bytes differ per bill.
export function pdfBytes(billId) {
  return Buffer.from(`%PDF-1.4\n% Rechnung ${billId}\n${'x'.repeat(4000)}\n%%EOF\n`);
}

// A PDF of exactly `size` bytes (at least 40).
export function sizedPdf(billId, size) {
  const head = `%PDF-1.4\n% Rechnung ${billId}\n`;
  const foot = '\n%%EOF\n';
  return Buffer.from(`${head}${'x'.repeat(Math.max(0, size - head.length - foot.length))}${foot}`);
}

const json = (res, status, body) => {
  res.writeHead(status, { 'Content-Type': 'application/json' });
  res.end(JSON.stringify(body));
};

/**
 * Starts the fake. Options:
 *   keys         { appKey, appSecret, consumerKey } it accepts
 *   bills        [{ id, date, amount, pdf, size }], pdf one of
 *                  ok        the PDF (size: its length, default about 4 KB)
 *                  html      a login page with status 200
 *                  midway    breaks off after 1000 bytes (Content-Length set)
 *                  truncated closes the connection after 1000 bytes without
 *                            Content-Length, so the cut looks like an end
 *                  stall     stops sending 1000 bytes before the end
 *                  drip      sends one byte every 50 ms for ever
 *                  404       "not yet available": HTTP 404
 *                  foreign   the bill's pdfUrl names another host (localhost)
 *                  redirect  the link redirects to another host (localhost)
 *   clockOffset  seconds its clock runs ahead of the local one (may be negative)
 *   behaviours   consumerKey → what the API does for that key, which passes
 *                the checks:
 *                  malformed        /me/bill answers no list
 *                  hang             /me/bill never answers
 *                  endless          /me/bill sends a JSON text that never ends
 *                  aborted          /me/bill breaks off midway
 *                  pending          403 "This credential is not valid"
 *                  no-list-right    403 NOT_GRANTED_CALL on /me/bill
 *                  no-detail-right  403 NOT_GRANTED_CALL on /me/bill/{id}
 *                  maintenance      503 with an HTML page on every call
 *                  slow-gateway     408 with an HTML page on /me/bill
 *   rateLimit    { calls, retryAfter, lifts }: `calls` API calls go through,
 *                then 429 with Retry-After: retryAfter seconds until that
 *                pause is over and `calls` more go through (never when
 *                lifts is false); at most `calls` per `retryAfter` seconds
 * Resolves with { endpoint, caFile, env, requests, hosts, verified, rejected,
 * signatures, pdfPassword, limited, duringPause, hangs, apiTimes, rateLimit,
 * connections(), close() }.
 */
export async function startOvhFake({ keys, bills = [], clockOffset = 0, behaviours = {}, rateLimit }) {
  const pdfPassword = crypto.randomBytes(8).toString('hex');
  const now = () => Math.round(Date.now() / 1000) + clockOffset;
  const fake = {
    caFile: '', // set once the server is up
    requests: [], // "METHOD path" of every request, query left out
    hosts: [], // the Host header of every request
    verified: 0,
    rejected: [], // why each refused request was refused
    signatures: [],
    pdfPassword,
    limited: 0, // API calls answered 429
    duringPause: [], // API calls that came while a Retry-After pause was running
    hangs: [], // promises that settle when the socket of a never-answered call closes
    apiTimes: [], // when each API call came (Date.now())
    rateLimit, // may be changed between runs
  };
  let pauseUntil = 0;

  // The real API's refusals.
  const REFUSALS = {
    'Invalid application key': [403, 'INVALID_KEY'],
    'This credential does not exist': [403, 'INVALID_CREDENTIAL'],
    'This credential is not valid': [403, 'INVALID_CREDENTIAL'],
    'This call has not been granted': [403, 'NOT_GRANTED_CALL'],
    'Invalid timestamp': [400, 'INVALID_TIMESTAMP'],
    'Invalid signature': [400, 'INVALID_SIGNATURE'],
  };
  const STATUS_TEXT = { 400: 'Bad Request', 403: 'Forbidden' };
  const refuse = (res, message) => {
    const [status, errorCode] = REFUSALS[message];
    json(res, status, { class: 'Client::Forbidden', errorCode, httpCode: `${status} ${STATUS_TEXT[status]}`, message });
  };
  const htmlPage = (res, status) => {
    res.writeHead(status, { 'Content-Type': 'text/html' });
    res.end(`<html><head><title>${status}</title></head><body><h1>Service indisponible</h1></body></html>`);
  };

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

  // True when the call is over the rate limit (and answers it with 429). A
  // budget of `calls` is let through; the next call starts a pause of
  // Retry-After seconds, after which (unless the limit never lifts) the
  // budget is full again. So whatever the engine's speed, it meets the limit.
  let budget;
  const overLimit = (res) => {
    const t = Date.now();
    fake.apiTimes.push(t);
    const { rateLimit } = fake;
    if (rateLimit === undefined) {
      budget = undefined;
      return false;
    }
    if (t < pauseUntil) fake.duringPause.push(t);
    budget ??= rateLimit.calls;
    if (budget === 0 && rateLimit.lifts !== false && pauseUntil !== 0 && t >= pauseUntil) budget = rateLimit.calls;
    if (budget > 0) {
      budget -= 1;
      return false;
    }
    fake.limited += 1;
    pauseUntil = Math.max(pauseUntil, t + rateLimit.retryAfter * 1000);
    res.writeHead(429, { 'Content-Type': 'application/json', 'Retry-After': String(rateLimit.retryAfter) });
    res.end(JSON.stringify({ class: 'Client::TooManyRequests', message: 'Too many requests' }));
    return true;
  };

  const hang = (req) => fake.hangs.push(new Promise((resolve) => req.socket.on('close', resolve)));

  const servePdf = (req, res, billId, query) => {
    const bill = bills.find((b) => b.id === billId);
    if (!bill || query.get('passwd') !== pdfPassword) return json(res, 404, { message: 'not found' });
    const bytes = bill.size === undefined ? pdfBytes(bill.id) : sizedPdf(bill.id, bill.size);
    // The target of a redirect serves the PDF itself.
    switch (query.get('moved') === '1' ? 'ok' : bill.pdf) {
      case 'html':
        res.writeHead(200, { 'Content-Type': 'text/html' });
        return res.end('<html><body>Bitte melden Sie sich an.</body></html>');
      case '404':
        return json(res, 404, { message: 'The requested object does not exist' });
      case 'redirect':
        res.writeHead(302, {
          Location: `https://localhost:${req.socket.localPort}/pdf/${bill.id}?passwd=${pdfPassword}&moved=1`,
        });
        return res.end();
      case 'truncated':
        // No Content-Length and no chunking: the close is the body's end.
        res.useChunkedEncodingByDefault = false;
        res.shouldKeepAlive = false;
        res.writeHead(200, { 'Content-Type': 'application/pdf', Connection: 'close' });
        res.write(bytes.subarray(0, 1000));
        return setTimeout(() => res.end(() => req.socket.end()), 20);
      case 'drip': {
        res.writeHead(200, { 'Content-Type': 'application/pdf' });
        res.write('%PDF-');
        const timer = setInterval(() => res.write('x'), 50);
        req.socket.on('close', () => clearInterval(timer));
        return undefined;
      }
      case 'midway':
      case 'stall':
        res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': bytes.length });
        res.write(bytes.subarray(0, bill.pdf === 'midway' ? 1000 : Math.max(1000, bytes.length - 1000)));
        if (bill.pdf === 'midway') setTimeout(() => req.socket.destroy(), 50);
        return undefined;
      default:
        res.writeHead(200, { 'Content-Type': 'application/pdf', 'Content-Length': bytes.length });
        return res.end(bytes);
    }
  };

  const server = await startLocalHttps('quillaro-ovh-fake', (req, res) => {
    const url = new URL(req.url, 'https://127.0.0.1');
    fake.requests.push(`${req.method} ${url.pathname}`);
    fake.hosts.push(req.headers.host);

    const pdf = /^\/pdf\/([^/]+)$/.exec(url.pathname);
    if (pdf) return servePdf(req, res, pdf[1], url.searchParams);

    if (overLimit(res)) return undefined;
    const behaviour = behaviours[req.headers['x-ovh-consumer']];
    if (behaviour === 'maintenance') return htmlPage(res, 503);
    if (req.method === 'GET' && url.pathname === '/1.0/auth/time') return json(res, 200, now());

    const refused = checkSigned(req);
    if (refused) {
      fake.rejected.push(refused);
      return refuse(res, refused);
    }
    fake.verified += 1;
    if (behaviour === 'pending') return refuse(res, 'This credential is not valid');
    if (req.method === 'GET' && url.pathname === '/1.0/me/bill') {
      switch (behaviour) {
        case 'hang':
          return hang(req);
        case 'malformed':
          return json(res, 200, { bills: 'FR1' });
        case 'no-list-right':
          return refuse(res, 'This call has not been granted');
        case 'slow-gateway':
          return htmlPage(res, 408);
        case 'aborted':
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.write('["FR1", "FR2", ');
          return setTimeout(() => req.socket.destroy(), 50);
        case 'endless': {
          // A list that never ends, written as fast as the reader takes it.
          hang(req);
          res.writeHead(200, { 'Content-Type': 'application/json' });
          res.write('[');
          const chunk = Buffer.from('"FR0000000000000000000000000000",'.repeat(2000));
          const pump = () => {
            while (!req.socket.destroyed && res.write(chunk));
          };
          res.on('error', () => {});
          res.on('drain', pump);
          return pump();
        }
        default:
          return json(
            res,
            200,
            bills.map((b) => b.id),
          );
      }
    }
    const one = /^\/1\.0\/me\/bill\/([^/]+)$/.exec(url.pathname);
    const bill = one && bills.find((b) => b.id === decodeURIComponent(one[1]));
    if (req.method === 'GET' && bill) {
      if (behaviour === 'no-detail-right') return refuse(res, 'This call has not been granted');
      const host = bill.pdf === 'foreign' ? `localhost:${req.socket.localPort}` : req.headers.host;
      return json(res, 200, {
        billId: bill.id,
        date: `${bill.date}T10:00:00+01:00`,
        orderId: 4711,
        password: pdfPassword,
        pdfUrl: `https://${host}/pdf/${bill.id}?reference=${bill.id}&passwd=${pdfPassword}`,
        url: `https://${req.headers.host}/html/${bill.id}?passwd=${pdfPassword}`,
        priceWithoutTax: { currencyCode: 'EUR', text: '10.00 €', value: 10 },
        priceWithTax: { currencyCode: 'EUR', text: bill.amount, value: 11.9 },
      });
    }
    return json(res, 404, {
      class: 'Client::NotFound',
      message: `The requested object (${url.pathname}) does not exist`,
    });
  });
  const { port } = server;
  fake.caFile = server.caFile;
  fake.connections = server.connections;
  fake.endpoint = `https://127.0.0.1:${port}/1.0`;
  // What an engine needs to use the fake: its address, its links' host, its
  // certificate, and no pacing of calls (tests of pacing set their own).
  fake.env = {
    QUILLARO_OVH_ENDPOINT: fake.endpoint,
    QUILLARO_OVH_LINK_HOSTS: '127.0.0.1',
    QUILLARO_OVH_INTERVAL_MS: '0',
    NODE_EXTRA_CA_CERTS: fake.caFile,
  };
  fake.close = server.close;
  return fake;
}
