// The dashboard's run state: which single account runs, whether all run, and
// the guard against late replies. A run ends at whichever comes first, the
// reply to its call or "run-done"; each run gets its own number, so the late
// reply of a run that "run-done" already ended leaves a run started since alone.
// `announcement` is the text for the page's status line (start and end of runs).

/** What to run: one account (its id and label) or all of them. */
export type RunTarget = { id: string; label: string } | 'all';

export class RunState {
	runningId: string | null = $state(null);
	runningAll = $state(false);
	announcement = $state('');
	#seq = 0;

	get busy(): boolean {
		return this.runningId !== null || this.runningAll;
	}

	/**
	 * Runs `target` through `call` unless a run is in progress; `started` is
	 * called once the run is marked. A failure of the call goes to the console.
	 * Resolves when the call is over; false when nothing was started.
	 */
	async run(target: RunTarget, call: () => Promise<unknown>, started?: () => void) {
		if (this.busy) return false;
		const seq = ++this.#seq;
		if (target === 'all') {
			this.runningAll = true;
			this.announcement = 'Lauf für alle Konten gestartet.';
		} else {
			this.runningId = target.id;
			this.announcement = `Lauf für ${target.label} gestartet.`;
		}
		started?.();
		try {
			await call();
		} catch (e) {
			console.error(e);
		}
		if (seq !== this.#seq) return true;
		if (target === 'all') this.runningAll = false;
		else this.runningId = null;
		this.#ended();
		return true;
	}

	/** "run-done": ends any run in progress. */
	end(): void {
		const was = this.busy;
		this.runningId = null;
		this.runningAll = false;
		if (was) this.#ended();
	}

	#ended() {
		if (!this.busy) this.announcement = 'Lauf beendet.';
	}
}
