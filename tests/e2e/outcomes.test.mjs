// How a run ended, in the real window, against the engine tests' local FinTS
// bank: a refused PIN halts the account, its card says why and offers the way
// out in place of its run button, which opens the editor at the credentials
// by keys; new ones bring the run back. axe finds nothing on the halted card
// or its history in either theme.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { openApp } from './journeys/app.mjs';
import { axeViolations, expectFocus, focusWindow, keys, typeText } from './journeys/keyboard.mjs';
import { startFintsFake, statementPdf } from '../engine/fints-fake.mjs';

// The demo's DKB example signs in with this login; the bank wants another PIN.
const LOGIN = 'demo.nutzer@example.org';
const PIN = 'Richtig-4711';
const STATEMENT = { year: 2025, number: 1, date: '2025-01-31', pdf: statementPdf('2025-1') };
const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };
const LABEL = 'DKB Girokonto (Beispiel)';

// The bank example's card as the user meets it.
const CARD = `
  const card = $$('.card').find((c) => $('.label', c).textContent.trim() === arguments[0]);
  const describe = (e) => (e?.getAttribute('aria-describedby') ?? '').split(' ').filter(Boolean)
    .map((id) => document.getElementById(id).textContent.replace(/\\s+/g, ' ').trim()).join(' ');
  const mark = $('.run-mark', card);
  const way = $('.run-btn', card);
  return { mark: mark && [['error', 'neutral'].filter((c) => mark.classList.contains(c)),
                          mark.textContent.replace(/\\s+/g, ' ').trim(), mark.title],
           button: [way.getAttribute('aria-label'), way.textContent.trim(), way.disabled, describe(way)] };`;

for (const theme of Object.keys(THEMES)) {
  test(`${theme}: a refused PIN halts the account until new credentials are entered from its card by keys`, async (t) => {
    const bank = await startFintsFake({
      users: {
        [LOGIN]: {
          pin: PIN,
          tan: 'decoupled',
          accounts: [{ number: '1234567890', iban: 'DE02120300001234567890', statements: [STATEMENT] }],
        },
      },
    });
    t.after(() => bank.close());
    const app = await openApp(t, { config: 'examples', env: { ...bank.env, GTK_THEME: THEMES[theme] } });
    await app.unlock();
    await app.clickInCard(LABEL, '.run-btn');
    await app.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
    await app.click('.tab', 'Konten');
    const reason = 'Die Bank hat die PIN abgelehnt.';
    assert.deepEqual(await app.until(`return (() => { ${CARD} })().mark && (() => { ${CARD} })();`, LABEL), {
      mark: [['error'], `Angehalten: ${reason}`, `Angehalten: ${reason}`],
      button: [
        `${LABEL}: Angehalten – Zugangsdaten neu eingeben`,
        'Angehalten – Zugangsdaten neu eingeben',
        false,
        `Angehalten: ${reason}`,
      ],
    });
    assert.equal(await app.query(`return document.body.textContent.includes('siehe Log');`), false);
    assert.deepEqual(await axeViolations(app), [], `${theme}: a halted card`);
    await app.menu(LABEL, 'Verlauf …');
    await app.until(`return $('.history tbody tr');`);
    assert.equal(
      await app.query(`return $('.history .next-step').textContent;`),
      'Zugangsdaten neu eingeben – bis dahin ruhen die Abrufe dieses Kontos.',
    );
    assert.deepEqual(await axeViolations(app), [], `${theme}: the halted account's history`);
    await app.click('.history .close');
    await app.until(`return !$('.history');`);

    // By keys: the way out opens the editor at the credentials.
    await focusWindow(app);
    await app.query(
      `$$('.card').find((c) => $('.label', c).textContent.trim() === arguments[0]).querySelector('.run-btn').focus();`,
      LABEL,
    );
    keys('Return');
    await expectFocus(app, 'input "Login / Benutzername / E-Mail" in dialog', 'the editor at the credentials');
    typeText(LOGIN);
    keys('Tab');
    typeText(PIN);
    keys('Return');
    await app.until(`return !$('.modal');`);
    // The halt is lifted: the run button is back, and the run files the statement.
    await app.until(
      `const b = $$('.card').find((c) => $('.label', c).textContent.trim() === arguments[0]).querySelector('.run-btn');
       return b.textContent.trim() === 'Holen' && !b.disabled;`,
      LABEL,
    );
    const approve = setInterval(() => bank.waitingApprovals().forEach((r) => bank.approve(r)), 100);
    t.after(() => clearInterval(approve));
    await app.clickInCard(LABEL, '.run-btn');
    await app.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
    await app.click('.tab', 'Konten');
    await app.until(`return !(() => { ${CARD} })().mark;`, LABEL);
    const dir = path.join(app.documents, 'DKB');
    assert.deepEqual(existsSync(dir) ? readdirSync(dir).filter((n) => !n.startsWith('.')) : [], [
      `${STATEMENT.date}_Kontoauszug_2025-001_7890.pdf`,
    ]);
    assert.equal(bank.timesPinSent('demo-passwort'), 1);
  });
}
