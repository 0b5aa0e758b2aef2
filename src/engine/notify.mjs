// Desktop notifications of runs without the window, through the session's
// notification service (org.freedesktop.Notifications). Without a session
// bus or a service nothing is shown and nothing fails: the log says it all.
import { call, gvariantString, hasSessionBus, watchSignals } from './dbus.mjs';

const DEST = 'org.freedesktop.Notifications';
const PATH = '/org/freedesktop/Notifications';
const IFACE = 'org.freedesktop.Notifications';
export const APP_ID = 'app.quillaro.Gui';
// Labels are the user's own; a summary stays one short line.
const MAX_TEXT = 200;

function oneLine(text) {
  // eslint-disable-next-line no-control-regex
  const s = String(text).replace(/[\u0000-\u001f\u007f]/g, ' ');
  return s.length > MAX_TEXT ? `${s.slice(0, MAX_TEXT)}…` : s;
}

// A notifier for one run. `notify({ summary, body, urgency, action })`
// resolves the notification's id (0 when none was shown); `close(id)`
// withdraws it; `waitForAction(id, ms)` resolves "default" when the user
// clicked it, "closed" when it went away, "timeout" after `ms` or when
// `signal` fires.
export function desktopNotifier({ env = process.env } = {}) {
  const enabled = hasSessionBus(env);
  const signals = [];
  let watching = null;
  const listeners = new Set();

  // Signals are watched from before the first notification on, so a click
  // soon after it is never missed.
  const watch = () => {
    watching ??= watchSignals(
      DEST,
      PATH,
      (member, args) => {
        const m = /^uint32 (\d+), (?:'([^']*)'|uint32 (\d+))$/.exec(args);
        if (m === null) return;
        const signal = { member, id: Number(m[1]), detail: m[2] ?? m[3] };
        signals.push(signal);
        for (const l of listeners) l(signal);
      },
      { env },
    );
    return watching;
  };

  return {
    async notify({ summary, body = '', urgency = 1, action = false }) {
      if (!enabled) return 0;
      if (action) await watch();
      const actions = action ? `[${gvariantString('default')}, ${gvariantString('Öffnen')}]` : '@as []';
      const hints = `{"desktop-entry": <${gvariantString(APP_ID)}>, "urgency": <byte ${urgency}>}`;
      const r = await call(
        DEST,
        PATH,
        `${IFACE}.Notify`,
        [
          gvariantString('Quillaro'),
          '0',
          gvariantString(APP_ID),
          gvariantString(oneLine(summary)),
          gvariantString(body),
          actions,
          hints,
          '-1',
        ],
        { env },
      );
      const m = r.status === 0 ? /\(uint32 (\d+),\)/.exec(r.stdout) : null;
      return m ? Number(m[1]) : 0;
    },
    async close(id) {
      if (!enabled || !id) return;
      await call(DEST, PATH, `${IFACE}.CloseNotification`, [String(id)], { env });
    },
    waitForAction(id, ms, signal) {
      if (!enabled || !id || watching === null || signal?.aborted) return Promise.resolve('timeout');
      return new Promise((resolve) => {
        const seen = (s) => {
          if (s.id !== id) return false;
          if (s.member === 'ActionInvoked' && s.detail === 'default') finish('default');
          else if (s.member === 'NotificationClosed') finish('closed');
          return true;
        };
        const finish = (how) => {
          clearTimeout(timer);
          listeners.delete(seen);
          signal?.removeEventListener('abort', stopped);
          resolve(how);
        };
        const stopped = () => finish('timeout');
        signal?.addEventListener('abort', stopped);
        const timer = setTimeout(() => finish('timeout'), ms);
        listeners.add(seen);
        for (const s of signals) seen(s);
      });
    },
    async stop() {
      (await watching)?.stop();
    },
  };
}
