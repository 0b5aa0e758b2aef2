// Where keyboard focus goes when the control that had it goes away with a
// change (a renamed or removed account), and how a refused save in the
// account editor leads to the field it is about.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp } from './journeys/app.mjs';
import { expectFocus } from './journeys/keyboard.mjs';

test("after a rename, focus is on the renamed card's menu button", async (t) => {
  const app = await openApp(t);
  await app.unlock();
  await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
  await app.fill(await app.input('Account-ID'), 'dkb-neu');
  assert.equal(await app.save('Speichern'), null);
  await app.until(`return $$('.kebab').some((k) => k.dataset.accountFocus === 'dkb-neu');`);
  await expectFocus(app, 'button "Aktionen für DKB Girokonto (Beispiel)"', 'after the rename');
});

// The account that took the removed one's place: the next card, else the one before.
const REMOVALS = [
  ['DKB Girokonto (Beispiel)', 'button "Aktionen für N26 Haushaltskonto"'],
  ['Stadtwerke Strom', 'button "Aktionen für Amazon privat"'],
];

for (const [label, expected] of REMOVALS) {
  test(`after removing "${label}", focus is on ${expected}`, async (t) => {
    const app = await openApp(t);
    await app.unlock();
    const before = await app.texts('.card .label');
    await app.query(
      `$$('.card').find((c) => $('.label', c).textContent === arguments[0]).scrollIntoView({ block: 'center' });`,
      label,
    );
    await app.menu(label, 'Löschen');
    await app.click('.confirm button', 'Endgültig löschen');
    await app.until(`return !$$('.card .label').some((l) => l.textContent === arguments[0]);`, label);
    assert.equal((await app.texts('.card .label')).length, before.length - 1);
    await expectFocus(app, expected, `after removing ${label}`);
  });
}

// A refused save marks the field it is about as invalid, describes the field
// by the failure and puts focus there (a screen reader reads both).
const REFUSALS = [
  {
    name: 'a rename to a taken ID',
    async open(app) {
      await app.menu('DKB Girokonto (Beispiel)', 'Bearbeiten');
      await app.fill(await app.input('Account-ID'), 'n26-haushalt');
      return 'Speichern';
    },
    field: 'Account-ID',
    error: 'Konto "n26-haushalt" existiert bereits.',
  },
  {
    name: 'a new account with a taken ID',
    async open(app) {
      await app.click('header button', '+ Hinzufügen');
      await app.fill(await app.input('Account-ID'), 'dkb-giro');
      await app.fill(await app.input('Login / Benutzername / E-Mail'), 'kunde');
      await app.fill(await app.input('Login-Passwort / PIN'), 'pin');
      return 'Konto anlegen';
    },
    field: 'Account-ID',
    error: 'Konto "dkb-giro" existiert bereits.',
  },
  {
    name: 'a folder outside the documents folder',
    async open(app) {
      await app.menu('OVH Server (Beispiel)', 'Bearbeiten');
      await app.fill(await app.input('Ziel-Unterordner'), '../aus');
      return 'Speichern';
    },
    field: 'Ziel-Unterordner',
    error: 'Ungültiger Ordner "../aus": nur Unterordner des Dokumentenordners sind erlaubt.',
  },
];

for (const refusal of REFUSALS) {
  test(`${refusal.name}: the field is invalid, described by the failure and focused`, async (t) => {
    const app = await openApp(t);
    await app.unlock();
    const save = await refusal.open(app);
    const error = await app.save(save);
    assert.match(error, new RegExp(refusal.error.replace(/[.*+?^${}()|[\]\\/]/g, '\\$&')));
    const field = await app.input(refusal.field);
    const marks = await app.query(
      `const f = $(arguments[0]);
       return { invalid: f.getAttribute('aria-invalid'),
                described: (f.getAttribute('aria-describedby') ?? '').split(' ').map((id) => document.getElementById(id)?.textContent.trim()),
                others: $$('.modal [aria-invalid="true"]').filter((e) => e !== f).length };`,
      field,
    );
    assert.equal(marks.invalid, 'true');
    assert.ok(marks.described.includes(error), JSON.stringify(marks.described));
    assert.equal(marks.others, 0);
    await expectFocus(app, `input "${refusal.field}" in dialog`, 'after the refused save');
  });
}
