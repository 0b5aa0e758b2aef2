#!/usr/bin/env node
// Takes the screenshots in this folder: runs the WebDriver build of the program
// under Xvfb against the stand-in engine without a configuration, creates one
// with the demo accounts in the set-up form, unlocks it and photographs the
// set-up form, the dashboard, the run log, the progress of a run and the cards
// after it, the account editor and the accounts page.
//
//   node docs/screenshots/capture.mjs [build-dir]     (default: build)
//
// Needs Xvfb and WebKitWebDriver (scripts/install-deps.sh installs both).
import { execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '..', '..');
const buildDir = resolve(repo, process.argv[2] ?? 'build');
const binary = join(buildDir, 'quillaro-gui-webdriver');
const display = `:${90 + Math.floor(Math.random() * 9)}`;
const port = 4400 + Math.floor(Math.random() * 500);
const password = 'demo-master-passwort';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const children = [];
const scratch = mkdtempSync(join(tmpdir(), 'quillaro-shots-'));

function start(cmd, args, opts) {
	const child = spawn(cmd, args, { stdio: 'ignore', ...opts });
	children.push(child);
	return child;
}

async function wd(method, path, body) {
	const res = await fetch(`http://127.0.0.1:${port}${path}`, {
		method,
		headers: { 'content-type': 'application/json' },
		body: body === undefined ? undefined : JSON.stringify(body),
		// A command that never answers fails the capture instead of hanging it.
		signal: AbortSignal.timeout(60000)
	});
	const json = await res.json();
	if (!res.ok) throw new Error(`${method} ${path}: ${JSON.stringify(json.value)}`);
	return json.value;
}

async function until(what, probe, ms = 15000) {
	const end = Date.now() + ms;
	for (;;) {
		try {
			const v = await probe();
			if (v) return v;
		} catch {
			/* not there yet */
		}
		if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
		await sleep(100);
	}
}

async function main() {
	const env = {
		...process.env,
		DISPLAY: display,
		QUILLARO_CONFIG_DIR: join(scratch, 'config'),
		QUILLARO_DOCUMENTS_DIR: join(scratch, 'documents'),
		QUILLARO_RUN_STEP_MS: '150',
		// The demo's OVH keys are not real: keep its account off the real API.
		QUILLARO_OVH_ENDPOINT: 'https://127.0.0.1:9/1.0'
	};
	start('Xvfb', [display, '-screen', '0', '1280x1024x24', '-nolisten', 'tcp'], { env });
	await sleep(500);
	// The program looks for the engine at ../../src/cli.mjs from its working directory.
	const runDir = join(buildDir, 'run');
	mkdirSync(runDir, { recursive: true });
	start('WebKitWebDriver', [`--port=${port}`], { env, cwd: runDir });
	await until('WebKitWebDriver', () => wd('GET', '/status'));

	const { sessionId } = await wd('POST', '/session', {
		capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary, args: [] } } }
	});
	const s = `/session/${sessionId}`;
	failureShot = async () => {
		writeFileSync('/tmp/quillaro-shot-failure.png', Buffer.from(await wd('GET', `${s}/screenshot`), 'base64'));
		console.error(`page: ${await wd('GET', `${s}/url`)}; screenshot in /tmp/quillaro-shot-failure.png`);
		console.error((await wd('GET', `${s}/source`)).slice(0, 3000));
	};
	const find = (css) => wd('POST', `${s}/element`, { using: 'css selector', value: css }).then((e) => Object.values(e)[0]);
	const findAll = (css) => wd('POST', `${s}/elements`, { using: 'css selector', value: css }).then((l) => l.map((e) => Object.values(e)[0]));
	const click = async (css) => wd('POST', `${s}/element/${await until(css, () => find(css))}/click`, {});
	const byText = async (css, text) => {
		for (const id of await findAll(css)) if ((await wd('GET', `${s}/element/${id}/text`)).trim() === text) return id;
		return null;
	};
	const clickText = async (css, text) => wd('POST', `${s}/element/${await until(text, () => byText(css, text))}/click`, {});
	const shot = async (name) => {
		await sleep(400);
		writeFileSync(join(here, `${name}.png`), Buffer.from(await wd('GET', `${s}/screenshot`), 'base64'));
		console.log(`wrote docs/screenshots/${name}.png`);
	};

	// A first start: the configuration is created in the window, with the demo accounts.
	await clickText('button', 'Konfiguration anlegen');
	const newPassword = await until('set-up form', () => find('#new-pw'));
	await wd('POST', `${s}/element/${newPassword}/value`, { text: password });
	await wd('POST', `${s}/element/${await find('#new-pw-repeat')}/value`, { text: password });
	await click('.check input');
	await shot('setup');
	await clickText('button', 'Anlegen');

	const field = await until('password field', () => find('#pw'));
	await wd('POST', `${s}/element/${field}/value`, { text: password });
	await click('button[type="submit"]');
	await until('dashboard', () => find('section .card'));
	await shot('dashboard');

	await clickText('button', 'Alle holen');
	await until('log lines', async () => (await findAll('.log-line')).length >= 12, 30000);
	await shot('log');
	// Back to the cards while the run goes on: the bar under the header and
	// the running account's mark.
	await clickText('[role="tab"]', 'Konten');
	await until('a running card', () => find('.card [role="progressbar"]'), 30000);
	await shot('progress');
	await until('end of the run', () => byText('button', 'Alle holen'), 60000);
	// After the run each card tells how it ended; two of the demo's accounts fail.
	await until('a card after an error', () => find('.card .run-error'));
	await shot('after-run');
	const kebabs = await findAll('.kebab');
	await wd('POST', `${s}/element/${kebabs[2]}/click`, {});
	await until('menu', () => find('.menu'));
	await shot('menu');
	await clickText('.menu button', 'Löschen');
	await until('confirmation', () => find('.confirm'));
	await shot('delete');
	await clickText('.confirm button', 'Abbrechen');
	const kebab = kebabs[0];
	await wd('POST', `${s}/element/${kebab}/click`, {});
	await clickText('.menu button', 'Bearbeiten');
	await until('editor', () => find('.modal'));
	await click('.checkbox input');
	await shot('editor');
	await click('.modal .close');

	await clickText('button', '+ Hinzufügen');
	await until('editor', () => find('.modal'));
	await shot('editor-new');
	await click('.modal .close');

	// No control leads to the accounts page; a link to it, followed in the
	// page, gets there as the router would.
	await wd('POST', `${s}/execute/sync`, {
		script: `const a = document.createElement('a'); a.href = '/accounts'; document.body.append(a); a.click(); a.remove();`,
		args: []
	});
	await until('table', () => find('table'), 20000);
	// The driver's screenshot never comes back on this page (the capture hung
	// here); the window is taken from the screen instead (it sits at the top
	// left, as large as the shots above).
	await sleep(400);
	const { width, height } = await wd('GET', `${s}/window/rect`);
	execFileSync('import', ['-display', display, '-window', 'root', '-crop', `${width}x${height}+0+0`, '+repage', join(here, 'accounts.png')]);
	console.log('wrote docs/screenshots/accounts.png');

	await wd('DELETE', s).catch((e) => console.error('session not closed:', e.message));
}

let failureShot = async () => {};
try {
	await main();
} catch (e) {
	await failureShot().catch((err) => console.error("no failure shot:", err.message));
	throw e;
} finally {
	for (const child of children.reverse()) child.kill();
	rmSync(scratch, { recursive: true, force: true });
}
