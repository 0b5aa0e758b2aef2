// The host as the page sees it: window, UI origin, navigation lock, opener.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { startSession, eventually } from './lib/webdriver.mjs';
import { makeFixture } from './lib/fixture.mjs';

let fixture;
let session;

before(async () => {
  fixture = makeFixture();
  session = await startSession({ cwd: fixture.cwd, env: fixture.env });
});

after(async () => {
  await session?.close();
  fixture?.remove();
});

test('the UI loads from quillaro://app/ in a 960×720 window', async () => {
  assert.equal(session.capabilities.browserName, 'quillaro-gui');
  // The boot document's title, or the unlock screen's once it is shown.
  assert.match(await session.title(), /^(Entsperren – )?Quillaro$/);
  assert.equal(await session.url(), 'quillaro://app/');
  const rect = await session.windowRect();
  assert.deepEqual([rect.width, rect.height], [960, 720]);
  // The page started the engine by itself.
  await eventually(() => fixture.starts().length === 1);
});

test('the origin answers with its content types, also to fetch()', async () => {
  const types = await session.executeAsync(`
    const done = arguments[arguments.length - 1];
    const paths = ['/_app/version.json/', '/dashboard', '/tuka%2Dlogo.svg', '/_app/immutable/chunks/none.js', '/index'];
    Promise.all(paths.map((p) => fetch(p).then((r) => [p, r.status, r.headers.get('content-type')])))
      .then(done, (e) => done(String(e)));`);
  assert.deepEqual(types, [
    ['/_app/version.json/', 200, 'application/json'],
    ['/dashboard', 200, 'text/html'],
    ['/tuka%2Dlogo.svg', 200, 'image/svg+xml'],
    ['/_app/immutable/chunks/none.js', 200, 'text/html'],
    ['/index', 200, 'text/html'],
  ]);
});

test('the window never navigates away from the UI origin', async () => {
  await session.execute(`location.href = 'https://example.org/away'`);
  await session.execute(`location.href = 'file:///etc/passwd'`);
  // A later navigation inside the origin still works, so both were decided.
  await session.execute(`history.pushState(null, '', '/'); return 1`);
  assert.equal(await session.url(), 'quillaro://app/');
  assert.deepEqual(fixture.opened(), []); // not user-initiated: not opened either
});

test('a click on a link with target _blank opens it with the desktop handler', async () => {
  await session.execute(`
    const a = document.createElement('a');
    a.id = 'external-link';
    a.href = 'https://example.org/docs?q=1&r=2';
    a.target = '_blank';
    a.textContent = 'extern';
    a.style.cssText = 'position:fixed;top:10px;left:10px;z-index:99999;font-size:24px;background:#fff';
    document.body.append(a);`);
  await session.click(await session.find('#external-link'));
  await eventually(() => fixture.opened().length > 0);
  assert.deepEqual(fixture.opened(), ['https://example.org/docs?q=1&r=2']);
  assert.equal(await session.url(), 'quillaro://app/');
});

test('a followed link that would leave the origin goes to the desktop handler; other schemes go nowhere', async () => {
  await session.execute(`
    for (const [id, href, target] of [['plain-link', 'mailto:team@example.org', ''], ['ftp-link', 'ftp://example.org/x', '_blank']]) {
      const a = document.createElement('a');
      a.id = id;
      a.href = href;
      if (target) a.target = target;
      a.textContent = id;
      a.style.cssText = 'position:fixed;left:10px;z-index:99999;font-size:24px;background:#fff;top:' + (id === 'plain-link' ? 60 : 110) + 'px';
      document.body.append(a);
    }`);
  const before = fixture.opened().length;
  await session.click(await session.find('#ftp-link'));
  await session.click(await session.find('#plain-link'));
  await eventually(() => fixture.opened().length > before);
  assert.deepEqual(fixture.opened().slice(before), ['mailto:team@example.org']);
  assert.equal(await session.url(), 'quillaro://app/');
});
