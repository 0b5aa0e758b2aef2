// A document's own date (a statement's end, an invoice's date) as a day
// "YYYY-MM-DD": given by the provider when it files the document, or read
// from the date the engine's file names start with.
import { baseName } from '../documents.mjs';

const pad = (n) => String(n).padStart(2, '0');

const leap = (y) => (y % 4 === 0 && y % 100 !== 0) || y % 400 === 0;
const DAYS = [31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31];
// The number of days of month `m` (1–12) of year `y`.
const daysIn = (y, m) => (m === 2 && leap(y) ? 29 : DAYS[m - 1]);

// True for a real calendar day written "YYYY-MM-DD".
export function isDay(text) {
  if (typeof text !== 'string' || text.length !== 10 || !/^\d{4}-\d{2}-\d{2}$/.test(text)) return false;
  const y = Number(text.slice(0, 4));
  const m = Number(text.slice(5, 7));
  const d = Number(text.slice(8, 10));
  return m >= 1 && m <= 12 && d >= 1 && d <= daysIn(y, m);
}

// The last day of month `m` (1–12) of year `y`.
export function monthEnd(y, m) {
  return `${y}-${pad(m)}-${pad(daysIn(y, m))}`;
}

// The date a file name starts with: "2026-03-31_…" is that day, "2026-03_…"
// (a month's file) the month's last day; for a name in a subfolder
// ("Girokonto-7890/2026-03-31_…") its file name's. Undefined for any other.
export function nameDate(name) {
  const m = /^(\d{4})-(\d{2})(?:-(\d{2}))?(?=[_ .])/.exec(baseName(name));
  if (m === null) return undefined;
  if (m[3] !== undefined) {
    const day = `${m[1]}-${m[2]}-${m[3]}`;
    return isDay(day) ? day : undefined;
  }
  const month = Number(m[2]);
  return month >= 1 && month <= 12 ? monthEnd(Number(m[1]), month) : undefined;
}

// The local day of a time in ms since the epoch.
export function localDay(ms) {
  const d = new Date(ms);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}
