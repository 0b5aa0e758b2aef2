// The engine's events the dashboard follows. Listening is set up one event
// after another (each is a round trip to the host); leaving the page on the
// way stops what is set up and sets up no more.
import { onRpc } from '$lib/bridge';

/** A handler per event name, set up in this order. */
export type EventHandlers = [name: string, handler: (payload: unknown) => void][];

/** Listens to each event of `handlers`; returns the function that stops all. */
export function subscribe(handlers: EventHandlers): () => void {
	let stopped = false;
	const ends: (() => void)[] = [];
	(async () => {
		for (const [name, handler] of handlers) {
			if (stopped) return;
			try {
				const end = await onRpc(name, handler);
				if (stopped) end();
				else ends.push(end);
			} catch (e) {
				console.error(e);
			}
		}
	})();
	return () => {
		stopped = true;
		for (const end of ends.splice(0)) end();
	};
}
