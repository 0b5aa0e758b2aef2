// Which sources the engine fetches for real. It says so through "sources"
// ([{ key, real, options? }]); every other source, listed or not, is
// simulated there. `options: true` marks a source whose accounts carry
// options of their own, which the editor asks for ("accountOptions").
// Asked once per document; until an answer came nothing counts as simulated.
import { rpcCall } from '$lib/bridge';

/** Why a run of a simulated source files nothing, for tooltips and notes. */
export function simulatedReason(label: string): string {
	return `Für ${label} gibt es noch keinen echten Abruf: Läufe werden nur simuliert und legen keine Dokumente ab.`;
}

/** The engine's answer to "sources" as the set of keys it fetches for real; null for anything else. */
export function realKeys(answer: unknown): ReadonlySet<string> | null {
	if (!Array.isArray(answer)) return null;
	const keys = new Set<string>();
	for (const entry of answer) {
		if (entry === null || typeof entry !== 'object') return null;
		const { key, real } = entry as { key?: unknown; real?: unknown };
		if (typeof key !== 'string') return null;
		if (real === true) keys.add(key);
	}
	return keys;
}

/** The keys of the sources whose accounts carry options of their own ("options": true). */
export function optionKeys(answer: unknown): ReadonlySet<string> {
	const keys = new Set<string>();
	if (!Array.isArray(answer)) return keys;
	for (const entry of answer) {
		if (entry === null || typeof entry !== 'object') continue;
		const { key, options } = entry as { key?: unknown; options?: unknown };
		if (typeof key === 'string' && options === true) keys.add(key);
	}
	return keys;
}

class EngineSources {
	/** The keys fetched for real; null while the engine has not said. */
	real: ReadonlySet<string> | null = $state.raw(null);
	/** The keys whose accounts have options the editor shows ("accountOptions"). */
	withOptions: ReadonlySet<string> = $state.raw(new Set());
	#asking: Promise<void> | null = null;

	/** Asks the engine once; a failed question is asked again on the next call. */
	load(): Promise<void> {
		this.#asking ??= rpcCall('sources').then(
			(answer) => {
				this.real = realKeys(answer);
				this.withOptions = optionKeys(answer);
			},
			() => {
				this.#asking = null;
			}
		);
		return this.#asking;
	}

	/** Whether the engine only simulates runs of `source`. */
	simulated(source: string): boolean {
		return this.real !== null && !this.real.has(source);
	}
}

export const engineSources = new EngineSources();
