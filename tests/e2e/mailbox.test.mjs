// An e-mail mailbox in the real window, against a real mail server (Dovecot
// on 127.0.0.1, started here): the account is added by keys alone, with the
// source the engine offers beyond the catalogue, a run files the invoices
// that arrived by mail, and they appear in the account's document list. axe
// checks the editor and the list in both themes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { dovecotInstalled, PASSWORD, startDovecot, USER } from '../engine/dovecot.mjs';
import { message, pdf } from '../engine/mail-fixture.mjs';
import { openApp } from './journeys/app.mjs';
import { axeViolations, expectFocus, focusWindow, keys, typeText } from './journeys/keyboard.mjs';

const THEMES = { light: 'Adwaita', dark: 'Adwaita:dark' };
const LABEL = 'Rechnungen per Mail';
const DAY = 86_400_000;

function day(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

async function assertAxeClean(app, state) {
  assert.deepEqual(await axeViolations(app), [], state);
}

for (const theme of Object.keys(THEMES)) {
  test(`${theme}: a mailbox account added by keys files the invoices that came by mail, and its list shows them`, async (t) => {
    assert.ok(dovecotInstalled(), 'Dovecot is missing: scripts/install-deps.sh --test installs dovecot-imapd');
    const server = await startDovecot();
    t.after(() => server.stop());
    const sent = new Date(Date.now() - 2 * DAY);
    server.deliver(
      message({
        from: 'Telekom <rechnung@telekom.de>',
        subject: 'Ihre Rechnung',
        date: sent,
        parts: [
          { text: 'Im Anhang.' },
          { name: 'Rechnung.pdf', content: pdf('Rechnung') },
          { name: 'Einzelverbindungen.pdf', content: pdf('EVN') },
        ],
      }),
      { arrived: sent },
    );
    server.deliver(
      message({
        from: 'news@shop.example',
        subject: 'Angebote',
        date: sent,
        parts: [{ name: 'x.pdf', content: pdf('x') }],
      }),
      { arrived: sent },
    );

    const app = await openApp(t, { env: { NODE_EXTRA_CA_CERTS: server.caFile, GTK_THEME: THEMES[theme] } });
    await app.unlock();
    await focusWindow(app);
    // A new account, by keys: the source chosen from the list, where the
    // mailbox follows the catalogue's eight.
    keys('ctrl+n');
    await app.until(`return $('.modal select');`);
    await expectFocus(app, 'select "Quelle" in dialog', 'the editor opens on the source');
    await app.until(`return [...$('.modal select').options].some((o) => o.value === 'imap');`);
    keys('End');
    await app.until(`return $('.modal select').value === 'imap';`);
    await app.until(`return $('.modal textarea');`);
    await assertAxeClean(app, `${theme}: the editor with the mailbox's fields`);

    keys('Tab');
    typeText('post');
    keys('Tab');
    typeText(LABEL);
    // The folder field still holds DKB's default; its note offers the
    // mailbox's own, which the next Tab reaches.
    keys('Tab', 'Tab', 'Return');
    await app.until(`return $('.modal input[id$="-folder"]').value === 'E-Mail';`);
    const tabTo = async (caption) => {
      for (let i = 0; i < 12; i += 1) {
        const here = await app.query(`return document.activeElement?.labels?.[0]?.textContent.trim() ?? '';`);
        if (here === caption) return;
        keys('Tab');
      }
      assert.fail(`no field "${caption}"`);
    };
    await tabTo('IMAP-Server');
    typeText('127.0.0.1');
    await tabTo('Port');
    keys('ctrl+a');
    typeText(String(server.imapsPort));
    await tabTo('Benutzername');
    typeText(USER);
    await tabTo('Passwort');
    typeText(PASSWORD);
    await tabTo('Ordner');
    assert.equal(await app.query(`return document.activeElement.value;`), 'INBOX');
    await tabTo('Regeln');
    // Several lines: Enter breaks the line instead of saving.
    typeText('rechnung@telekom.de');
    keys('Return');
    typeText('Betreff: Stromrechnung');
    assert.equal(await app.query(`return $('.modal textarea').value;`), 'rechnung@telekom.de\nBetreff: Stromrechnung');
    keys('Tab', 'Tab');
    await expectFocus(app, 'button "Konto anlegen" in dialog', 'past the rules to the save button');
    keys('Return');
    await app.until(`return !$('.modal');`);

    const card = await app.card(LABEL);
    assert.equal(card.simulated, null, 'the mailbox is fetched for real');
    assert.match(
      await app.query(`return $$('.card').find((c) => $('.label', c)?.textContent.trim() === ${JSON.stringify(LABEL)})
        .textContent.replace(/\\s+/g, ' ');`),
      /E-Mail-Postfach \(IMAP\)/,
    );
    // Its run button by keys as well.
    await app.query(
      `$$('.card').find((c) => $('.label', c)?.textContent.trim() === arguments[0]).querySelector('.run-btn').focus();`,
      LABEL,
    );
    keys('Return');
    await app.until(
      `return $('.card.running') || $$('.log-line').some((l) => l.textContent.includes('[post] Fertig.'));`,
    );
    await app.until(`return !$('.card.running') && !$('header button').disabled;`);
    await app.click('.tab', 'Konten');
    // The card counts what the run filed; its count opens the list.
    const count = `return $$('.card').find((c) => $('.label', c)?.textContent.trim() === ${JSON.stringify(LABEL)})
      ?.querySelector('.new-docs');`;
    await app.until(count);
    await app.query(`${count.replace(/;$/, '')}.focus();`);
    keys('Return');
    await app.until(`return $('[role=dialog] tbody');`);
    const names = [`${day(sent)}_telekom.de_Einzelverbindungen.pdf`, `${day(sent)}_telekom.de_Rechnung.pdf`];
    const rows = await app.until(
      `const r = $$('[role=dialog] tbody tr'); return r.length === 2 &&
        r.map((row) => row.cells[0].textContent.trim().replace(/\\s*neu$/, '')).sort();`,
    );
    assert.deepEqual(rows, names);
    await assertAxeClean(app, `${theme}: the mailbox account's documents`);
    // The password never reached the page's log.
    assert.equal(
      await app.query(`return $$('.log-line').some((l) => l.textContent.includes(${JSON.stringify(PASSWORD)}));`),
      false,
    );
  });
}
