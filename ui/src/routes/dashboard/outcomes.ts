// How runs ended, as the engine says it: an account's "account-done"
// ({ id, outcome, reason?, filed }), a run's "run-done" (its summary), and
// the German texts the page shows for them. The page takes the outcomes as
// they come and works none of them out itself.

export const OUTCOMES = [
	'ok',
	'error',
	'halted',
	'needs-approval',
	'cancelled',
	'simulated'
] as const;
export type Outcome = (typeof OUTCOMES)[number];

/** How one account's run ended. */
export interface RunEnd {
	at: number;
	outcome: Outcome;
	/** One short sentence naming the cause; none for a run that went well. */
	reason?: string;
	filed: number;
}

/** A run's summary ("run-done"): accounts by outcome, documents filed. */
export interface RunSummary {
	ok: number;
	error: number;
	halted: number;
	needsApproval: number;
	cancelled: number;
	simulated: number;
	filed: number;
}

export function isOutcome(value: unknown): value is Outcome {
	return typeof value === 'string' && (OUTCOMES as readonly string[]).includes(value);
}

const count = (value: unknown) =>
	Number.isInteger(value) && (value as number) >= 0 ? (value as number) : 0;

/** The end an "account-done" payload (or a stored run) names; null without a known outcome. */
export function runEndOf(payload: unknown, at: number): RunEnd | null {
	const p = (payload ?? {}) as Record<string, unknown>;
	if (!isOutcome(p.outcome)) return null;
	const end: RunEnd = { at, outcome: p.outcome, filed: count(p.filed) };
	if (typeof p.reason === 'string' && p.reason.trim() !== '') end.reason = p.reason;
	return end;
}

/** The summary a "run-done" payload carries; null when it carries none. */
export function summaryOf(payload: unknown): RunSummary | null {
	const p = (payload ?? {}) as Record<string, unknown>;
	const keys = ['ok', 'error', 'halted', 'needsApproval', 'cancelled', 'simulated'] as const;
	if (!keys.every((k) => Number.isInteger(p[k]))) return null;
	const summary = { filed: count(p.filed) } as RunSummary;
	for (const k of keys) summary[k] = count(p[k]);
	return summary;
}

/** "Abruf beendet: 2 erfolgreich, 0 mit Fehler, 1 abgebrochen.": what the run's accounts did. */
export function summaryText(s: RunSummary): string {
	const parts = [`${s.ok} erfolgreich`, `${s.error} mit Fehler`];
	if (s.halted > 0) parts.push(`${s.halted} angehalten`);
	if (s.needsApproval > 0)
		parts.push(`${s.needsApproval} ${s.needsApproval === 1 ? 'wartet' : 'warten'} auf Freigabe`);
	if (s.cancelled > 0) parts.push(`${s.cancelled} abgebrochen`);
	if (s.simulated > 0) parts.push(`${s.simulated} simuliert`);
	return `Abruf beendet: ${parts.join(', ')}.`;
}

/** What each outcome is called, in a list of runs and for screen readers. */
export const OUTCOME_NAMES: Record<Outcome, string> = {
	ok: 'Erfolgreich',
	error: 'Fehler',
	halted: 'Angehalten',
	'needs-approval': 'Freigabe nötig',
	cancelled: 'Abgebrochen',
	simulated: 'Simuliert'
};

/** What a mark says when the engine named no reason. */
const NO_REASON: Record<Outcome, string> = {
	ok: '',
	simulated: '',
	error: 'Der Abruf ist fehlgeschlagen.',
	halted: 'Weitere Abrufe sind angehalten.',
	'needs-approval': 'Eine Freigabe war nötig.',
	cancelled: 'Der Abruf wurde abgebrochen.'
};

/**
 * The card's mark for a run's end: its tone and the text it shows (the
 * reason); none for a run that went well or was simulated.
 */
export function markOf(end: RunEnd): { tone: 'error' | 'neutral'; text: string } | null {
	if (end.outcome === 'ok' || end.outcome === 'simulated') return null;
	const tone = end.outcome === 'error' || end.outcome === 'halted' ? 'error' : 'neutral';
	return { tone, text: end.reason ?? NO_REASON[end.outcome] };
}

/** What the user does next after a run that ended so: the first line of an account's history. */
export function nextStep(outcome: Outcome | null): string {
	switch (outcome) {
		case null:
			return 'Noch kein Abruf – mit „Holen" abrufen.';
		case 'ok':
			return 'Nichts zu tun – der letzte Abruf ging gut.';
		case 'simulated':
			return 'Nichts zu tun – für diese Quelle gibt es noch keinen echten Abruf.';
		case 'error':
			return 'Den Grund beheben und erneut abrufen.';
		case 'halted':
			return 'Zugangsdaten neu eingeben – bis dahin ruhen die Abrufe dieses Kontos.';
		case 'needs-approval':
			return 'In der Banking-App freigeben und erneut abrufen.';
		case 'cancelled':
			return 'Bei Bedarf erneut abrufen.';
	}
}
