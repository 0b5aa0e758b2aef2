#!/usr/bin/env node
// Takes the screenshots of the bank's approval dialog in this folder: the
// approval in the banking app (approval.png), the TAN to type
// (approval-tan.png) and the photoTAN with its image (approval-photo.png),
// each in the light and the dark theme (-dark). The demo
// configuration's DKB account runs against the local FinTS bank of the
// engine's tests, in the WebDriver build of the program.
//
//   QUILLARO_BUILD_DIR=build xvfb-run -a node docs/screenshots/approval.mjs
import { writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { openApp } from '../../tests/e2e/journeys/app.mjs';
import { startFintsFake } from '../../tests/engine/fints-fake.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const THEMES = [
  { gtkTheme: 'Adwaita', suffix: '' },
  { gtkTheme: 'Adwaita:dark', suffix: '-dark' },
];
const KINDS = [
  { tan: 'decoupled', name: 'approval' },
  { tan: 'tan', name: 'approval-tan' },
  { tan: 'photo', name: 'approval-photo' },
];

// openApp registers its clean-up with a test context; here with this one.
const hooks = [];
const context = { after: (fn) => hooks.push(fn) };

// WebKitGTK's WebDriver takes the picture with the next frame the page
// draws; a 1px mark in the corner keeps frames coming meanwhile.
const keepDrawing = `const mark = document.createElement('div');
	mark.id = 'shot-frames';
	mark.style.cssText = 'position:fixed;left:0;top:0;width:1px;height:1px;pointer-events:none;z-index:2147483647';
	document.body.append(mark);
	let n = 0;
	const frame = () => {
		if (!mark.isConnected) return;
		mark.style.background = n++ % 2 ? 'transparent' : '#00000001';
		requestAnimationFrame(frame);
	};
	frame();`;

try {
  for (const { gtkTheme, suffix } of THEMES) {
    for (const { tan, name } of KINDS) {
      const fake = await startFintsFake({
        users: {
          'demo.nutzer@example.org': {
            pin: 'demo-passwort',
            tan,
            accounts: [{ number: '1234567890', iban: 'DE02120300001234567890', statements: [] }],
          },
        },
      });
      hooks.push(() => fake.close());
      const app = await openApp(context, { config: 'examples', env: { ...fake.env, GTK_THEME: gtkTheme } });
      await app.unlock();
      await app.clickInCard('DKB Girokonto (Beispiel)', '.run-btn');
      await app.until(`return $('[role=alertdialog]');`);
      await new Promise((r) => setTimeout(r, 400));
      await app.query(keepDrawing);
      const picture = await app.session.request('GET', '/screenshot');
      await app.query(`document.getElementById('shot-frames')?.remove();`);
      const file = `${name}${suffix}.png`;
      writeFileSync(join(here, file), Buffer.from(picture, 'base64'));
      console.log(`wrote docs/screenshots/${file}`);
      while (hooks.length > 0) await hooks.pop()();
    }
  }
} finally {
  while (hooks.length > 0) await hooks.pop()();
}
