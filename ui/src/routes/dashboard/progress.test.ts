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

	it('marks the running account and keeps how its run ended, as "account-done" says', () => {
		const p = new RunProgress();
		p.accountStart({ id: 'p-ok' });
		expect(accountRun('p-ok').active).toBe(true);
		p.accountDone({ id: 'p-ok', outcome: 'ok', filed: 2 });
		p.accountStart({ id: 'p-bad' });
		p.accountDone({
			id: 'p-bad',
			outcome: 'halted',
			reason: 'Die Bank hat die PIN abgelehnt.',
			filed: 0
		});
		// A single run whose events name no account: the running id stands in.
		p.accountStart(null, 'p-single');
		expect(accountRun('p-single').active).toBe(true);
		p.accountDone({ outcome: 'cancelled', reason: 'Freigabe abgebrochen.' }, 'p-single');
		// An end without a known outcome leaves the last mark as it was.
		p.accountStart({ id: 'p-ok' });
		p.accountDone({ id: 'p-ok', outcome: 'vielleicht' });

		const ended = (id: string) => {
			const { active, last, halted } = accountRun(id);
			return [active, last?.outcome, last?.reason, last?.filed, halted];
		};
		expect(ended('p-ok')).toEqual([false, 'ok', undefined, 2, false]);
		expect(ended('p-bad')).toEqual([false, 'halted', 'Die Bank hat die PIN abgelehnt.', 0, true]);
		expect(ended('p-single')).toEqual([false, 'cancelled', 'Freigabe abgebrochen.', 0, false]);
		expect(Date.now() - accountRun('p-bad').last!.at).toBeLessThan(1000);

		// A run that ends without the account's end clears the mark.
		p.accountStart({ id: 'p-cut' });
		p.end();
		expect(ended('p-cut')).toEqual([false, undefined, undefined, undefined, false]);

		// Locking ends the session's records.
		unlocked.set(false);
		expect(accountRun('p-bad').last).toBeNull();
		expect(accountRun('p-bad').halted).toBe(false);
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
