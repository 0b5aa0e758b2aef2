import { afterEach, describe, expect, it, vi } from 'vitest';
import { unlocked } from '$fakes/fakeBridge';
import { accountRun, RunProgress, sinceText } from './progress.svelte';

vi.mock('$lib/bridge', () => import('$fakes/fakeBridge'));

afterEach(() => unlocked.set(true));

describe('run progress', () => {
	it('counts each enabled account once, never past the total, and ends', () => {
		const p = new RunProgress();
		p.begin(['a', 'b', 'c']);
		expect([p.counting, p.done, p.total]).toEqual([true, 0, 3]);
		for (const id of ['a', 'a', 'new-one', 'b']) {
			p.accountStart({ id });
			p.accountDone({ id });
		}
		expect(p.done).toBe(2);
		// Events that name no account count, but only up to the total.
		for (let i = 0; i < 3; i++) p.accountDone({});
		expect(p.done).toBe(3);
		p.end();
		expect(p.counting).toBe(false);
	});

	it('marks the running account and keeps how its run ended, with ERROR lines between its start and end', () => {
		const p = new RunProgress();
		p.log({ level: 'ERROR', message: 'before any account' });
		p.accountStart({ id: 'p-ok' });
		expect(accountRun('p-ok').active).toBe(true);
		p.log({ level: 'WARN', message: '[p-ok] nur eine Warnung' });
		p.accountDone({ id: 'p-ok' });
		p.accountStart({ id: 'p-bad' });
		p.log({ level: 'ERROR', message: '[p-bad] Anmeldung fehlgeschlagen' });
		p.accountDone({ id: 'p-bad' });
		p.log({ level: 'ERROR', message: 'after the account' });
		p.accountStart({ id: 'p-next' });
		p.accountDone({ id: 'p-next' });
		// A single run whose events name no account: the running id stands in.
		p.accountStart(null, 'p-single');
		p.log({ level: 'ERROR', message: 'kaputt' });
		expect(accountRun('p-single').active).toBe(true);
		p.accountDone(null, 'p-single');

		const ended = (id: string) => [accountRun(id).active, accountRun(id).last?.error];
		expect(ended('p-ok')).toEqual([false, false]);
		expect(ended('p-bad')).toEqual([false, true]);
		expect(ended('p-next')).toEqual([false, false]);
		expect(ended('p-single')).toEqual([false, true]);
		expect(Date.now() - accountRun('p-bad').last!.at).toBeLessThan(1000);

		// A run that ends without the account's end clears the mark.
		p.accountStart({ id: 'p-cut' });
		p.end();
		expect(ended('p-cut')).toEqual([false, undefined]);

		// Locking ends the session's records.
		unlocked.set(false);
		expect(accountRun('p-bad').last).toBeNull();
	});

	it('says how long ago in German', () => {
		const at = Date.UTC(2026, 0, 1);
		const cases: [number, string][] = [
			[-5_000, 'gerade eben'],
			[59_000, 'gerade eben'],
			[60_000, 'vor 1 Min.'],
			[5 * 60_000 + 30_000, 'vor 5 Min.'],
			[60 * 60_000, 'vor 1 Std.'],
			[23 * 3600_000 + 59 * 60_000, 'vor 23 Std.'],
			[24 * 3600_000, 'vor 1 Tag'],
			[3 * 24 * 3600_000, 'vor 3 Tagen']
		];
		for (const [after, text] of cases) expect(sinceText(at, at + after), String(after)).toBe(text);
	});
});
