// The schedule of automatic runs, the keyring option and how the last
// automatic run ended, as the engine's "schedule" answers them, and the
// German lines the dashboard and the settings show of them.
import { rpcCall } from '$lib/bridge';

export type ScheduleMode = 'off' | 'daily' | 'weekly';

export interface ScheduleSettings {
	mode: ScheduleMode;
	/** "HH:MM", local time. */
	time: string;
	/** 1 (Monday) to 7 (Sunday). */
	weekday: number;
	/** null: every enabled account. */
	accounts: string[] | null;
}

export interface ScheduleStatus {
	settings: ScheduleSettings;
	keyring: { available: boolean; reason?: string; enabled: boolean };
	/** A systemd user manager runs the timer. */
	systemd: boolean;
	/** Who runs the schedule: its timer, this window, or nobody (off). */
	runner: 'timer' | 'window' | 'off';
	/** When the next automatic run is due (ms), null when off. */
	next: number | null;
	/** How the last automatic run ended: when, and its summary's counts. */
	last: {
		at: number;
		ok: number;
		error: number;
		halted: number;
		needsApproval: number;
		cancelled: number;
		simulated: number;
		filed: number;
	} | null;
}

export const WEEKDAYS = [
	'Montag',
	'Dienstag',
	'Mittwoch',
	'Donnerstag',
	'Freitag',
	'Samstag',
	'Sonntag'
];

export function loadSchedule(): Promise<ScheduleStatus> {
	return rpcCall<ScheduleStatus>('schedule');
}

const pad = (n: number) => String(n).padStart(2, '0');

/** "heute 07:30", "morgen 07:30" or "Mi., 15.05. 07:30". */
export function whenText(ms: number, now = Date.now()): string {
	const d = new Date(ms);
	const time = `${pad(d.getHours())}:${pad(d.getMinutes())}`;
	const day = (t: number) => {
		const x = new Date(t);
		return new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
	};
	const days = Math.round((day(ms) - day(now)) / 86_400_000);
	if (days === 0) return `heute ${time}`;
	if (days === 1) return `morgen ${time}`;
	if (days === -1) return `gestern ${time}`;
	const weekday = ['So.', 'Mo.', 'Di.', 'Mi.', 'Do.', 'Fr.', 'Sa.'][d.getDay()];
	return `${weekday}, ${pad(d.getDate())}.${pad(d.getMonth() + 1)}. ${time}`;
}

const plural = (n: number, one: string, many: string) => (n === 1 ? `1 ${one}` : `${n} ${many}`);

/** How the last automatic run ended, in a few words. */
export function outcomeText(last: NonNullable<ScheduleStatus['last']>): string {
	const parts = [];
	parts.push(
		last.filed === 0
			? 'keine neuen Dokumente'
			: plural(last.filed, 'neues Dokument', 'neue Dokumente')
	);
	// A halted account failed as well; one waiting for an approval did not.
	const failed = last.error + last.halted;
	if (failed > 0) parts.push(plural(failed, 'Konto mit Fehler', 'Konten mit Fehler'));
	if (last.needsApproval > 0)
		parts.push(
			`${last.needsApproval} ${last.needsApproval === 1 ? 'wartet' : 'warten'} auf Freigabe`
		);
	return parts.join(', ');
}

/** The dashboard's line about the schedule, or '' when there is nothing to say. */
export function scheduleLine(status: ScheduleStatus | null, now = Date.now()): string {
	if (status === null) return '';
	const parts = [];
	if (status.next !== null) {
		const next = status.next <= now ? 'jetzt' : whenText(status.next, now);
		parts.push(`Nächster automatischer Abruf: ${next}`);
	}
	if (status.last !== null)
		parts.push(`Letzter: ${whenText(status.last.at, now)} – ${outcomeText(status.last)}`);
	return parts.join(' · ');
}

/** Why the schedule runs only while the window is open, or ''. */
export function windowOnlyReason(status: ScheduleStatus): string {
	if (!status.keyring.enabled)
		return 'Ohne gespeichertes Master-Passwort ruft Quillaro nur ab, solange dieses Fenster offen und entsperrt ist.';
	if (!status.systemd)
		return 'Ohne systemd-Benutzerdienst ruft Quillaro nur ab, solange dieses Fenster offen und entsperrt ist.';
	return '';
}
