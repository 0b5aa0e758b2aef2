// The folder of a new account that still holds another source's default
// folder: the editor keeps it (a folder that holds text is never replaced),
// but notes whose default it is and offers the chosen source's own.
import { defaultFolders } from '$lib/catalogue';

export interface ForeignDefault {
	/** The source whose default folder the field holds. */
	owner: string;
	/** The chosen source's default folder. */
	own: string;
}

/** What to note about `folder` for `source`, or null when there is nothing to note. */
export function foreignDefault(
	source: string,
	folder: string,
	typed: boolean
): ForeignDefault | null {
	if (typed || !Object.hasOwn(defaultFolders, source)) return null;
	const own = defaultFolders[source];
	if (folder === own) return null;
	const owner = Object.keys(defaultFolders).find((key) => defaultFolders[key] === folder);
	return owner === undefined ? null : { owner, own };
}
