// The fetch runs as the dashboard starts, follows and cancels them: one
// account's or all accounts', the progress of a run of all and the documents
// the last run filed, fed by the engine's events. How a run ended is what its
// "run-done" says. The page says how a run shows (`RunView`): the log when it
// starts, focus when it ends.
import { tick } from 'svelte';
import type { AccountRecord } from '$lib/accounts';
import { announce, clearLogs, flushLogs, rpcCall, runDone, runSeen } from '$lib/bridge';
import { noteFiled } from '$lib/documents/filed.svelte';
import { summaryOf, summaryText, type RunSummary } from './outcomes';
import { RunProgress } from './progress.svelte';
import { RunState, type RunTarget } from './runState.svelte';
import type { EventHandlers } from './subscriptions';

/** The account record an "account-done" carries, if it carries one for its account. */
export function recordOf(payload: unknown): AccountRecord | null {
	const { id, account } = (payload ?? {}) as { id?: unknown; account?: unknown };
	if (typeof id !== 'string' || account === null || typeof account !== 'object') return null;
	return (account as { id?: unknown }).id === id ? (account as AccountRecord) : null;
}

export interface RunView {
	/** A run started: the log is shown and takes focus. */
	showLog(): Promise<void>;
	/** Whether focus is in the progress bar (with its "Abbrechen"). */
	focusInBar(): boolean;
	/** The run ended while focus was in the bar, which is gone now. */
	refocus(): void;
	/** A failure to show in the page. */
	fail(text: string): void;
}

export class Runs {
	readonly state = new RunState();
	readonly progress = new RunProgress();
	/** "Abbrechen" was pressed and the run has not ended yet. */
	cancelling = $state(false);
	/**
	 * Documents filed during the current or last run; null before the first
	 * run on this page.
	 */
	filed: number | null = $state(null);
	#view: RunView;
	/** A run was started and its end not yet said. */
	#open = false;
	/** The summary of the run that ended last ("run-done"). */
	#summary: RunSummary | null = null;
	/** What the status line says once the last run is over. */
	#endText = '';

	constructor(view: RunView) {
		this.#view = view;
	}

	/** Runs one account. */
	one(account: { id: string; label?: string | null }) {
		void this.#start({ id: account.id, label: account.label || account.id }, () =>
			rpcCall('runAccount', { id: account.id })
		);
	}

	/** Runs all accounts; the progress counts those in `ids` (the enabled ones). */
	all(ids: string[]) {
		void this.#start(
			'all',
			() => rpcCall('runAll', {}),
			() => this.progress.begin(ids)
		);
	}

	/** Asks the engine to stop the run; it ends as usual with "run-done". */
	async cancel() {
		if (!this.state.busy || this.cancelling) return;
		this.cancelling = true;
		this.state.announcement = 'Lauf wird abgebrochen …';
		try {
			await rpcCall('cancelRun', {});
		} catch (e) {
			this.cancelling = false;
			this.#view.fail(String(e));
		}
	}

	/**
	 * The engine's events about runs; `accountDone` follows each account's end
	 * with the account's record as the engine lists it now (null when the
	 * event carries none), `runEnded` the run's end (the page updates its
	 * list from them).
	 */
	events(accountDone: (record: AccountRecord | null) => void, runEnded: () => void): EventHandlers {
		return [
			[
				'account-done',
				(payload) => {
					runSeen();
					this.progress.accountDone(payload, this.state.runningId);
					accountDone(recordOf(payload));
				}
			],
			[
				'run-done',
				(payload) => {
					const summary = summaryOf(payload);
					if (summary !== null) this.#summary = summary;
					// The run's last lines (its summary) show as it ends.
					flushLogs();
					runDone();
					this.state.end();
					runEnded();
					void this.#after();
				}
			],
			[
				'account-start',
				(payload) => {
					runSeen();
					this.progress.accountStart(payload, this.state.runningId);
				}
			],
			[
				'document-filed',
				(payload) => {
					if (noteFiled(payload) && this.state.busy && this.filed !== null) this.filed++;
				}
			],
			// The engine is gone, and with it any run: one it started itself
			// has no call whose failure would end it here.
			[
				'disconnected',
				() => {
					if (!this.state.busy) return;
					runDone();
					this.state.end();
					void this.#after();
				}
			]
		];
	}

	// A run shows the log and puts focus on it: the pressed button is disabled
	// for the run's length, and the log is where the user follows it.
	async #start(target: RunTarget, call: () => Promise<unknown>, begin?: () => void) {
		await this.state.run(target, call, async () => {
			this.#open = true;
			this.#summary = null;
			this.filed = 0;
			begin?.();
			clearLogs();
			await this.#view.showLog();
		});
		if (!this.state.busy) void this.#after();
	}

	// The run is over: the bar goes, and focus that was on its "Abbrechen"
	// moves elsewhere (the page says where) instead of falling to the page.
	// Its end (the reply to its call, or "run-done", whichever comes first) is
	// said once: what its accounts did, as its summary counts them, or that
	// it was cancelled; without a summary (the call failed), that it ended.
	async #after() {
		const focusInBar = this.#view.focusInBar();
		this.progress.end();
		const first = this.#open;
		this.#open = false;
		const summary = this.#summary;
		if (first && summary !== null) this.filed = summary.filed;
		if (first)
			this.#endText = this.cancelling
				? 'Lauf abgebrochen.'
				: summary !== null
					? summaryText(summary)
					: 'Lauf beendet.';
		if (!this.state.busy) this.state.announcement = this.#endText;
		this.cancelling = false;
		if (focusInBar) {
			await tick();
			this.#view.refocus();
		}
		// After focus moved: speech about the focused control would cut it short.
		if (first) announce(this.#endText);
	}
}
