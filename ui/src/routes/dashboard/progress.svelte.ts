// How far a run has come, and how each account's last run in this session
// ended. Fed by the engine's "account-start", "account-done" and "log" events.
//
// Each account has its own small reactive record (`of(id)`), so an event about
// one account touches only that account's card, however many cards are shown.
// The records live as long as the unlocked session: they outlive the page (a
// visit to another screen keeps them) and are emptied when the configuration
// is locked. Nothing of this reaches the engine.
import { unlocked } from '$lib/bridge';

/** How an account's last run ended: when, and whether an ERROR line came with it. */
export interface LastRun {
	at: number;
	error: boolean;
}

/** One account's run state as its card shows it. */
export class AccountRun {
	/** Between this account's "account-start" and its "account-done". */
	active = $state(false);
	last: LastRun | null = $state(null);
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
	/** The account between its start and its end, and whether an ERROR line came meanwhile. */
	#current: string | null = null;
	#error = false;
	/** Accounts of the current run that ended without and with an ERROR line. */
	#succeeded = 0;
	#failed = 0;

	/** A run (of one account or of all) starts: its outcome is counted afresh. */
	start(): void {
		this.#succeeded = 0;
		this.#failed = 0;
	}

	/** What the run's accounts did, as it is said at its end. */
	outcome(): string {
		return `Abruf beendet: ${this.#succeeded} erfolgreich, ${this.#failed} mit Fehler`;
	}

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
		this.#error = false;
		accountRun(id).active = true;
	}

	/** "log": an ERROR line marks the account that is running. */
	log(payload: unknown): void {
		if ((payload as { level?: unknown } | null)?.level === 'ERROR' && this.#current !== null) {
			this.#error = true;
		}
	}

	/** "account-done": the account's run ends now; a counted account moves the count on. */
	accountDone(payload: unknown, fallback: string | null = null): void {
		const id = idOf(payload) ?? this.#current ?? fallback;
		if (id !== null) {
			const record = accountRun(id);
			const error = id === this.#current && this.#error;
			record.active = false;
			record.last = { at: Date.now(), error };
			if (error) this.#failed++;
			else this.#succeeded++;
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
		this.#error = false;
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
