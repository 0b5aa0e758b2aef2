// Coalesces requests for a task: at most one run is in flight and one waits.
// A request made while a run is in flight is served by one run that starts
// after it, shared with every other request made meanwhile; so the last run
// always starts after the last request, and sees what led to it.

export function coalesced(task: () => Promise<void>): () => Promise<void> {
	let inFlight: Promise<void> | null = null;
	let waiting: Promise<void> | null = null;

	function start(): Promise<void> {
		const run = task().finally(() => {
			if (inFlight === run) inFlight = null;
		});
		inFlight = run;
		return run;
	}

	return () => {
		if (waiting) return waiting;
		if (!inFlight) return start();
		waiting = inFlight
			.catch(() => {})
			.then(() => {
				waiting = null;
				return start();
			});
		return waiting;
	};
}
