// Another account that already files into the folder the editor holds, and
// a folder of the same name that no account uses yet ("DKB-2"). Two
// accounts may share a folder (saving so is allowed); the editor says so.
import type { AccountRecord } from '$lib/accounts';

/** A folder as the engine takes it: without surrounding blanks and trailing slashes. */
const clean = (folder: string) => folder.trim().replace(/\/+$/, '');

/** The folder an account files into: its own, else one named by its ID. */
const folderOf = (a: AccountRecord) => clean(a.folder ?? a.id);

export interface FolderInUse {
	/** The folder as entered. */
	folder: string;
	/** The label (else the ID) of the first other account filing there. */
	user: string;
	/** The first free folder of the same name with "-2", "-3", … */
	free: string;
}

/** Who else files into `folder`, leaving out the account `self` (its ID before any rename). */
export function folderInUse(
	folder: string,
	accounts: readonly AccountRecord[],
	self: string | null
): FolderInUse | null {
	const wanted = clean(folder);
	if (wanted === '') return null;
	const others = accounts.filter((a) => a.id !== self);
	const user = others.find((a) => folderOf(a) === wanted);
	if (user === undefined) return null;
	const taken = new Set(others.map(folderOf));
	const base = wanted.replace(/-\d+$/, '');
	let n = 2;
	while (taken.has(`${base}-${n}`)) n += 1;
	return { folder: wanted, user: user.label || user.id, free: `${base}-${n}` };
}
