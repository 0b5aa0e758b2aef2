// A bank account's own options in the real window, against the local FinTS
// bank of the engine tests playing a BestSign bank with two devices: after a
// first login the editor offers them as "Freigabeverfahren", the user picks
// the other one with real keys, and the next login names it. The account's
// own FinTS address is refused unless https, at its field.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { openApp } from './journeys/app.mjs';
import { focusWindow, keys } from './journeys/keyboard.mjs';
import { startFintsFake, statementPdf } from '../engine/fints-fake.mjs';
import { bestsign } from '../engine/fints-profiles/bestsign.mjs';

// The example configuration's DKB account signs in with these.
const LOGIN = 'demo.nutzer@example.org';
const PIN = 'demo-passwort';
const STATEMENTS = [{ year: 2025, number: 1, date: '2025-01-31', pdf: statementPdf('2025-1') }];

const CHOICES = `return (() => {
  const label = $$('.modal label').find((l) => l.textContent.trim() === 'Freigabeverfahren');
  const select = label && document.getElementById(label.htmlFor);
  return select && { value: select.value, options: $$('option', select).map((o) => o.textContent.trim()) };
})();`;

test('after a first login the editor offers the devices; the one chosen by keys is named at the next login', async (t) => {
  const fake = await startFintsFake(
    bestsign({
      [LOGIN]: {
        pin: PIN,
        tan: 'bestsign',
        accounts: [{ number: '1234567890', iban: 'DE02120300001234567890', statements: STATEMENTS }],
      },
    }),
  );
  t.after(() => fake.close());
  const app = await openApp(t, {
    config: 'examples',
    env: { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' },
  });
  await app.unlock();
  const approveAll = setInterval(() => fake.waitingApprovals().forEach((r) => fake.approve(r)), 200);
  t.after(() => clearInterval(approveAll));
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(
    `return $$('.log-line').some((l) => l.textContent.includes('Abruf beendet')) && !$('header button').disabled;`,
  );
  const named = () => fake.requests.filter((r) => r.segments.includes('HKTAN:4:HKIDN')).at(-1).tanMedia;
  assert.equal(named(), 'SO:iPhone 15');

  await app.click('.tab', 'Konten');
  await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
  assert.deepEqual(await app.until(CHOICES), {
    value: '',
    options: [
      'Automatisch (Freigabe in der App, wo möglich)',
      'BestSign – SO:iPhone 15',
      'BestSign – SO:Pixel 8',
      'chipTAN optisch',
    ],
  });
  if (process.env.QUILLARO_SCREENSHOT) execFileSync('import', ['-window', 'root', process.env.QUILLARO_SCREENSHOT]);

  // The address must be https: refused at its field.
  const address = await app.input('FinTS-Adresse');
  await app.fill(address, 'http://fints.example.de/');
  assert.equal(
    await app.save('Speichern'),
    'Die FinTS-Adresse muss eine https-Adresse sein (ohne Benutzername und Passwort).',
  );
  assert.equal(await app.query(`return $(arguments[0]).getAttribute('aria-invalid');`, address), 'true');
  // Emptied by keys, as a user does.
  await app.query(`$(arguments[0]).focus();`, address);
  await focusWindow(app);
  keys('ctrl+a', 'BackSpace');
  await app.until(`return $(arguments[0]).value === '';`, address);

  // The device by keys: to the selection, two down.
  const select = await app.input('Freigabeverfahren');
  await app.query(`$(arguments[0]).focus();`, select);
  keys('Down', 'Down');
  await app.until(`return $(arguments[0]).value === '920:SO:Pixel 8';`, select);
  const mark = app.requests().length;
  assert.equal(await app.save('Speichern'), null);
  assert.deepEqual(
    app.requestsSince(mark).filter(([m]) => m === 'setAccountOption'),
    [['setAccountOption', { id: 'dkb-giro', field: 'tanMethod', value: '920:SO:Pixel 8' }]],
  );

  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  await app.until(
    `return $$('.log-line').filter((l) => l.textContent.includes('Abruf beendet')).length === 1 && !$('header button').disabled;`,
  );
  assert.equal(named(), 'SO:Pixel 8');
});
