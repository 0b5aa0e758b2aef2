// The accounts of a bank login as the engine lists them in the option
// "accounts" ("Konten dieses Zugangs"), and the choice the editor saves:
// a JSON object by account key of { file, folder }.

export interface LoginAccount {
	key: string;
	iban?: string;
	accountNumber: string;
	product: string;
	file: boolean;
	folder: string;
	isNew: boolean;
}

const isText = (v: unknown): v is string => typeof v === 'string';

/** The well-formed entries of the engine's list; others are left out. */
export function loginAccountsOf(raw: unknown): LoginAccount[] {
	if (!Array.isArray(raw)) return [];
	const out: LoginAccount[] = [];
	for (const a of raw) {
		if (a === null || typeof a !== 'object') continue;
		const o = a as Record<string, unknown>;
		if (!isText(o.key) || o.key === '' || !isText(o.product) || !isText(o.folder)) continue;
		if (typeof o.file !== 'boolean' || out.some((x) => x.key === o.key)) continue;
		out.push({
			key: o.key,
			...(isText(o.iban) ? { iban: o.iban } : {}),
			accountNumber: isText(o.accountNumber) ? o.accountNumber : '',
			product: o.product,
			file: o.file,
			folder: o.folder,
			isNew: o.isNew === true
		});
	}
	return out;
}

/** The last four characters of the account's IBAN or number, as the file names carry them. */
export function lastFour(a: LoginAccount): string {
	return (a.iban ?? a.accountNumber ?? a.key).replace(/[^0-9A-Za-z]/g, '').slice(-4);
}

/** An IBAN in groups of four, as it is printed. */
export const grouped = (iban: string) => iban.replace(/(.{4})(?=.)/g, '$1 ');

/** The option's value for the rows as chosen. */
export function choiceText(rows: readonly LoginAccount[]): string {
	return JSON.stringify(
		Object.fromEntries(rows.map((r) => [r.key, { file: r.file, folder: r.folder.trim() }]))
	);
}
