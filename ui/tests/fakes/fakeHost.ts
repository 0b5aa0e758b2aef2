// A stand-in for the page-side objects the host's bridge script defines: it
// records every command, keeps listeners like the host does and lets a test
// emit events and decide each command's answer.

export interface HostCall {
	cmd: string;
	args: Record<string, any>;
}

export type Respond = (cmd: string, args: Record<string, any>) => unknown;

export interface FakeHost {
	calls: HostCall[];
	/** Commands other than the event plugin's, in order. */
	commands(): HostCall[];
	/** Event names with a page-side listener. */
	listening(): string[];
	emit(event: string, payload?: unknown): void;
	unregistered: number[];
	uninstall(): void;
}

/** Engine answers by method, each given the call's params. */
export type Answers = Record<string, (params: any) => unknown>;

/**
 * A `respond` that answers "rpc_call" by method from what `answers` returns
 * when the call comes; a method without an answer, and every other command,
 * never answers.
 */
export function answering(answers: () => Answers): Respond {
	return (cmd, args) => {
		const answer = cmd === 'rpc_call' ? answers()[args.method] : undefined;
		return answer ? answer(args.params) : new Promise(() => {});
	};
}

/**
 * Installs the fake; `respond` answers rpc_start/rpc_call (a throw or rejection
 * fails the call). It stands for a new window, whose session storage is empty,
 * unless `reload` says that the window's document is loaded again.
 */
export function installFakeHost(
	respond: Respond = () => null,
	{ reload = false }: { reload?: boolean } = {}
): FakeHost {
	if (!reload) window.sessionStorage.clear();
	const calls: HostCall[] = [];
	const callbacks = new Map<number, (data: any) => void>();
	const listeners = new Map<string, Map<number, number>>(); // event -> eventId -> callback id
	const unregistered: number[] = [];
	let nextCallback = 1;
	let nextEvent = 1;

	(window as any).__HOST_INTERNALS__ = {
		async invoke(cmd: string, args: Record<string, any> = {}) {
			calls.push({ cmd, args });
			if (cmd === 'plugin:event|listen') {
				const result = await respond(cmd, args);
				if (result !== null && result !== undefined) return result;
				const id = nextEvent++;
				if (!listeners.has(args.event)) listeners.set(args.event, new Map());
				listeners.get(args.event)!.set(id, args.handler);
				return id;
			}
			if (cmd === 'plugin:event|unlisten') return null;
			return respond(cmd, args);
		},
		transformCallback(cb: (data: any) => void) {
			const id = nextCallback++;
			callbacks.set(id, cb);
			return id;
		},
		runCallback(id: number, data: unknown) {
			callbacks.get(id)?.(data);
		},
		unregisterCallback(id: number) {
			unregistered.push(id);
			callbacks.delete(id);
		}
	};
	(window as any).__HOST_EVENT_INTERNALS__ = {
		unregisterListener(event: string, eventId: number) {
			const cb = listeners.get(event)?.get(eventId);
			listeners.get(event)?.delete(eventId);
			if (cb !== undefined) callbacks.delete(cb);
		}
	};

	return {
		calls,
		unregistered,
		commands: () => calls.filter((c) => !c.cmd.startsWith('plugin:')),
		listening: () => [...listeners].filter(([, m]) => m.size > 0).map(([e]) => e),
		emit(event, payload = null) {
			for (const [id, cb] of listeners.get(event) ?? []) {
				callbacks.get(cb)?.({ event, payload, id });
			}
		},
		uninstall() {
			delete (window as any).__HOST_INTERNALS__;
			delete (window as any).__HOST_EVENT_INTERNALS__;
		}
	};
}

/** A promise with its settle functions, for answers a test releases by hand. */
export function deferred<T = unknown>() {
	let resolve!: (v: T) => void;
	let reject!: (e: unknown) => void;
	const promise = new Promise<T>((res, rej) => {
		resolve = res;
		reject = rej;
	});
	return { promise, resolve, reject };
}
