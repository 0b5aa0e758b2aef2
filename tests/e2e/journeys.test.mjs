// The user's journeys through the program in the real window: start, unlock,
// dashboard, runs, account editing, the accounts page, locking and the engine
// failing. Each test opens its own program on the repo's stand-in engine and
// checks both what the user sees and what the engine received.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { demoAccounts } from '../../src/engine/init.mjs';
import { pdfBytes, startOvhFake } from '../engine/ovh-fake.mjs';
import { openApp, eventually, PASSWORD } from './journeys/app.mjs';

const BANNER = 'main > .error';

test('a first start without a configuration shows how to create one', async (t) => {
  const app = await openApp(t, { config: 'none' });
  await app.until(`return $('.hint');`);
  assert.deepEqual(
    await app.query(`const h = $('.hint'); return [h.firstChild.textContent.trim(), $('code', h).textContent];`),
    ['Noch keine Konfiguration vorhanden. Initialisiere Quillaro zuerst per CLI:', 'node src/cli.mjs init'],
  );
  assert.equal(await app.look('#pw'), null);
  // The hint's command comes from the engine (a checkout's, here).
  await eventually(() => app.requests().length === 2);
  assert.deepEqual(app.requests(), [
    ['configExists', null],
    ['initCommand', null],
  ]);
});

test("a wrong password shows the engine's text and keeps the field; the right one opens the dashboard", async (t) => {
  const app = await openApp(t);
  const submit = 'form button[type=submit]';
  await app.session.waitFor('#pw');
  assert.deepEqual(await app.button(submit), ['Entsperren', true]);

  await app.fill('#pw', 'falsch ');
  await app.click(submit);
  await app.until(`return $('form .error');`);
  assert.equal((await app.look('form .error')).text, 'Falsches Master-Passwort.');
  assert.equal(await app.value('#pw'), 'falsch ');
  assert.deepEqual(await app.button(submit), ['Entsperren', false]);
  assert.equal(await app.url(), 'quillaro://app/');

  // Enter in the field submits as well.
  await app.fill('#pw', PASSWORD + '\uE007');
  await app.waitForUrl('quillaro://app/dashboard');
  await app.until(`return $$('.card').length === 7;`);
  assert.deepEqual(app.requests().slice(0, 3), [
    ['configExists', null],
    ['unlock', { password: 'falsch ' }],
    ['unlock', { password: PASSWORD }],
  ]);
  assert.deepEqual(app.requests()[3], ['listAccounts', null]);
});

test('the dashboard groups the accounts in the order their groups first occur; a disabled card cannot run', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  const sections = await app.query(`return $$('section').map((s) => [
    $('h2', s).lastChild.textContent.trim(), $$('.card .label', s).map((l) => l.textContent)]);`);
  assert.deepEqual(sections, [
    ['Banken', ['DKB Girokonto (Beispiel)', 'N26 Haushaltskonto', 'ING Extra-Konto (Beispiel)']],
    ['Versicherungen', ['Gothaer Krankenversicherung']],
    ['Hosting', ['OVH Server (Beispiel)']],
    ['Geschäfte', ['Amazon privat']],
    ['Sonstige', ['Stadtwerke Strom']],
  ]);

  const disabled = await app.card('ING Extra-Konto (Beispiel)');
  assert.ok(disabled.classes.includes('disabled'));
  assert.equal(disabled.badge, 'deaktiviert');
  assert.deepEqual(disabled.run, { text: 'Holen', disabled: true, title: 'Konto ist deaktiviert' });
  assert.deepEqual(disabled.meta, ['ING', '·', 'ING/']);
  const active = await app.card('Stadtwerke Strom');
  assert.equal(active.classes.includes('disabled'), false);
  assert.equal(active.badge, null);
  assert.deepEqual(active.run, { text: 'Holen', disabled: false, title: null });
  // An unknown source is labelled with its key.
  assert.deepEqual(active.meta, ['stadtwerke', '·', 'Stadtwerke/']);

  await app.clickInCard('ING Extra-Konto (Beispiel)', '.kebab');
  assert.deepEqual(await app.texts('.menu button'), [
    'Bearbeiten',
    'Aktivieren',
    'Dokumente …',
    'Verlauf …',
    'Ordner öffnen',
    'Löschen',
  ]);
});

// The log rows as [level, message, class] and the log tab's label.
const LOG = `return [$$('.log-line').map((r) => [$('.lvl', r).textContent, $('.msg', r).textContent,
  [...r.classList].find((c) => c.startsWith('lvl-'))]), $$('.tab')[1].textContent.trim()];`;
const LEVEL_CLASS = { ERROR: 'lvl-err', WARN: 'lvl-warn', DEBUG: 'lvl-dbg', INFO: 'lvl-info' };

test('a run of one account, then of all: running marks, the live log, and idle again at the end', async (t) => {
  // The examples tried: the bank and OVH meet closed local ports here.
  const app = await openApp(t, { config: 'examples' });
  await app.unlock();
  const mark = app.requests().length;

  app.hold();
  await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
  assert.match((await app.look('.tab.active')).text, /^Log \(\d+\)$/);
  // Every line of the run arrives while the run is still going on.
  const [rows, label] = await app.until(
    `const r = (() => { ${LOG} })(); return r[0].some((l) => l[1].includes('Abruf beendet')) && r;`,
  );
  assert.equal(label, `Log (${rows.length})`);
  assert.match(rows[0][1], /^Abruf gestartet: 1 von 1/);
  for (const [level, , cls] of rows) assert.equal(cls, LEVEL_CLASS[level], level);
  // Without a registered FinTS product id the bank account ends with an ERROR line.
  assert.deepEqual(new Set(rows.map((r) => r[0])), new Set(['INFO', 'DEBUG', 'ERROR']));

  await app.click('.tab', 'Konten');
  const running = await app.card('DKB Girokonto (Beispiel)');
  assert.ok(running.classes.includes('running'));
  // A single run: the card's own mark, no progress bar under the header.
  assert.deepEqual(
    await app.query(
      `return [$$('.card [role=progressbar]').map((e) => e.getAttribute('aria-label')), !!$('.run-progress')];`,
    ),
    [['DKB Girokonto (Beispiel) wird abgerufen'], false],
  );
  assert.deepEqual(running.run, { text: 'Läuft …', disabled: true, title: null });
  assert.deepEqual((await app.card('OVH Server (Beispiel)')).run, { text: 'Holen', disabled: true, title: null });
  assert.deepEqual(await app.query(`return $$('header button').map((b) => [b.textContent, b.disabled]);`), [
    ['Alle holen', true],
    ['+ Hinzufügen', true],
    ['Dokumente', false],
    ['Abmelden', false],
    ['Einstellungen', false],
  ]);

  app.release();
  await app.until(`return !$('.card.running') && !$('.run-btn:not([title])').disabled;`);
  assert.deepEqual((await app.card('DKB Girokonto (Beispiel)')).run, { text: 'Holen', disabled: false, title: null });
  assert.equal(await app.query(`return $$('.card [role=progressbar]').length;`), 0);
  assert.equal((await app.look('header button')).disabled, false);

  // Run all: the header button reads "Läuft …", no card is marked, the log starts afresh.
  app.hold();
  await app.click('header button', 'Alle holen');
  const [all] = await app.until(
    `const r = (() => { ${LOG} })(); return r[0].some((l) => l[1].includes('Abruf beendet')) && r;`,
  );
  assert.match(all[0][1], /^Abruf gestartet: 7 von 7 Konten/);
  assert.ok(
    all.some(([level, message, cls]) => level === 'ERROR' && message.includes('[ovh-server]') && cls === 'lvl-err'),
  );
  await app.click('.tab', 'Konten');
  assert.deepEqual(await app.button('header button'), ['Läuft …', true]);
  assert.equal(await app.query(`return $$('.card.running').length;`), 0);
  assert.deepEqual((await app.card('DKB Girokonto (Beispiel)')).run, { text: 'Holen', disabled: true, title: null });
  // Every account has ended, the run has not: the bar counts the seven enabled accounts.
  assert.deepEqual(
    await app.query(`const p = $('.run-progress progress');
      return [$('.run-progress').textContent.trim(), p.value, p.max, document.getElementById(p.getAttribute('aria-labelledby')).textContent];`),
    ['7 von 7 Konten Abbrechen', 7, 7, '7 von 7 Konten'],
  );
  app.release();
  await app.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
  await app.until(`return !$('.run-progress');`);
  // Each card tells how its last run ended; those that failed say why.
  const ended = await app.query(
    `return $$('.card').map((c) => [$('.label', c).textContent,
      $('.last', c)?.textContent.replace(/\\s+/g, ' ').trim() ?? null]);`,
  );
  const failed = 'zuletzt: gerade eben Fehler: ';
  const lastOf = (label) => ended.find(([l]) => l === label)[1];
  for (const label of ['DKB Girokonto (Beispiel)', 'ING Extra-Konto (Beispiel)'])
    assert.ok(lastOf(label).startsWith(`${failed}QUILLARO_FINTS_PRODUCT_ID ist nicht gesetzt`), lastOf(label));
  assert.equal(
    lastOf('OVH Server (Beispiel)'),
    `${failed}OVH-API nicht erreichbar: Verbindung zu 127.0.0.1 abgelehnt (ECONNREFUSED).`,
  );
  for (const label of ['Gothaer Krankenversicherung', 'Amazon privat', 'N26 Haushaltskonto', 'Stadtwerke Strom'])
    assert.equal(lastOf(label), 'zuletzt: gerade eben', label);
  assert.equal(await app.query(`return document.body.textContent.includes('siehe Log');`), false);

  assert.deepEqual(app.requestsSince(mark), [
    ['runAccount', { id: 'dkb-giro' }],
    ['runAll', {}],
  ]);
  // "account-done" reloads the list, at most one reload in flight and one waiting:
  // at least one for each run, never more than one for each account that ended.
  const reloads = app
    .requests()
    .slice(mark)
    .filter(([m]) => m === 'listAccounts').length;
  assert.ok(reloads >= 2 && reloads <= 8, `${reloads} reloads`);
});

test('with more than 12 accounts a filter narrows the cards by label, id or source; a run of all ends on the final list', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  // Six more accounts through the engine: 13 in all; the next visit lists them.
  for (let i = 1; i <= 6; i++) {
    const reply = await app.session.executeAsync(
      `const done = arguments[arguments.length - 1];
       window.__HOST_INTERNALS__.invoke('rpc_call', { method: 'addAccount', params: { account: arguments[0] } })
         .then(() => done(null), (e) => done(String(e)));`,
      {
        id: `extra-${i}`,
        label: `Zusatz ${i}`,
        source: i % 2 ? 'dkb' : 'telekom',
        folder: `Zusatz${i}`,
        credentials: { username: 'u', password: 'p' },
      },
    );
    assert.equal(reply, null);
  }
  assert.equal(await app.query(`return !!$('input[type=search]');`), false);
  await app.session.navigate('quillaro://app/accounts');
  await app.until(`return $$('tbody tr').length === 13;`);
  await app.session.navigate('quillaro://app/dashboard');
  await app.until(`return $$('.card').length === 13;`);

  await app.session.waitFor('input[type=search]');
  assert.deepEqual(
    await app.query(`const f = $('input[type=search]'); return [f.getAttribute('aria-label'), f.placeholder];`),
    ['Konten filtern', 'Konten filtern …'],
  );
  const shown = () => app.texts('.card .label');
  for (const [typed, expected] of [
    ['zusatz', ['Zusatz 1', 'Zusatz 3', 'Zusatz 5', 'Zusatz 2', 'Zusatz 4', 'Zusatz 6']],
    ['n26-haus', ['N26 Haushaltskonto']],
    ['ovh', ['OVH Server (Beispiel)']],
  ]) {
    await app.fill('input[type=search]', typed);
    await app.until(`return $$('.card').length === ${expected.length};`);
    assert.deepEqual(await shown(), expected, typed);
  }
  await app.fill('input[type=search]', 'nichts dergleichen');
  await app.until(`return $$('.card').length === 0;`);
  assert.equal((await app.look('.empty')).text, 'Kein Konto passt zu „nichts dergleichen“.');
  // Emptied by keys, as a user would: every card is back.
  await app.session.type(await app.session.waitFor('input[type=search]'), '\uE009a\uE009\uE003');
  await app.until(`return $$('.card').length === 13;`);

  // A run of all: the reloads it causes are coalesced, and the cards end on the engine's list.
  const mark = app.requests().length;
  await app.click('header button', 'Alle holen');
  await app.until(`return $('header button').textContent === 'Alle holen' && !$('header button').disabled;`);
  await app.click('.tab', 'Konten');
  // The demo's four enabled accounts and the six added ran.
  await app.until(`return $$('.card .last').length === 10;`);
  const reloads = app
    .requests()
    .slice(mark)
    .filter(([m]) => m === 'listAccounts').length;
  assert.ok(reloads >= 1 && reloads <= 10, `${reloads} reloads`);
  assert.equal(await app.query(`return $$('.card').length;`), 13);
});

test('the OVH account fetches its invoices from the API into its folder', async (t) => {
  const keys = demoAccounts().find((a) => a.source === 'ovh').credentials;
  const fake = await startOvhFake({
    keys,
    bills: [
      { id: 'FR2024001', date: '2024-05-31', amount: '11.90 €', pdf: 'ok' },
      { id: 'FR2024002', date: '2024-06-30', amount: '23.80 €', pdf: 'ok' },
    ],
  });
  t.after(() => fake.close());
  const app = await openApp(t, { config: 'examples', env: fake.env });
  await app.unlock();

  await app.clickInCard('OVH Server (Beispiel)', '.run-btn');
  const [rows] = await app.until(
    `const r = (() => { ${LOG} })(); return r[0].some((l) => l[1].includes('Abruf beendet')) && r;`,
  );
  const info = rows.filter(([level]) => level === 'INFO').map(([, message]) => message);
  assert.ok(info.includes('[ovh-server] 2 neue Rechnungen (von 2)'), info.join(' | '));
  assert.ok(info.includes('[ovh-server] Abgelegt: 2024-05-31_FR2024001.pdf (11.90 €)'));
  assert.ok(info.includes('[ovh-server] Abgelegt: 2024-06-30_FR2024002.pdf (23.80 €)'));
  assert.equal(rows.filter(([level]) => level === 'ERROR').length, 0);
  assert.deepEqual(fake.rejected, []);

  const folder = path.join(app.documents, 'OVH');
  assert.deepEqual(readdirSync(folder).sort(), ['2024-05-31_FR2024001.pdf', '2024-06-30_FR2024002.pdf']);
  assert.deepEqual(readFileSync(path.join(folder, '2024-05-31_FR2024001.pdf')), pdfBytes('FR2024001'));
  await app.until(`return !$('.card.running');`);
});

test('an account is created, then renamed with new label, folder and credentials in one edit', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  let mark = app.requests().length;

  await app.click('header button', '+ Hinzufügen');
  await app.until(`return $('.modal h2')?.textContent === 'Neues Konto';`);
  assert.equal(await app.value(await app.input('Ziel-Unterordner')), 'DKB');
  await app.fill(await app.input('Account-ID'), 'tagesgeld');
  await app.fill(await app.input('Label'), 'Tagesgeld');
  await app.fill(await app.input('Login / Benutzername / E-Mail'), 'kunde 1');
  await app.fill(await app.input('Login-Passwort / PIN'), ' pin ');
  const created = await app.save('Konto anlegen');
  assert.deepEqual(app.requestsSince(mark), [
    [
      'addAccount',
      {
        account: {
          id: 'tagesgeld',
          label: 'Tagesgeld',
          source: 'dkb',
          folder: 'DKB',
          credentials: { username: 'kunde 1', password: ' pin ' },
        },
      },
    ],
  ]);
  assert.equal(created, null);
  await app.until(`return $$('.card .label').some((l) => l.textContent === 'Tagesgeld');`);
  assert.deepEqual(
    await app.query(`return $$('section')[0].querySelectorAll('.card .label')[3]?.textContent;`),
    'Tagesgeld',
  );

  mark = app.requests().length;
  await app.menu('Tagesgeld', 'Bearbeiten');
  await app.until(`return $('.modal h2')?.textContent === 'Konto bearbeiten: tagesgeld';`);
  assert.equal(await app.query(`return $('.modal select').disabled;`), true);
  assert.equal(await app.query(`return $$('.modal fieldset').length;`), 0);
  await app.fill(await app.input('Account-ID'), 'tagesgeld-neu');
  assert.deepEqual(await app.texts('.modal .muted'), [
    'Quelle ist nach dem Anlegen festgelegt.',
    '→ wird umbenannt von "tagesgeld".',
    // A bank account's own address, which the engine offers.
    'Nur nötig, wenn die Bank umgezogen ist; leer lassen für die bekannte Adresse.',
  ]);
  await app.fill(await app.input('Label'), 'Tagesgeld plus');
  await app.fill(await app.input('Ziel-Unterordner'), 'Sparen');
  await app.click('.modal .checkbox input');
  await app.fill(await app.input('Login / Benutzername / E-Mail'), 'kunde 2');
  await app.fill(await app.input('Login-Passwort / PIN'), 'neu');
  const edited = await app.save('Speichern');
  assert.deepEqual(app.requestsSince(mark), [
    ['renameAccount', { oldId: 'tagesgeld', newId: 'tagesgeld-neu' }],
    ['setAccountOption', { id: 'tagesgeld-neu', field: 'label', value: 'Tagesgeld plus' }],
    ['setAccountOption', { id: 'tagesgeld-neu', field: 'folder', value: 'Sparen' }],
    ['setCredentials', { id: 'tagesgeld-neu', credentials: { username: 'kunde 2', password: 'neu' } }],
  ]);
  assert.equal(edited, null);
  await app.until(`return $$('.card .label').some((l) => l.textContent === 'Tagesgeld plus');`);
  assert.deepEqual((await app.card('Tagesgeld plus')).meta, ['DKB', '·', 'Sparen/']);
});

test('an edit the engine takes in part goes on from there: saved again, or given up and opened anew', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  const refused = 'Ungültiger Ordner "../aus": nur Unterordner des Dokumentenordners sind erlaubt.';
  const renameAndRefuse = async (id) => {
    await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
    await app.fill(await app.input('Account-ID'), id);
    await app.fill(await app.input('Ziel-Unterordner'), '../aus');
    assert.equal(await app.save('Speichern'), refused);
    // The rename stands: the dialog is about the account as it now is.
    assert.equal(await app.query(`return $('.modal h2').textContent;`), `Konto bearbeiten: ${id}`);
  };

  let mark = app.requests().length;
  await renameAndRefuse('dkb-neu');
  await app.fill(await app.input('Ziel-Unterordner'), 'Giro');
  assert.equal(await app.save('Speichern'), null);
  assert.deepEqual(app.requestsSince(mark), [
    ['renameAccount', { oldId: 'dkb-giro', newId: 'dkb-neu' }],
    ['setAccountOption', { id: 'dkb-neu', field: 'folder', value: '../aus' }],
    ['setAccountOption', { id: 'dkb-neu', field: 'folder', value: 'Giro' }],
  ]);
  await app.until(`return $$('.kebab').some((k) => k.dataset.accountFocus === 'dkb-neu');`);
  assert.deepEqual((await app.card('DKB Girokonto (Beispiel)')).meta, ['DKB', '·', 'Giro/']);

  // Given up after the rename: the list follows it, and the next edit starts from it.
  await renameAndRefuse('dkb-main');
  await app.click('.modal button', 'Abbrechen');
  await app.until(`return !$('.modal') && $$('.kebab').some((k) => k.dataset.accountFocus === 'dkb-main');`);
  mark = app.requests().length;
  await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
  await app.until(`return $('.modal h2')?.textContent === 'Konto bearbeiten: dkb-main';`);
  await app.fill(await app.input('Label'), 'Giro');
  assert.equal(await app.save('Speichern'), null);
  assert.deepEqual(app.requestsSince(mark), [['setAccountOption', { id: 'dkb-main', field: 'label', value: 'Giro' }]]);
});

test('an account is disabled, enabled and removed from its card menu', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  const mark = app.requests().length;

  // The demo's OVH account is an example, disabled until the user tries it.
  const label = 'OVH Server (Beispiel)';
  assert.equal((await app.card(label)).badge, 'deaktiviert');
  await app.menu(label, 'Aktivieren');
  await app.until(`return $$('.card.disabled').length === 2;`);
  assert.deepEqual((await app.card(label)).run, { text: 'Holen', disabled: false, title: null });

  await app.menu(label, 'Deaktivieren');
  await app.until(`return $$('.card.disabled').length === 3;`);
  assert.equal((await app.card(label)).badge, 'deaktiviert');
  assert.equal((await app.card(label)).run.title, 'Konto ist deaktiviert');

  await app.menu(label, 'Löschen');
  await app.until(`return $('.confirm');`);
  assert.deepEqual(
    await app.query(
      `const c = $('.confirm'); return [$('h2', c).textContent, $('p', c).innerText, $$('button', c).map((b) => b.textContent.trim())];`,
    ),
    [
      'Konto löschen?',
      'ovh-server wird aus der Konfiguration entfernt.\nBereits heruntergeladene Dokumente bleiben unangetastet.',
      ['Abbrechen', 'Endgültig löschen'],
    ],
  );
  await app.click('.confirm button', 'Endgültig löschen');
  await app.until(`return !$('.confirm') && $$('.card').length === 6;`);
  assert.deepEqual(await app.query(`return $$('section h2').map((h) => h.lastChild.textContent.trim());`), [
    'Banken',
    'Versicherungen',
    'Geschäfte',
    'Sonstige',
  ]);

  assert.deepEqual(app.requestsSince(mark), [
    ['setAccountOption', { id: 'ovh-server', field: 'disabled', value: 'null' }],
    ['setAccountOption', { id: 'ovh-server', field: 'disabled', value: 'true' }],
    ['removeAccount', { id: 'ovh-server' }],
  ]);
});

test('the accounts page, reached by its path, lists raw keys and edits and removes accounts', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await app.session.navigate('quillaro://app/accounts');
  await app.until(`return $('table');`);
  const ROWS = `return $$('tbody tr').map((r) => $$('td', r).slice(0, 5).map((c) => c.textContent.trim()));`;
  assert.deepEqual(await app.texts('thead th'), ['Label', 'ID', 'Quelle', 'Ordner', 'Creds', 'Aktionen']);
  assert.deepEqual(await app.query(ROWS), [
    ['DKB Girokonto (Beispiel)', 'dkb-giro', 'dkb', 'DKB/', '✓'],
    ['Gothaer Krankenversicherung', 'gothaer-kv', 'gothaer', 'Gothaer/', '✓'],
    ['OVH Server (Beispiel)', 'ovh-server', 'ovh', 'OVH/', '✓'],
    ['Amazon privat', 'amazon-privat', 'amazon', 'Amazon/', '✓'],
    ['N26 Haushaltskonto', 'n26-haushalt', 'n26', 'N26/', '✓'],
    ['ING Extra-Konto (Beispiel)', 'ing-extra', 'ing', 'ING/', '✓'],
    ['Stadtwerke Strom', 'stadtwerke-strom', 'stadtwerke', 'Stadtwerke/', '✓'],
  ]);
  const mark = app.requests().length;
  const rowButton = async (id, text) => {
    const element = await app.query(
      `const row = $$('tbody tr').find((r) => $('code', r).textContent === arguments[0]);
       return $$('button', row).find((b) => b.textContent.trim() === arguments[1]);`,
      id,
      text,
    );
    await app.session.click(Object.values(element)[0]);
  };

  await rowButton('n26-haushalt', 'Bearbeiten');
  await app.until(`return $('.modal h2')?.textContent === 'Konto bearbeiten: n26-haushalt';`);
  await app.fill(await app.input('Label'), 'N26 Gemeinschaftskonto');
  assert.equal(await app.save('Speichern'), null);
  await app.until(`return $$('tbody td').some((c) => c.textContent === 'N26 Gemeinschaftskonto');`);

  await rowButton('amazon-privat', 'Löschen');
  await app.until(`return $('.modal');`);
  assert.equal(
    await app.query(`return $('.modal p').textContent.replace(/\\s+/g, ' ').trim();`),
    'amazon-privat wird aus der Config entfernt. Heruntergeladene Dokumente bleiben unangetastet.',
  );
  await app.click('.modal button', 'Endgültig löschen');
  await app.until(`return !$('.modal') && $$('tbody tr').length === 6;`);
  assert.equal(
    (await app.query(ROWS)).some((r) => r[1] === 'amazon-privat'),
    false,
  );

  assert.deepEqual(app.requestsSince(mark), [
    ['setAccountOption', { id: 'n26-haushalt', field: 'label', value: 'N26 Gemeinschaftskonto' }],
    ['removeAccount', { id: 'amazon-privat' }],
  ]);

  await app.click('button.back');
  await app.waitForUrl('quillaro://app/dashboard');
  await app.until(`return $$('.card').length === 6;`);
});

test('"Abmelden" locks the engine and returns to an empty unlock form', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  const mark = app.requests().length;
  await app.click('header button', 'Abmelden');
  await app.waitForUrl('quillaro://app/');
  await app.session.waitFor('#pw');
  assert.equal(await app.value('#pw'), '');
  assert.equal((await app.look('form button[type=submit]')).disabled, true);
  // The unlock page asks again whether a configuration exists.
  await eventually(() => app.requestsSince(mark).length >= 2);
  assert.deepEqual(app.requestsSince(mark).slice(0, 2), [
    ['lock', null],
    ['configExists', null],
  ]);
});

test('the engine dying shows the banner above the screen, which stays', async (t) => {
  const app = await openApp(t);
  await app.unlock();
  process.kill(app.enginePid(), 'SIGKILL');
  await app.until(`return $(arguments[0]);`, BANNER);
  assert.equal((await app.look(BANNER)).text, 'Node-Subprozess wurde beendet.');
  // The banner comes first in the layout; the dashboard is still there below it.
  assert.deepEqual(
    await app
      .query(`return [...$('main').children].map((e) => e.className.split(' ')[0] || e.tagName);`)
      .then((l) => l.slice(0, 2)),
    ['error', 'bar'],
  );
  assert.equal(await app.url(), 'quillaro://app/dashboard');
  await app.click('.tab:last-child');
  assert.equal((await app.look(BANNER)).text, 'Node-Subprozess wurde beendet.');
  assert.equal(await app.query(`return $$('.card').length + $$('.log').length;`), 1);
});

test("without node on the search path the start fails with the host's text and the start screen stays", async (t) => {
  const app = await openApp(t, { path: (fixture) => path.join(fixture.root, 'bin') });
  await app.until(`return $(arguments[0]);`, BANNER);
  // The system's text for ENOENT, in the messages' language: German first
  // where its translation is installed (the host prefers German messages).
  const text = (await app.look(BANNER)).text;
  const prefix = `RPC konnte nicht gestartet werden: Konnte Node nicht starten ("${app.cwd}/../../src/cli.mjs"): `;
  assert.ok(text.startsWith(prefix), text);
  assert.match(
    text.slice(prefix.length),
    /^(No such file or directory|Datei oder Verzeichnis nicht gefunden) \(os error 2\)$/,
  );
  assert.equal((await app.look('main .loading')).text, 'Starte Quillaro …');
  assert.equal(await app.look('#pw'), null);
  assert.deepEqual(app.fixture.starts(), []);
});
