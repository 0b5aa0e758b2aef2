// What must hold after every step of the walk. Each rule names what it
// guards and lists the faults it sees in the step's state; some states are
// fine for a moment (a busy text while the engine works, focus while a dialog
// closes), so a fault fails the walk only once it has lasted longer than the
// rule's grace. A fault is known by its text: the same text at the next step
// is the same fault going on.
//
// The state of a step: page (what the probe found, see PROBE), hostAlive,
// disk (what is wrong with the configuration on disk, or null), questions
// (the open questions of the engine, see questions.mjs), lockWanted (the
// desktop session was locked and the window has not locked since), runSteps
// (how many events of runs the engine has sent) and now.

export const BANNER_TEXT = 'Node-Subprozess wurde beendet.';

// A run's busy text: it shows as long as the run, which may wait on one
// question after another; it is stuck only while the run does not move on.
const RUN_TEXTS = new Set(['Läuft …']);

/**
 * @param {{ busyMs: number, questionLimitMs: number }} bounds
 */
export function invariants({ busyMs, questionLimitMs }) {
  return [
    {
      name: 'the host runs',
      graceMs: 0,
      faults: (s) => (s.hostAlive ? [] : ['the host process is gone']),
    },
    {
      name: 'the page has no uncaught error',
      graceMs: 0,
      faults: (s) => s.page.errors,
    },
    {
      name: 'the page shows no error view',
      graceMs: 0,
      faults: (s) => (s.page.errorView ? [`error view at ${s.page.url}`] : []),
    },
    {
      name: 'the file holds every confirmed change and nothing else',
      graceMs: 0,
      faults: (s) => (s.disk ? [s.disk] : []),
    },
    {
      name: 'no busy text for ever',
      graceMs: busyMs,
      faults: (s) =>
        s.page.busy.map((text) =>
          RUN_TEXTS.has(text) ? `"${text}" still shows (after the run's step ${s.runSteps})` : `"${text}" still shows`,
        ),
    },
    {
      name: 'focus is on something the user can reach',
      // Focus goes back as a dialog closes and to a new control as one goes.
      graceMs: 2500,
      faults: (s) => (s.page.focus === 'ok' ? [] : [`focus ${s.page.focus}`]),
    },
    {
      name: 'no dialog stays without a way out',
      graceMs: busyMs,
      faults: (s) => (s.page.layer && s.page.controls.length === 0 ? ['a dialog has no control to use'] : []),
    },
    {
      name: 'no question dialog outlives its engine',
      graceMs: 2000,
      faults: (s) =>
        s.page.question && s.page.banner === BANNER_TEXT ? ['the approval dialog stays after the engine ended'] : [],
    },
    {
      name: 'an open question is shown',
      // The dialog opens a moment after its question (up to three pauses of
      // 600 ms while focus moves), a reloaded page asks for it first.
      graceMs: 5000,
      faults: (s) =>
        s.questions.some((q) => !q.ended) && !s.page.question && s.page.banner === null
          ? ['the engine waits on a question the window does not show']
          : [],
    },
    {
      name: 'the session lock locks',
      // It waits for a run in progress, whose questions are given up.
      graceMs: busyMs,
      faults: (s) => (s.lockWanted ? ['the window is still open after the desktop session locked'] : []),
    },
    {
      name: 'every question ends',
      graceMs: 0,
      faults: (s) =>
        s.questions
          .filter((q) => s.now - q.since > questionLimitMs + 10000)
          .map((q) => `the question for ${q.account} is open past its time limit`),
    },
  ];
}

// Keeps when each fault was first seen and says which has lasted too long.
export class Watch {
  constructor(rules) {
    this.rules = rules;
    this.since = new Map();
  }

  /** The first fault that lasted longer than its rule's grace, as a text; null when all hold. */
  check(state) {
    const seen = new Set();
    let failure = null;
    for (const rule of this.rules) {
      for (const fault of rule.faults(state)) {
        const key = `${rule.name}: ${fault}`;
        seen.add(key);
        if (!this.since.has(key)) this.since.set(key, state.now);
        const lasted = state.now - this.since.get(key);
        if (failure === null && lasted >= rule.graceMs) failure = rule.graceMs > 0 ? `${key} (for ${lasted} ms)` : key;
      }
    }
    for (const key of [...this.since.keys()]) if (!seen.has(key)) this.since.delete(key);
    return failure;
  }

  /** A new start of the program: faults of the last one are over. */
  reset() {
    this.since.clear();
  }
}
