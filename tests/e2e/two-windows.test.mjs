// Two windows on one configuration: a change made in the other one is never
// overwritten; the window that would overwrite it says why, and after
// unlocking again both changes are kept.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { EngineClient } from '../engine/engine-client.mjs';

// A second engine on the same configuration, as a second window would start
// it: unlocks, applies `changes` one after another and lists the account ids.
async function otherWindow(root, changes) {
  const engine = await EngineClient.start({
    configDir: path.join(root, 'config'),
    docsDir: path.join(root, 'documents'),
  });
  try {
    await engine.call('unlock', { password: PASSWORD });
    for (const [method, params] of changes) await engine.call(method, params);
    return (await engine.call('listAccounts')).map((a) => a.id);
  } finally {
    await engine.stop();
  }
}

test('a change made meanwhile in another window is kept; this window says to unlock again', async (t) => {
  const app = await openApp(t);
  await app.unlock();

  const account = { id: 'aus-fenster-b', label: 'B', source: 'n26', folder: 'N26', credentials: {} };
  assert.ok((await otherWindow(app.fixture.root, [['addAccount', { account }]])).includes('aus-fenster-b'));

  await app.click('header button', '+ Hinzufügen');
  await app.fill(await app.input('Account-ID'), 'aus-fenster-a');
  await app.fill(await app.input('Login / Benutzername / E-Mail'), 'kunde');
  await app.fill(await app.input('Login-Passwort / PIN'), 'pin');
  assert.equal(
    await app.save('Konto anlegen'),
    'Die Konfiguration wurde inzwischen in einem anderen Fenster geändert. Die Änderung wurde nicht gespeichert. Bitte abmelden und neu entsperren.',
  );
  assert.ok(
    (await otherWindow(app.fixture.root, [])).includes('aus-fenster-b'),
    "the other window's account is still there",
  );

  // As the text says: lock, unlock, and the change goes through next to the other one.
  await app.click('.modal button.close');
  await app.until(`return !$('.modal');`);
  await app.click('header button', 'Abmelden');
  await app.session.waitFor('#pw');
  await app.unlock();
  await app.click('header button', '+ Hinzufügen');
  await app.fill(await app.input('Account-ID'), 'aus-fenster-a');
  await app.fill(await app.input('Login / Benutzername / E-Mail'), 'kunde');
  await app.fill(await app.input('Login-Passwort / PIN'), 'pin');
  assert.equal(await app.save('Konto anlegen'), null);
  const ids = await otherWindow(app.fixture.root, []);
  assert.ok(ids.includes('aus-fenster-a') && ids.includes('aus-fenster-b'), ids.join(', '));
});
