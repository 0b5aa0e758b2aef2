// Where the OVH API is and what happens when it cannot be reached: the seven
// endpoint names, network failures named in German, and the US endpoint's PDF
// links that need a login.
import assert from 'node:assert/strict';
import path from 'node:path';
import { test } from 'node:test';
import { endpoint } from '../../src/engine/providers/ovh.mjs';
import { startUnlocked, tempDirs } from './engine-client.mjs';
import { addOvh, errorsOf, fakeFor, listing, logs, ofAccount } from './ovh-run.mjs';

test('an unreachable API is one ERROR line naming the cause; other sources say plainly that they are simulated', async (t) => {
  const fake = await fakeFor(t);
  const cases = [
    ['refused', {}, 'OVH-API nicht erreichbar: Verbindung zu 127.0.0.1 abgelehnt (ECONNREFUSED)'],
    [
      'unknown',
      { QUILLARO_OVH_ENDPOINT: 'https://quillaro-test.invalid/1.0' },
      'OVH-API nicht erreichbar: Adresse quillaro-test.invalid nicht gefunden – keine Internetverbindung?',
    ],
    // The fake's own certificate, not trusted without NODE_EXTRA_CA_CERTS.
    [
      'untrusted',
      { QUILLARO_OVH_ENDPOINT: fake.endpoint },
      'OVH-API nicht erreichbar: Zertifikat von 127.0.0.1 nicht vertrauenswürdig (DEPTH_ZERO_SELF_SIGNED_CERT)',
    ],
  ];
  await Promise.all(
    cases.map(async ([id, env, line]) => {
      const dirs = tempDirs(t);
      const c = await startUnlocked(t, dirs, { env });
      await addOvh(c, id);
      await c.call('runAccount', { id });
      assert.deepEqual(errorsOf(c, id), [`ERROR [${id}] ${line}`]);
    }),
  );
  assert.deepEqual(fake.verified, 0);

  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs);
  await c.call('addAccount', {
    account: { id: 'd', label: 'D', source: 'dkb', folder: 'DKB', credentials: { username: 'u', password: 'p' } },
  });
  await c.call('addAccount', {
    account: { id: 's', label: 'S', source: 'stadtwerke', folder: 'S', credentials: { username: 'u', password: 'p' } },
  });
  await c.call('runAll', {});
  // A bank account without a registered FinTS product id contacts no bank.
  assert.ok(
    logs(c).includes(
      'ERROR [d] QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt – ohne registrierte FinTS-Produkt-ID wird keine Bank kontaktiert (siehe README).',
    ),
  );
  assert.ok(logs(c).includes('WARN [s] Für stadtwerke gibt es noch keinen echten Abruf – simuliert.'));
  assert.equal(c.events('account-done').length, 2);
  // The simulated account went through but counts apart from real fetches; the bank account failed.
  assert.ok(logs(c).includes('INFO Abruf beendet: 0 erfolgreich, 1 simuliert, 1 mit Fehler, 0 übersprungen.'));
});

test('on the US endpoint the PDF links that need a login are said once, not per bill', async (t) => {
  const fake = await fakeFor(t, {
    bills: [
      { id: 'US1', date: '2024-01-01', amount: '$1.00', pdf: 'html' },
      { id: 'US2', date: '2024-02-01', amount: '$2.00', pdf: 'ok' },
      { id: 'US3', date: '2024-03-01', amount: '$3.00', pdf: 'html' },
    ],
  });
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, {
    env: { ...fake.env, QUILLARO_OVH_ENDPOINT: 'ovh-us', QUILLARO_OVH_ENDPOINT_URL: fake.endpoint },
  });
  const dir = path.join(dirs.docsDir, await addOvh(c, 'us'));
  await c.call('runAccount', { id: 'us' });
  assert.deepEqual(errorsOf(c, 'us'), [
    'ERROR [us] 2 Rechnungen nicht abgelegt: auf dem US-Endpunkt (ovh-us) verlangt der PDF-Link von OVH eine Anmeldung im Kundenbereich – bitte die PDFs dort herunterladen.',
  ]);
  assert.deepEqual(listing(dir), ['2024-02-01_US2.pdf']);
  assert.ok(ofAccount(c, 'us').includes(`DEBUG [us] OVH-API: ${fake.endpoint} (ovh-us)`));
});

test('QUILLARO_OVH_ENDPOINT takes the seven endpoint names or an https address', () => {
  const cases = [
    [{}, 'https://eu.api.ovh.com/1.0', 'ovh-eu'],
    [{ QUILLARO_OVH_ENDPOINT: 'ovh-eu' }, 'https://eu.api.ovh.com/1.0', 'ovh-eu'],
    [{ QUILLARO_OVH_ENDPOINT: 'ovh-ca' }, 'https://ca.api.ovh.com/1.0', 'ovh-ca'],
    [{ QUILLARO_OVH_ENDPOINT: 'OVH-US' }, 'https://api.us.ovhcloud.com/1.0', 'ovh-us'],
    [{ QUILLARO_OVH_ENDPOINT: 'kimsufi-eu' }, 'https://eu.api.kimsufi.com/1.0', 'kimsufi-eu'],
    [{ QUILLARO_OVH_ENDPOINT: 'kimsufi-ca' }, 'https://ca.api.kimsufi.com/1.0', 'kimsufi-ca'],
    [{ QUILLARO_OVH_ENDPOINT: 'soyoustart-eu' }, 'https://eu.api.soyoustart.com/1.0', 'soyoustart-eu'],
    [{ QUILLARO_OVH_ENDPOINT: ' soyoustart-ca ' }, 'https://ca.api.soyoustart.com/1.0', 'soyoustart-ca'],
    [{ QUILLARO_OVH_ENDPOINT: 'https://api.us.ovhcloud.com/1.0/' }, 'https://api.us.ovhcloud.com/1.0', 'ovh-us'],
    [{ QUILLARO_OVH_ENDPOINT: 'https://127.0.0.1:8443/1.0' }, 'https://127.0.0.1:8443/1.0', undefined],
    [
      { QUILLARO_OVH_ENDPOINT: 'ovh-us', QUILLARO_OVH_ENDPOINT_URL: 'https://127.0.0.1:8443/1.0' },
      'https://127.0.0.1:8443/1.0',
      'ovh-us',
    ],
  ];
  for (const [env, text, name] of cases) {
    const api = endpoint(env);
    assert.deepEqual([api.text, api.name], [text, name], JSON.stringify(env));
  }
  for (const bad of ['ovh-de', 'http://eu.api.ovh.com/1.0', 'https://user:pw@eu.api.ovh.com/1.0', 'eu.api.ovh.com']) {
    assert.throws(
      () => endpoint({ QUILLARO_OVH_ENDPOINT: bad }),
      {
        message:
          'QUILLARO_OVH_ENDPOINT ist weder ein OVH-Endpunkt (ovh-eu, ovh-ca, ovh-us, kimsufi-eu, kimsufi-ca, soyoustart-eu, soyoustart-ca) noch eine gültige https-Adresse.',
      },
      bad,
    );
  }
});
