// Accessibility helpers for the journeys: axe-core injected into the real
// window, real X key events through xdotool, and where keyboard focus is.
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { eventually } from '../lib/webdriver.mjs';

const REPO = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
const AXE = path.join(REPO, 'ui', 'node_modules', 'axe-core', 'axe.min.js');
let axeSource;

// WCAG 2.1 A and AA, and axe's best practices.
const AXE_TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa', 'best-practice'];

/** axe's violations on the current page, as "rule: target — summary" lines. */
export async function axeViolations(app) {
  axeSource ??= readFileSync(AXE, 'utf8');
  const present = await app.session.execute('return typeof window.axe === "object";');
  if (!present) await app.session.execute(`${axeSource}\n;return true;`);
  return app.session.executeAsync(
    `const done = arguments[arguments.length - 1];
     window.axe.run(document, { runOnly: { type: 'tag', values: arguments[0] }, resultTypes: ['violations'] })
       .then((r) => done(r.violations.flatMap((v) => v.nodes.map((n) =>
         v.id + ': ' + n.target.join(' ') + ' — ' + (n.failureSummary ?? '').replace(/\\s+/g, ' ')))),
         (e) => done(['axe failed: ' + String(e)]));`,
    AXE_TAGS,
  );
}

const xdotool = (...args) => execFileSync('xdotool', args, { encoding: 'utf8' }).trim();

/**
 * Gives the app's window the X input focus, so that xdotool's key events
 * (real X events through XTEST) reach the web view.
 */
export async function focusWindow(app) {
  const title = await app.session.execute('return document.title;');
  const id = await eventually(() => {
    try {
      // The GTK window keeps its own title; the newest visible window is the app's.
      const ids = xdotool('search', '--onlyvisible', '--class', 'quillaro').split('\n').filter(Boolean);
      return ids.at(-1) ?? null;
    } catch {
      return null;
    }
  }, 10000).catch(() => {
    throw new Error(`no X window of the app (page title ${title})`);
  });
  xdotool('windowfocus', '--sync', id);
  return id;
}

/** Presses keys as real X events: "Tab", "shift+Tab", "Escape", "Return", "Down", … */
export function keys(...names) {
  xdotool('key', '--delay', '40', ...names);
}

/** Types text as real X key events. */
export function typeText(text) {
  xdotool('type', '--delay', '30', text);
}

// What has focus, described for a test: tag, role, accessible name (the
// aria-label, else its label's text, else its own text) and whether it lies inside a dialog.
const DESCRIBE = `
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  const name = (e.getAttribute('aria-label') ?? e.labels?.[0]?.textContent ?? e.textContent ?? '')
    .trim().replace(/\\s+/g, ' ');
  const role = e.getAttribute('role') ?? e.tagName.toLowerCase();
  const where = e.closest('[role=dialog]') ? ' in dialog' : '';
  return role + (e.id === 'pw' ? '#pw' : '') + ' "' + name.slice(0, 60) + '"' + where;`;

export function focused(app) {
  return app.session.execute(DESCRIBE);
}

/** Waits until focus is on what `expected` names (see focused()); fails with what has it instead. */
export async function expectFocus(app, expected, step) {
  let last;
  await eventually(async () => (last = await focused(app)) === expected, 5000).catch(() => {
    throw new Error(`${step}: focus is on ${last}, expected ${expected}`);
  });
}

// The focus ring of the focused control: style, width, colour (as [r, g, b])
// and offset in pixels, and whether it is a menu entry; null for what is no control.
const RING = `
  const e = document.activeElement;
  if (!e?.matches('button, input, select, [role=tab], [role=menuitem]')) return null;
  const s = getComputedStyle(e);
  return { style: s.outlineStyle, width: parseFloat(s.outlineWidth), offset: parseFloat(s.outlineOffset),
           color: s.outlineColor.match(/\\d+/g).slice(0, 3).map(Number), menuitem: e.getAttribute('role') === 'menuitem' };`;

function luminance([r, g, b]) {
  const lin = (c) => ((c /= 255) <= 0.03928 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
  return 0.2126 * lin(r) + 0.7152 * lin(g) + 0.0722 * lin(b);
}

/** The contrast ratio of two colours given as [r, g, b]. */
export function contrast(a, b) {
  const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
}

export function focusRing(app) {
  return app.session.execute(RING);
}
