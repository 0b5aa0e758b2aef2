// The schedule of automatic runs, kept in the configuration as
// `schedule: { mode, time, weekday, accounts, since }`:
//   mode     "off", "daily" or "weekly"
//   time     "HH:MM", local time
//   weekday  1 (Monday) to 7 (Sunday), for "weekly"
//   accounts null for every enabled account, else the ids chosen
//   since    when it was last set (ms since the epoch): a slot before it is
//            not made up
// and when the last automatic run ended, kept in the run ledger under a key
// no account id takes from the window (see LEDGER_KEY).
import { RpcError } from './errors.mjs';

export const MODES = Object.freeze(['off', 'daily', 'weekly']);
export const WEEKDAYS = Object.freeze([
  'Montag',
  'Dienstag',
  'Mittwoch',
  'Donnerstag',
  'Freitag',
  'Samstag',
  'Sonntag',
]);
// systemd's names of the weekdays, Monday first.
const CALENDAR_DAYS = ['Mon', 'Tue', 'Wed', 'Thu', 'Fri', 'Sat', 'Sun'];
// The run ledger's entry of the schedule's last run.
export const LEDGER_KEY = '\u0000schedule';

export const DEFAULT_SCHEDULE = Object.freeze({ mode: 'off', time: '07:00', weekday: 1, accounts: null, since: 0 });

const TIME = /^([01]\d|2[0-3]):([0-5]\d)$/;

// The stored schedule, or the default when there is none or it is damaged.
export function scheduleOf(data) {
  const s = data?.schedule;
  if (s === null || typeof s !== 'object') return { ...DEFAULT_SCHEDULE };
  const ok =
    MODES.includes(s.mode) &&
    TIME.test(s.time) &&
    Number.isInteger(s.weekday) &&
    s.weekday >= 1 &&
    s.weekday <= 7 &&
    (s.accounts === null || (Array.isArray(s.accounts) && s.accounts.every((a) => typeof a === 'string')));
  return ok ? { ...DEFAULT_SCHEDULE, ...s, since: Number.isFinite(s.since) ? s.since : 0 } : { ...DEFAULT_SCHEDULE };
}

// Checks the window's settings; returns the schedule to store (set `now`).
export function checkSchedule(params, data, now = Date.now()) {
  if (params === null || typeof params !== 'object' || Array.isArray(params))
    throw new RpcError('Ungültige Parameter: ein Objekt wird erwartet.');
  const { mode, time, weekday = 1, accounts = null } = params;
  if (!MODES.includes(mode)) throw new RpcError('Bitte „aus", „täglich" oder „wöchentlich" wählen.');
  if (typeof time !== 'string' || !TIME.test(time)) throw new RpcError('Bitte eine Uhrzeit als HH:MM angeben.');
  if (!Number.isInteger(weekday) || weekday < 1 || weekday > 7) throw new RpcError('Bitte einen Wochentag wählen.');
  let chosen = null;
  if (accounts !== null) {
    if (!Array.isArray(accounts) || !accounts.every((a) => typeof a === 'string'))
      throw new RpcError('Ungültige Parameter: "accounts" muss null oder eine Liste von Konto-IDs sein.');
    const known = new Set(data.accounts.map((a) => a.id));
    const unknown = accounts.find((id) => !known.has(id));
    if (unknown !== undefined) throw new RpcError(`Konto "${unknown}" existiert nicht.`);
    if (mode !== 'off' && accounts.length === 0) throw new RpcError('Bitte mindestens ein Konto wählen.');
    chosen = [...new Set(accounts)];
  }
  return { mode, time, weekday, accounts: chosen, since: now };
}

export function withSchedule(data, schedule) {
  return { ...data, schedule };
}

// The configuration after an account's rename or removal: the schedule's
// choice follows it.
export function followRename(data, oldId, newId) {
  const s = data.schedule;
  if (!Array.isArray(s?.accounts) || !s.accounts.includes(oldId)) return data;
  return { ...data, schedule: { ...s, accounts: s.accounts.map((id) => (id === oldId ? newId : id)) } };
}

export function followRemoval(data, id) {
  const s = data.schedule;
  if (!Array.isArray(s?.accounts) || !s.accounts.includes(id)) return data;
  return { ...data, schedule: { ...s, accounts: s.accounts.filter((a) => a !== id) } };
}

// The accounts a scheduled run fetches: the chosen ones that still exist, or
// every enabled one.
export function scheduledAccounts(data, schedule = scheduleOf(data)) {
  if (schedule.accounts === null) return data.accounts.filter((a) => !a.disabled);
  const chosen = new Set(schedule.accounts);
  return data.accounts.filter((a) => chosen.has(a.id));
}

// The first slot of the schedule strictly after `after` (a Date or ms), as
// a Date in local time; null when the schedule is off.
export function nextSlot(schedule, after) {
  if (schedule.mode === 'off') return null;
  const [, hh, mm] = TIME.exec(schedule.time);
  const from = new Date(after);
  const slot = new Date(from.getFullYear(), from.getMonth(), from.getDate(), Number(hh), Number(mm), 0, 0);
  for (let i = 0; i < 9; i += 1) {
    // getDay(): 0 is Sunday; the schedule's weekday 7 is Sunday.
    const weekdayOk = schedule.mode === 'daily' || ((slot.getDay() + 6) % 7) + 1 === schedule.weekday;
    if (weekdayOk && slot.getTime() > from.getTime()) return slot;
    slot.setDate(slot.getDate() + 1);
    slot.setHours(Number(hh), Number(mm), 0, 0);
  }
  return null;
}

// When the next automatic run is due: the first slot after the last run (or
// after the schedule was set). A slot already past is due now, as a timer
// with Persistent=true makes it up.
export function nextDue(schedule, lastAt) {
  return nextSlot(schedule, Math.max(schedule.since ?? 0, lastAt ?? 0));
}

// systemd's OnCalendar= for the schedule.
export function onCalendar(schedule) {
  const day = schedule.mode === 'weekly' ? `${CALENDAR_DAYS[schedule.weekday - 1]} ` : '';
  return `${day}*-*-* ${schedule.time}:00`;
}

// The counts of a run's summary ("run-done") that the last automatic run keeps.
const COUNTS = ['ok', 'error', 'halted', 'needsApproval', 'cancelled', 'simulated', 'filed'];
const count = (n) => (Number.isInteger(n) && n >= 0 ? n : 0);

// Notes how an automatic run ended: when, and its summary's counts.
export function recordScheduledRun(ledger, summary) {
  const lastRun = { at: summary.at, ...Object.fromEntries(COUNTS.map((k) => [k, count(summary[k])])) };
  return ledger.update(LEDGER_KEY, (entry) => ({ ...(entry ?? {}), lastRun }));
}

// The last automatic run as recordScheduledRun noted it, or null.
export async function lastScheduledRun(ledger) {
  const run = (await ledger.get(LEDGER_KEY))?.lastRun;
  if (run === null || typeof run !== 'object' || !Number.isFinite(run.at)) return null;
  return { at: run.at, ...Object.fromEntries(COUNTS.map((k) => [k, count(run[k])])) };
}
