// An account's documents as the engine lists them, the German forms the
// window shows them in, and opening them through the host.
import { openDocument, rpcCall } from '$lib/bridge';

export { openDocument };

/** One file of an account's folder ("listDocuments"). */
export interface DocumentEntry {
	name: string;
	/** The full path, as the host expects it back to open the file. */
	path: string;
	size: number;
	/** ISO time of the last change. */
	modified: string;
	/** Filed by the engine since it was unlocked. */
	new: boolean;
}

export interface DocumentList {
	/** The account's folder, full path. */
	folder: string;
	/** Newest first, at most the limit asked for. */
	documents: DocumentEntry[];
	/** Every file in the folder, also those past the limit. */
	total: number;
}

/** The account's documents, newest first. */
export async function listDocuments(id: string, limit?: number): Promise<DocumentList> {
	const list = await rpcCall<Partial<DocumentList> | null>(
		'listDocuments',
		limit === undefined ? { id } : { id, limit }
	);
	const documents = Array.isArray(list?.documents) ? list.documents : [];
	return {
		folder: typeof list?.folder === 'string' ? list.folder : '',
		documents,
		total: typeof list?.total === 'number' ? list.total : documents.length
	};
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
