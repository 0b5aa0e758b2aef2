// The folder of a new account that still holds another source's default
// folder: the editor keeps it (a folder that holds text is never replaced),
// but notes whose default it is and offers the chosen source's own.
import { defaultFolder, sourceKeys } from '$lib/sources.svelte';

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
	const own = defaultFolder(source);
	if (typed || own === undefined || folder === own) return null;
	const owner = sourceKeys().find((key) => defaultFolder(key) === folder);
	return owner === undefined ? null : { owner, own };
}
