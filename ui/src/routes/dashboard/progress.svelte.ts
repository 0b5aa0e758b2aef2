// How far a run has come, and how each account's last run ended. Fed by the
// engine's "account-start" and "account-done" events, and on entering the
// dashboard by the runs the engine keeps ("lastRuns").
//
// Each account has its own small reactive record (`accountRun(id)`), so an
// event about one account touches only that account's card, however many
// cards are shown. The records live as long as the unlocked session: they
// outlive the page (a visit to another screen keeps them) and are emptied
// when the configuration is locked (the engine keeps what they show).
import { unlocked } from '$lib/bridge';
import { runEndOf, type RunEnd } from './outcomes';

/** One account's run state as its card shows it. */
export class AccountRun {
	/** Between this account's "account-start" and its "account-done". */
	active = $state(false);
	/** How its last run ended. */
	last: RunEnd | null = $state.raw(null);
	/** Its runs are halted until its credentials are set anew. */
	halted = $state(false);
}

const records = new Map<string, AccountRun>();

/** The run record of account `id`, created on first use. */
export function accountRun(id: string): AccountRun {
	let record = records.get(id);
	if (!record) records.set(id, (record = new AccountRun()));
	return record;
}

unlocked.subscribe((open) => {
	if (open) return;
	for (const record of records.values()) {
		record.active = false;
		record.last = null;
		record.halted = false;
	}
});

/** The account id an event names, if it names one. */
function idOf(payload: unknown): string | null {
	const id = (payload as { id?: unknown } | null)?.id;
	return typeof id === 'string' && id !== '' ? id : null;
}

export class RunProgress {
	/** A run of all accounts is being counted. */
	counting = $state(false);
	total = $state(0);
	done = $state(0);
	#counted = new Set<string>();
	#finished = new Set<string>();
	/** Ends of accounts the events did not name. */
	#unnamed = 0;
	/** The account between its start and its end. */
	#current: string | null = null;

	/** A run of all starts: it counts the accounts in `ids` (the enabled ones). */
	begin(ids: readonly string[]): void {
		this.#counted = new Set(ids);
		this.#finished = new Set();
		this.#unnamed = 0;
		this.total = this.#counted.size;
		this.done = 0;
		this.counting = true;
	}

	/**
	 * "account-start". `fallback` names the account when the event does not
	 * (the account of a single run).
	 */
	accountStart(payload: unknown, fallback: string | null = null): void {
		const id = idOf(payload) ?? fallback;
		this.#leave();
		if (id === null) return;
		this.#current = id;
		accountRun(id).active = true;
	}

	/**
	 * "account-done": the account's run ends now, as the event says; a
	 * counted account moves the count on.
	 */
	accountDone(payload: unknown, fallback: string | null = null): void {
		const id = idOf(payload) ?? this.#current ?? fallback;
		if (id !== null) {
			const record = accountRun(id);
			record.active = false;
			const end = runEndOf(payload, Date.now());
			if (end !== null) {
				record.last = end;
				record.halted = end.outcome === 'halted';
			}
			if (this.#counted.has(id)) this.#finished.add(id);
		} else this.#unnamed++;
		this.done = Math.min(this.total, this.#finished.size + this.#unnamed);
		if (id === this.#current || id === null) this.#leave();
	}

	/** The run has ended: the count stops and no account is marked as running. */
	end(): void {
		this.counting = false;
		this.#leave();
	}

	#leave() {
		if (this.#current !== null) accountRun(this.#current).active = false;
		this.#current = null;
	}
}

/** "gerade eben", "vor 5 Min.", "vor 2 Std.", "vor 3 Tagen": the time since `at`, as of `now`. */
export function sinceText(at: number, now: number): string {
	const minutes = Math.floor((now - at) / 60_000);
	if (minutes < 1) return 'gerade eben';
	if (minutes < 60) return `vor ${minutes} Min.`;
	const hours = Math.floor(minutes / 60);
	if (hours < 24) return `vor ${hours} Std.`;
	const days = Math.floor(hours / 24);
	return days === 1 ? 'vor 1 Tag' : `vor ${days} Tagen`;
}
