// What reaches the log and the disk from outside is tamed: server text in log
// lines is cut and freed of control characters, network failures and sizes
// read as plain German, links count only on the provider's domains, and a
// symbolic link cannot lead a file out of the documents folder.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { hostAllowed, networkText, sizeText } from '../../src/engine/providers/common.mjs';
import { logSafe } from '../../src/engine/runner.mjs';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { addOvh, errorsOf, fakeFor, KEYS, listing, logs, ofAccount } from './ovh-run.mjs';

test('text from the server reaches the log cut short and without control characters', async (t) => {
  const amount = `${'9'.repeat(3 * 1024 * 1024)}\nERROR [good] Gefälscht\u202e`;
  const fake = await fakeFor(t, { bills: [{ id: 'FR1', date: '2024-01-01', amount, pdf: 'ok' }] });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await addOvh(c, 'o');
  await c.call('runAccount', { id: 'o' });
  const filed = ofAccount(c, 'o').find((l) => l.startsWith('INFO [o] Abgelegt: 2024-01-01_FR1.pdf (999'));
  assert.ok(filed !== undefined && filed.length < 1100, `${filed?.slice(0, 80)} (${filed?.length})`);
  assert.ok(filed.endsWith('…'));
  for (const line of logs(c)) {
    // eslint-disable-next-line no-control-regex -- control characters are what is looked for
    assert.equal(/[\u0000-\u001f\u202e]/.test(line), false);
    assert.equal(line.startsWith('ERROR [good]'), false);
  }
});

test('logSafe replaces control and direction characters and cuts long texts at a whole character', () => {
  const cases = [
    ['Abgelegt: a.pdf (1,00 €)', 'Abgelegt: a.pdf (1,00 €)'],
    ['a\nERROR b\r\tc\u0000d\u007f\u0085e', 'a\ufffdERROR b\ufffd\ufffdc\ufffdd\ufffd\ufffde'],
    ['x\u2028y\u202ez\u2066', 'x\ufffdy\ufffdz\ufffd'],
    ['ä'.repeat(1200), `${'ä'.repeat(1000)}…`],
    [`${'a'.repeat(999)}😀😀`, `${'a'.repeat(999)}…`],
  ];
  for (const [input, expected] of cases) assert.equal(logSafe(input), expected);
});

test('network failures and sizes read as plain German', () => {
  const cases = [
    [{ code: 'ENOTFOUND' }, 'Adresse eu.api.ovh.com nicht gefunden – keine Internetverbindung?'],
    [{ code: 'EAI_AGAIN' }, 'Adresse eu.api.ovh.com nicht gefunden – keine Internetverbindung?'],
    [{ code: 'ECONNREFUSED' }, 'Verbindung zu eu.api.ovh.com abgelehnt (ECONNREFUSED)'],
    [{ code: 'ETIMEDOUT', ms: 30_000, idle: true }, 'Zeitüberschreitung (30 s ohne Antwort)'],
    [{ code: 'ETIMEDOUT', ms: 300_000, idle: false }, 'Zeitüberschreitung (nach 300 s)'],
    [{ code: 'ETOOBIG', limit: 100 * 1024 * 1024 }, 'Antwort größer als 100 MiB – abgebrochen'],
    [{ code: 'CERT_HAS_EXPIRED' }, 'Zertifikat von eu.api.ovh.com nicht vertrauenswürdig (CERT_HAS_EXPIRED)'],
    [
      { code: 'ERR_TLS_CERT_ALTNAME_INVALID' },
      'Zertifikat von eu.api.ovh.com nicht vertrauenswürdig (ERR_TLS_CERT_ALTNAME_INVALID)',
    ],
    [{ code: 'ENETUNREACH' }, 'Netz zu eu.api.ovh.com nicht erreichbar – keine Internetverbindung? (ENETUNREACH)'],
  ];
  for (const [err, text] of cases) assert.equal(networkText(err, 'eu.api.ovh.com'), text);
  assert.deepEqual([100 * 1024 * 1024, 16 * 1024, 1500].map(sizeText), ['100 MiB', '16 KiB', '1500 Bytes']);
});

test("links count as the provider's only on its domains and their subdomains", () => {
  const domains = ['ovh.com', 'ovh.net'];
  const cases = [
    ['www.ovh.com', true],
    ['ovh.com', true],
    ['eu.api.OVH.com', true],
    ['ovh.com.', true],
    ['ovh.net', true],
    ['evilovh.com', false],
    ['ovh.com.evil.example', false],
    ['127.0.0.1', false],
    ['localhost', false],
  ];
  for (const [host, ok] of cases) assert.equal(hostAllowed(host, domains), ok, host);
});

test('a symbolic link inside the documents folder cannot lead a download out of it', async (t) => {
  const fake = await fakeFor(t);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  const outside = path.join(dirs.base, 'outside');
  fs.mkdirSync(outside);
  fs.mkdirSync(path.join(dirs.docsDir, 'Real'), { recursive: true });
  fs.symlinkSync(outside, path.join(dirs.docsDir, 'Out'));
  fs.symlinkSync(path.join(dirs.docsDir, 'Real'), path.join(dirs.docsDir, 'Alias'));
  fs.mkdirSync(path.join(dirs.docsDir, 'Deep'));
  fs.symlinkSync('../../outside', path.join(dirs.docsDir, 'Deep', 'up'));
  await addOvh(c, 'out', KEYS, 'Out/o');
  await addOvh(c, 'deep', KEYS, 'Deep/up');
  await addOvh(c, 'alias', KEYS, 'Alias/o');

  await c.call('runAll', {});
  for (const id of ['out', 'deep']) {
    assert.deepEqual(errorsOf(c, id), [
      `ERROR [${id}] Zielordner führt über eine symbolische Verknüpfung aus dem Dokumentenordner hinaus – nichts abgelegt.`,
    ]);
  }
  assert.deepEqual(fs.readdirSync(outside), []);
  // A link that stays inside the folder is fine.
  assert.equal(listing(path.join(dirs.docsDir, 'Real', 'o')).length, 3);
});
