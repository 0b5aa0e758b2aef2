// The program's accessibility tree as a screen reader reads it: over AT-SPI
// on a private accessibility bus, from the real window. The page's own DOM
// can be right while the tree is not (WebKit builds the tree from its layout).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { openApp, PASSWORD } from './journeys/app.mjs';
import { startProbe, startSessionBus } from './lib/a11y_bus.mjs';
import { eventually } from './lib/webdriver.mjs';

const APP = 'quillaro';

/** The program on a private bus with a tree reader beside it. */
async function openOnBus(t, options = {}) {
  const bus = await startSessionBus();
  let probe;
  let app;
  try {
    probe = await startProbe(bus.env);
    app = await openApp(t, { ...options, env: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
  } catch (e) {
    await probe?.stop();
    await bus.stop();
    throw e;
  }
  // After the program's own close (registered by openApp): a program whose
  // bus is gone first does not quit when its session ends.
  t.after(() => probe.stop());
  t.after(() => bus.stop());
  return { app, probe };
}

/** Waits until the tree holds an object of `role` named `name`; resolves to it. */
function treeObject(probe, role, name) {
  let seen;
  return eventually(async () => {
    seen = await probe.find(APP, role);
    return seen?.find((o) => o.name === name);
  }, 15000).catch(() => {
    throw new Error(`no ${role} "${name}" in the tree; found ${JSON.stringify(seen)}`);
  });
}

// A screen reader finds the focused field's kind (password or not) through its
// parent links; where one points at an object that is gone, it loses the field
// and echoes typed characters in clear. An error box inserted beside the fields
// and the button must leave every link intact.
const FORMS = [
  {
    name: 'unlock after a wrong password',
    config: 'demo',
    async provoke(app) {
      await app.fill('#pw', 'falsch');
      await app.click('form button[type=submit]');
      await app.until(`return $('form .error');`);
    },
    fields: ['Master-Passwort'],
    button: 'Entsperren',
  },
  {
    name: 'set-up with passwords that differ',
    config: 'none',
    async provoke(app) {
      await app.click('button', 'Konfiguration anlegen');
      await app.fill('#new-pw', PASSWORD);
      await app.fill('#new-pw-repeat', PASSWORD + 'x');
      await app.click('form button[type=submit]');
      await app.until(`return $('form .error');`);
    },
    fields: ['Neues Master-Passwort', 'Master-Passwort wiederholen'],
    button: 'Anlegen',
  },
];

for (const form of FORMS) {
  test(`${form.name}: the password fields and the button keep sound parent links`, async (t) => {
    const { app, probe } = await openOnBus(t, { config: form.config });
    // Read the tree once before, as a screen reader has.
    await treeObject(probe, 'heading', 'Quillaro');
    await form.provoke(app);
    for (const name of form.fields) {
      const field = await treeObject(probe, 'password text', name);
      assert.equal(field.linked, true, `${name}: ${JSON.stringify(field.ancestors)}`);
      assert.equal(field.ancestors.at(-1), 'application');
    }
    const button = await treeObject(probe, 'push button', form.button);
    assert.equal(button.linked, true, `${form.button}: ${JSON.stringify(button.ancestors)}`);
  });
}

test('after a wrong password the focused object is the password field, marked invalid', async (t) => {
  const { app, probe } = await openOnBus(t);
  await app.fill('#pw', 'falsch\uE007');
  await app.until(`return $('form .error') && document.activeElement?.id === 'pw';`);
  const focused = await eventually(async () => {
    const f = await probe.focus(APP);
    return f?.role === 'password text' && f;
  }, 15000);
  assert.equal(focused.name, 'Master-Passwort');
  assert.equal(focused.linked, true, JSON.stringify(focused.ancestors));
  assert.ok(focused.states.includes('invalid-entry'), focused.states.join(' '));
});

test("while focus is in the log after a run, only the log's tab is selected", async (t) => {
  const { app, probe } = await openOnBus(t);
  await app.unlock();
  await app.click('header button', 'Alle holen');
  await app.until(
    `return $('#tab-log')?.getAttribute('aria-selected') === 'true' && $('#tab-panel').contains(document.activeElement);`,
  );
  await app.until(`return $('header button')?.textContent.trim() === 'Alle holen';`);
  let tabs;
  await eventually(async () => {
    tabs = await probe.find(APP, 'page tab');
    return tabs?.length === 2 && tabs.some((tab) => tab.name.startsWith('Log'));
  }, 30000).catch(() => assert.fail(`page tabs in the tree: ${JSON.stringify(tabs)}`));
  assert.deepEqual(
    tabs.map((tab) => [tab.name.replace(/\d+/, 'N'), tab.states.includes('selected')]),
    [
      ['Konten', false],
      ['Log (N)', true],
    ],
  );
});
