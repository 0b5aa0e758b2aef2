// A run's connections (openConnections): kept open between requests, at most
// four to a host however many requests come at once, and all closed when the
// run ends.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import https from 'node:https';
import { test } from 'node:test';
import { openConnections } from '../../src/engine/providers/common.mjs';
import { startLocalHttps } from './local-https.mjs';

const settle = async (server, open) => {
  for (let i = 0; i < 100 && server.connections().open !== open; i++) await new Promise((r) => setTimeout(r, 20));
};

test('many requests at once share at most four connections to the host, a later batch reuses them, close() ends them all', async (t) => {
  let busy = 0;
  let mostBusy = 0;
  const server = await startLocalHttps('quillaro-connections', (req, res) => {
    busy += 1;
    mostBusy = Math.max(mostBusy, busy);
    // Each answer takes a while, so requests pile up behind the connections.
    setTimeout(() => {
      busy -= 1;
      res.end('ok');
    }, 30);
  });
  t.after(server.close);
  const ca = fs.readFileSync(server.caFile);
  const { agent, close } = openConnections();
  const get = () =>
    new Promise((resolve, reject) => {
      https
        .get({ host: '127.0.0.1', port: server.port, path: '/', agent, ca }, (res) => {
          let body = '';
          res.on('data', (c) => (body += c));
          res.on('end', () => resolve(body));
        })
        .on('error', reject);
    });
  const batch = () => Promise.all(Array.from({ length: 12 }, get));

  assert.deepEqual(await batch(), Array(12).fill('ok'));
  assert.equal(mostBusy, 4, 'requests in flight at once');
  assert.equal(server.connections().opened, 4);
  assert.deepEqual(await batch(), Array(12).fill('ok'));
  assert.equal(server.connections().opened, 4, 'the second batch went over the kept connections');
  assert.equal(server.connections().open, 4);
  close();
  await settle(server, 0);
  assert.equal(server.connections().open, 0, 'connections left open after close()');
});
