// The dashboard's view of the run in progress, which the bridge client
// records (`activeRun`): which single account runs, whether all run, and the
// text for the page's status line (`announcement`: start and end of runs).
import { fromStore } from 'svelte/store';
import { activeRun } from '$lib/bridge';

/** What to run: one account (its id and label) or all of them. */
export type RunTarget = { id: string; label: string } | 'all';

export class RunState {
	announcement = $state('');
	#run = fromStore(activeRun);
	/** A run started here has not been said to be over. */
	#open = false;

	get runningId(): string | null {
		const run = this.#run.current;
		return run !== null && run !== 'all' ? run.id : null;
	}

	get runningAll(): boolean {
		return this.#run.current === 'all';
	}

	get busy(): boolean {
		return this.#run.current !== null;
	}

	/**
	 * Runs `target` through `call` (the engine call, which marks the run)
	 * unless a run is in progress; `started` is called once the run is marked.
	 * A failure of the call goes to the console. Resolves when the call is
	 * over; false when nothing was started.
	 */
	async run(target: RunTarget, call: () => Promise<unknown>, started?: () => void) {
		if (this.busy) return false;
		this.#open = true;
		this.announcement =
			target === 'all' ? 'Lauf für alle Konten gestartet.' : `Lauf für ${target.label} gestartet.`;
		const reply = call();
		started?.();
		try {
			await reply;
		} catch (e) {
			console.error(e);
		}
		this.#ended();
		return true;
	}

	/** "run-done" has ended the run. */
	end(): void {
		this.#ended();
	}

	#ended() {
		if (!this.#open || this.busy) return;
		this.#open = false;
		this.announcement = 'Lauf beendet.';
	}
}
