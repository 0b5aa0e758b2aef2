// The documents as the engine lists them (one account's, or every account's
// in the search), the German forms the window shows them in, and opening
// and exporting them through the host.
import { chooseSaveFile, openDocument, rpcCall } from '$lib/bridge';

export { chooseSaveFile, openDocument };

/** One document ("listDocuments", "searchDocuments"). */
export interface DocumentEntry {
	name: string;
	/** The full path, as the host expects it back to open the file. */
	path: string;
	size: number;
	/** ISO time of the last change. */
	modified: string;
	/** The document's own date, "YYYY-MM-DD" (a statement's end, an invoice's date). */
	date: string;
	/** ISO time the engine filed it, where it knows. */
	filed?: string;
	/** Filed by the engine since it was unlocked. */
	new: boolean;
	/** The account it belongs to (the search's rows). */
	account?: string;
}

/** A statement or month the account's documents skip ("listDocuments"). */
export type Gap =
	| { kind: 'statement'; account: string; year: number; number: number }
	| { kind: 'month'; account: string; month: string };

export interface DocumentList {
	/** The account's folder, full path. */
	folder: string;
	/** Newest first, at most the limit asked for. */
	documents: DocumentEntry[];
	/** Every document of the account, also those past the limit. */
	total: number;
	/** What is missing among its numbered statements and month files. */
	missing: Gap[];
}

const listOf = <T>(v: unknown): T[] => (Array.isArray(v) ? (v as T[]) : []);

/** The account's documents, newest first by their own date. */
export async function listDocuments(id: string, limit?: number): Promise<DocumentList> {
	const list = await rpcCall<Partial<DocumentList> | null>(
		'listDocuments',
		limit === undefined ? { id } : { id, limit }
	);
	const documents = listOf<DocumentEntry>(list?.documents);
	return {
		folder: typeof list?.folder === 'string' ? list.folder : '',
		documents,
		total: typeof list?.total === 'number' ? list.total : documents.length,
		missing: listOf<Gap>(list?.missing)
	};
}

/** What the search view filters by; null for any. */
export interface DocumentFilter {
	query: string;
	year: number | null;
	account: string | null;
}

export interface SearchResult {
	/** Newest first, at most the limit asked for. */
	documents: DocumentEntry[];
	/** Every document that passes the filter. */
	total: number;
	/** The years of the documents (of the account filtered for), newest first. */
	years: number[];
	/** Folders that could not be read, as the engine says why. */
	problems: string[];
}

const filterParams = (f: DocumentFilter) => ({
	query: f.query,
	year: f.year,
	account: f.account
});

/** Every account's documents that pass `filter`, newest first. */
export async function searchDocuments(filter: DocumentFilter): Promise<SearchResult> {
	const result = await rpcCall<Partial<SearchResult> | null>(
		'searchDocuments',
		filterParams(filter)
	);
	const documents = listOf<DocumentEntry>(result?.documents);
	return {
		documents,
		total: typeof result?.total === 'number' ? result.total : documents.length,
		years: listOf<number>(result?.years),
		problems: listOf<string>(result?.problems)
	};
}

export interface ExportResult {
	path: string;
	count: number;
	bytes: number;
}

/**
 * The documents that pass `filter` as one ZIP file at `path`, as the save
 * dialog chose it. A name chosen without ".zip" gets it; a file of that
 * name is then not replaced (the dialog asked about the name as typed).
 */
export function exportDocuments(filter: DocumentFilter, path: string): Promise<ExportResult> {
	const named = /\.zip$/i.test(path);
	return rpcCall<ExportResult>('exportDocuments', {
		...filterParams(filter),
		path: named ? path : `${path}.zip`,
		replace: named
	});
}

/** "2026-005" style: a statement's year and number, the number in three digits. */
const statementId = (g: { year: number; number: number }) =>
	`${g.year}-${String(g.number).padStart(3, '0')}`;

/**
 * "Kontoauszug 2026-005 fehlt", "Umsätze 2026-03 fehlen"; with `named` the
 * bank account's last four characters follow ("… (…1234) fehlt").
 */
export function gapText(gap: Gap, named = false): string {
	const which = named ? ` (…${gap.account})` : '';
	return gap.kind === 'statement'
		? `Kontoauszug ${statementId(gap)}${which} fehlt`
		: `Umsätze ${gap.month}${which} fehlen`;
}

const day = /^(\d{4})-(\d{2})-(\d{2})$/;

/** "31.01.2024" for the day "2024-01-31"; empty for anything else. */
export function dayText(date: string): string {
	const m = day.exec(date);
	return m === null ? '' : `${m[3]}.${m[2]}.${m[1]}`;
}

/**
 * Opens a document (or, with `reveal`, shows it in its folder) and answers
 * the host's refusal as text for the dialog's error line, '' when it opened.
 */
export async function openFailure(path: string, reveal = false): Promise<string> {
	try {
		await openDocument(path, reveal);
		return '';
	} catch (e) {
		return String(e);
	}
}

/** Opens the account's folder in the desktop's file manager. */
export async function openFolder(id: string): Promise<void> {
	const { folder } = await listDocuments(id, 1);
	await openDocument(folder);
}

/** "1 neues Dokument", "7 neue Dokumente". */
export function newDocumentsText(n: number): string {
	return n === 1 ? '1 neues Dokument' : `${n} neue Dokumente`;
}

const decimal = new Intl.NumberFormat('de-DE', {
	minimumFractionDigits: 1,
	maximumFractionDigits: 1
});

/** A file size in German form, in steps of 1000: "812 Byte", "4,1 kB", "1,2 MB". */
export function sizeText(bytes: number): string {
	if (!Number.isFinite(bytes) || bytes < 0) return '';
	if (bytes < 1000) return bytes === 1 ? '1 Byte' : `${Math.round(bytes)} Byte`;
	const units = ['kB', 'MB', 'GB', 'TB'];
	let value = bytes / 1000;
	let unit = 0;
	// Rounded first, so 999 950 bytes read "1,0 MB" rather than "1000,0 kB".
	while (Math.round(value * 10) / 10 >= 1000 && unit < units.length - 1) {
		value /= 1000;
		unit++;
	}
	return `${decimal.format(value)} ${units[unit]}`;
}

const dateTime = new Intl.DateTimeFormat('de-DE', {
	day: '2-digit',
	month: '2-digit',
	year: 'numeric',
	hour: '2-digit',
	minute: '2-digit'
});

/** "31.01.2024, 14:05" in local time; empty for a time that cannot be read. */
export function dateText(iso: string): string {
	const time = Date.parse(iso);
	return Number.isNaN(time) ? '' : dateTime.format(time);
}

/** The documents whose name contains every word of `query`, case ignored. */
export function filterDocuments(documents: DocumentEntry[], query: string): DocumentEntry[] {
	const words = query.toLocaleLowerCase('de-DE').split(/\s+/).filter(Boolean);
	if (words.length === 0) return documents;
	return documents.filter((d) => {
		const name = d.name.toLocaleLowerCase('de-DE');
		return words.every((w) => name.includes(w));
	});
}
