// `run` without the window: exit codes and log against the local OVH and
// bank fakes, the desktop notifications on a private bus (a mocked
// notification service), a bank's approval in its app while the run waits, a
// TAN the run cannot ask for, and one run at a time with a window's engine.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { test } from 'node:test';
import { CLI, engineEnv, PASSWORD, runCli, startUnlocked, tempDirs, unlockedOn, initConfig } from './engine-client.mjs';
import { addOvh, fakeFor as ovhFake, KEYS, listing } from './ovh-run.mjs';
import { addBank, fakeFor as bankFake, IBAN, PIN, STATEMENTS, transactions } from './fints-helpers.mjs';
import { startBus, startNotifications } from './session-bus.mjs';

const NEEDS_APPROVAL = 'Freigabe nötig – bitte Quillaro öffnen und das Konto dort abrufen.';

// Runs `run` to its end; resolves { status, stdout, stderr }. `onStdout(all,
// child)` hears the output so far as it grows.
function runHeadless(dirs, args, { env = {}, input = `${PASSWORD}\n`, onStdout } = {}) {
  // No desktop of the machine's own is reached: only a bus the test started.
  const child = spawn(process.execPath, [CLI, 'run', ...args], {
    env: engineEnv(dirs, { DBUS_SESSION_BUS_ADDRESS: '', ...env }),
  });
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8').on('data', (d) => {
    stdout += d;
    onStdout?.(stdout, child);
  });
  child.stderr.setEncoding('utf8').on('data', (d) => (stderr += d));
  child.stdin.end(input);
  return new Promise((resolve) => child.on('close', (status) => resolve({ status, stdout, stderr, child })));
}

test('usage errors, a configuration it cannot unlock, and the help: exit codes 2, 3 and 0', async (t) => {
  const dirs = tempDirs(t);
  const bus = await startBus(t);
  assert.equal(runCli(dirs, ['run', '--all'], '', bus.env).status, 3, 'no configuration yet');
  initConfig(dirs);
  const cases = [
    { args: ['--bogus'], status: 2, err: /Unbekannte Option: --bogus/ },
    { args: ['--all', 'x'], status: 2, err: /Konto-IDs gehen nicht zusammen/ },
    { args: ['--password-stdin', 'nirgends'], status: 2, err: /Unbekanntes Konto: nirgends/ },
    { args: ['--password-stdin'], input: 'falsch-falsch\n', status: 3, err: /Falsches Master-Passwort/ },
    // No keyring on the bus and no terminal: nobody can give the password.
    { args: ['--all'], input: '', status: 3, err: /kein Master-Passwort im Schlüsselbund und kein Terminal/ },
    { args: ['--help'], status: 0, out: /^Aufruf: quillaro run/ },
  ];
  for (const c of cases) {
    const r = runCli(dirs, ['run', ...c.args], c.input ?? `${PASSWORD}\n`, bus.env);
    assert.equal(r.status, c.status, `${c.args.join(' ')}: ${r.stderr}`);
    if (c.err) assert.match(r.stderr, c.err, c.args.join(' '));
    if (c.out) assert.match(r.stdout, c.out);
  }
});

test('documents filed and a failed account: exit 1, the log on stdout, one notification; a run with nothing new shows none', async (t) => {
  const fake = await ovhFake(t);
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env: fake.env });
  await addOvh(c, 'server');
  await addOvh(c, 'alt', { ...KEYS, consumerKey: 'ck-widerrufen-000' });
  await c.stop();
  const bus = await startBus(t);
  const notes = await startNotifications(t, bus);

  const first = await runHeadless(dirs, ['--password-stdin'], { env: { ...fake.env, ...bus.env } });
  assert.equal(first.status, 1, first.stderr);
  assert.equal(listing(path.join(dirs.docsDir, 'OVH/server')).length, 3);
  assert.match(first.stdout, /^INFO {2}\[server\] Fertig\.$/m);
  assert.match(first.stdout, /^ERROR \[alt\] /m);
  assert.match(first.stdout, /^INFO {2}Abruf beendet: 1 erfolgreich, 0 simuliert, 1 mit Fehler/m);
  assert.deepEqual(
    notes.notifications().map((n) => n.summary),
    ['3 neue Dokumente, 1 Konto mit Fehler'],
  );

  const again = await runHeadless(dirs, ['--password-stdin', 'server'], { env: { ...fake.env, ...bus.env } });
  assert.equal(again.status, 0, again.stdout);
  assert.equal(notes.notifications().length, 1, 'nothing new, nothing failed: no notification');

  // The window sees the same last runs and documents.
  const w = await unlockedOn(t, dirs, fake.env);
  const last = await w.call('lastRuns');
  assert.equal(last.server.outcome, 'ok');
  assert.equal(last.server.filed, 0);
  assert.equal(last.alt.outcome, 'error');
  assert.equal((await w.call('listDocuments', { id: 'server' })).total, 3);
});

test('a bank approval granted in the app while the run waits; a TAN ends its account with a notification of its own and the next one runs; a refused PIN counts as failed', async (t) => {
  const fake = await bankFake(t, {
    users: {
      app: { pin: PIN, tan: 'decoupled', accounts: [{ number: '1234567890', iban: IBAN, statements: STATEMENTS }] },
      sms: { pin: PIN, tan: 'tan', accounts: [{ number: '1234567890', iban: IBAN, transactions: transactions() }] },
    },
  });
  const env = { ...fake.env, QUILLARO_FINTS_APPROVAL_MS: '20000' };
  const dirs = tempDirs(t);
  const c = await startUnlocked(t, dirs, { env });
  await addBank(c, 'giro', { username: 'app' });
  await addBank(c, 'tagesgeld', { username: 'sms' });
  await addBank(c, 'alt', { username: 'app', pin: 'falsche-pin' });
  await c.call('addAccount', {
    account: { id: 'kv', label: 'KV', source: 'gothaer', credentials: { username: 'u', password: 'p' } },
  });
  await c.stop();
  const bus = await startBus(t);
  const notes = await startNotifications(t, bus);

  // The user approves in the app once the run has asked.
  let approved = false;
  const r = await runHeadless(dirs, ['--password-stdin'], {
    env: { ...env, ...bus.env },
    onStdout: (out) => {
      if (!approved && out.includes('bitte in der Banking-App freigeben.')) {
        approved = true;
        setTimeout(() => fake.waitingApprovals().forEach((ref) => fake.approve(ref)), 300);
      }
    },
  });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.equal(listing(path.join(dirs.docsDir, 'Bank/giro')).length, STATEMENTS.length, r.stdout);
  assert.match(r.stdout, new RegExp(`^WARN  \\[tagesgeld\\] ${NEEDS_APPROVAL}$`, 'm'));
  assert.match(r.stdout, /^INFO {2}\[kv\] Fertig\.$/m, 'the account after the TAN ran');
  assert.match(
    r.stdout,
    /^INFO {2}Abruf beendet: 1 erfolgreich, 1 simuliert, 0 mit Fehler, 0 übersprungen, 1 angehalten, 1 wartet auf Freigabe\.$/m,
  );
  assert.deepEqual(listing(path.join(dirs.docsDir, 'Bank/tagesgeld')), []);

  const shown = notes.notifications().map((n) => n.summary);
  assert.deepEqual(shown, [
    'Freigabe nötig – Konto giro: bitte in der Banking-App freigeben.',
    `Konto tagesgeld: ${NEEDS_APPROVAL}`,
    // The account waiting for an approval was told of; the halted one failed.
    `${STATEMENTS.length} neue Dokumente, 1 Konto mit Fehler`,
  ]);
  // The approval's notification was withdrawn when the question ended.
  assert.deepEqual(notes.closed(), [1]);
});

test('a run stopped by SIGTERM (the user manager at logout) ends at its next step with exit 1 and no notification', async (t) => {
  const dirs = tempDirs(t);
  const slow = { QUILLARO_RUN_STEP_MS: '400' };
  const c = await startUnlocked(t, dirs, { env: slow, demo: true });
  await c.stop();
  const bus = await startBus(t);
  const notes = await startNotifications(t, bus);
  let stopped = false;
  const r = await runHeadless(dirs, ['--password-stdin'], {
    env: { ...slow, ...bus.env },
    onStdout: (out, child) => {
      if (stopped || !out.includes('Starte Abruf')) return;
      stopped = true;
      child.kill('SIGTERM');
    },
  });
  assert.equal(r.status, 1, r.stdout + r.stderr);
  assert.match(r.stdout, /^INFO {2}Abruf abgebrochen\.$/m);
  assert.match(r.stdout, /, 0 mit Fehler, .*1 abgebrochen, \d+ nicht begonnen\.$/m);
  assert.deepEqual(notes.notifications(), [], 'a cancel needs nobody');
});

test('one run at a time: a window run turns `run` away, and a `run` under way turns the window away', async (t) => {
  const dirs = tempDirs(t);
  // Slow simulated steps keep each run going for a while.
  const slow = { QUILLARO_RUN_STEP_MS: '400' };
  const c = await startUnlocked(t, dirs, { env: slow, demo: true });

  const windowRun = c.call('runAll', {});
  await c.waitFor((m) => m.event === 'account-start');
  const second = await runHeadless(dirs, ['--password-stdin'], { env: slow });
  assert.equal(second.status, 1);
  assert.match(second.stderr, /^Es läuft bereits ein Abruf\.$/m);
  assert.doesNotMatch(second.stdout, /Starte Abruf/);
  await windowRun;

  let started;
  const begun = new Promise((resolve) => (started = resolve));
  const headless = runHeadless(dirs, ['--password-stdin', 'gothaer-kv', 'amazon-privat'], {
    env: slow,
    onStdout: (out) => out.includes('Starte Abruf') && started(),
  });
  await begun;
  await assert.rejects(c.call('runAll', {}), /^Error: Es läuft bereits ein Abruf\.$/);
  assert.equal((await headless).status, 0);
  // Free again afterwards.
  await c.call('runAccount', { id: 'gothaer-kv' });
});
