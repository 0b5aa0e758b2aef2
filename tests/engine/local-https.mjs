// An HTTPS server on 127.0.0.1 for the providers' fakes, with a throw-away
// certificate made by openssl for 127.0.0.1 and localhost; an engine trusts it
// through NODE_EXTRA_CA_CERTS=caFile.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import https from 'node:https';
import os from 'node:os';
import path from 'node:path';

// A throw-away certificate and key in `dir` (cert.pem, key.pem), for
// 127.0.0.1 and localhost, valid for a day.
export function makeCertificate(dir) {
  const key = path.join(dir, 'key.pem');
  const cert = path.join(dir, 'cert.pem');
  execFileSync(
    'openssl',
    [
      'req',
      '-x509',
      '-newkey',
      'ec',
      '-pkeyopt',
      'ec_paramgen_curve:prime256v1',
      '-nodes',
      '-keyout',
      key,
      '-out',
      cert,
      '-days',
      '1',
      '-subj',
      '/CN=127.0.0.1',
      '-addext',
      'subjectAltName=IP:127.0.0.1,DNS:localhost',
    ],
    { stdio: 'ignore' },
  );
  return { key: fs.readFileSync(key), cert: fs.readFileSync(cert), certFile: cert, keyFile: key };
}

/**
 * Starts `handler` on a free port. Resolves with { port, caFile, close(),
 * connections() };
 * close() cuts open connections (a fake may hold some on purpose), stops the
 * server and removes the certificate.
 * @param {string} name a prefix for the certificate's folder
 * @param {import('node:http').RequestListener} handler
 */
export async function startLocalHttps(name, handler) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), `${name}-`));
  const { key, cert, certFile } = makeCertificate(dir);
  const server = https.createServer({ key, cert }, handler);
  const sockets = new Set();
  let opened = 0;
  server.on('connection', (s) => {
    opened += 1;
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const close = async () => {
    for (const s of sockets) s.destroy();
    await new Promise((resolve) => server.close(resolve));
    fs.rmSync(dir, { recursive: true, force: true });
  };
  // How many connections clients opened in all, and how many are open now.
  const connections = () => ({ opened, open: sockets.size });
  return {
    port: /** @type {import('node:net').AddressInfo} */ (server.address()).port,
    caFile: certFile,
    close,
    connections,
  };
}
