// The engine ends while the page loads again (a reload, or the window's
// recovery after its web process died): the host tells the end once, to the
// document listening then, so the new document learns it from its first call
// that fails with "… channel closed" and shows the banner.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openApp } from './journeys/app.mjs';

const BANNER = 'Node-Subprozess wurde beendet.';

test('the engine killed as the page reloads: the reloaded page shows the banner', async (t) => {
  const app = await openApp(t, { config: 'examples' });
  await app.unlock();
  await app.query('location.reload();');
  // Killed before the new document can have subscribed to the engine's events.
  process.kill(app.enginePid(), 'SIGKILL');
  await app.until(`return document.readyState === 'complete' && !!$('main') && !$('main > .loading');`);
  // A banner the page is told of shows at once; wait a few seconds, not the default 30.
  const banner = `return $('main > .error')?.textContent.trim() ?? null;`;
  await eventually(async () => (await app.query(banner)) === BANNER, 5000).catch(async () =>
    assert.equal(await app.query(banner), BANNER),
  );
});
