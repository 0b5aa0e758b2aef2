// The engine's atomic file writer: writers of the same target never share a
// temporary file, a write given up or failed leaves nothing behind, only
// temporary files whose writer is gone are tidied away, and writers at the
// same time share their folder syncs.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { mock, test } from 'node:test';
import { openAtomic, removeStaleTemporaries, writeFileAtomic } from '../../src/engine/atomicfile.mjs';

const DEAD_PID = 2147483646;

function folder(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillaro-atomic-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

test('two writers of one target, interleaved, each write their own temporary file; both commit and the target is one of them whole', async (t) => {
  const dir = folder(t);
  const a = await openAtomic(dir, 'auszug.pdf', { suffix: 'part' });
  const b = await openAtomic(dir, 'auszug.pdf', { suffix: 'part' });
  assert.notEqual(a.path, b.path);
  for (let i = 0; i < 4; i += 1) {
    await a.write(Buffer.from(`a${i}`));
    await b.write(Buffer.from(`b${i}`));
  }
  assert.equal(await a.commit(), null);
  assert.equal(await b.commit(), null);
  assert.deepEqual(fs.readdirSync(dir), ['auszug.pdf']);
  assert.equal(fs.readFileSync(path.join(dir, 'auszug.pdf'), 'utf8'), 'b0b1b2b3');
  assert.equal(fs.statSync(path.join(dir, 'auszug.pdf')).mode & 0o777, 0o600);
});

test('a write whose name is known only at its end is committed under that name, and only that one appears', async (t) => {
  const dir = folder(t);
  const w = await openAtomic(dir, 'Eingang_Kontoauszug_1.pdf', { suffix: 'part' });
  await w.write(Buffer.from('%PDF-1.4 ganz'));
  assert.equal(await w.commit('2024-03-28_Kontoauszug_2024-003_7890.pdf'), null);
  assert.deepEqual(fs.readdirSync(dir), ['2024-03-28_Kontoauszug_2024-003_7890.pdf']);
  assert.equal(fs.readFileSync(path.join(dir, '2024-03-28_Kontoauszug_2024-003_7890.pdf'), 'utf8'), '%PDF-1.4 ganz');
});

test('an exclusive writer finds its name taken, keeps what it wrote and commits it under another name; nothing is replaced', async (t) => {
  const dir = folder(t);
  fs.writeFileSync(path.join(dir, 'Rechnung.pdf'), 'alt');
  const w = await openAtomic(dir, 'Rechnung.pdf', { exclusive: true, suffix: 'part' });
  await w.write(Buffer.from('%PDF-neu'));
  await assert.rejects(w.commit(), { code: 'EEXIST' });
  assert.equal(await w.commit('Rechnung (2).pdf'), null);
  assert.deepEqual(fs.readdirSync(dir).sort(), ['Rechnung (2).pdf', 'Rechnung.pdf']);
  assert.equal(fs.readFileSync(path.join(dir, 'Rechnung.pdf'), 'utf8'), 'alt');
  assert.equal(fs.readFileSync(path.join(dir, 'Rechnung (2).pdf'), 'utf8'), '%PDF-neu');
  // Once in place, giving up changes nothing.
  await w.abort();
  assert.equal(fs.readFileSync(path.join(dir, 'Rechnung (2).pdf'), 'utf8'), '%PDF-neu');
});

test('a write given up or failed leaves nothing but what was there before', async (t) => {
  const cases = [
    [
      'aborted after some chunks',
      async (dir) => {
        const w = await openAtomic(dir, 'doc.pdf', { suffix: 'part' });
        await w.write(Buffer.from('%PDF-halb'));
        await w.abort();
        await assert.rejects(w.write(Buffer.from('mehr')));
      },
    ],
    [
      'a rename that fails (the target is a folder)',
      async (dir) => {
        const w = await openAtomic(dir, 'ordner.pdf');
        await w.write(Buffer.from('neu'));
        await assert.rejects(w.commit());
      },
    ],
    [
      'an exclusive write over a file that exists',
      async (dir) => {
        await assert.rejects(writeFileAtomic(dir, 'alt.txt', Buffer.from('neu'), { exclusive: true }), {
          code: 'EEXIST',
        });
      },
    ],
  ];
  for (const [name, run] of cases) {
    const dir = folder(t);
    fs.writeFileSync(path.join(dir, 'alt.txt'), 'alt');
    fs.mkdirSync(path.join(dir, 'ordner.pdf'));
    fs.writeFileSync(path.join(dir, 'ordner.pdf', 'inhalt'), 'x');
    const before = fs.readdirSync(dir).sort();
    await run(dir);
    assert.deepEqual(fs.readdirSync(dir).sort(), before, name);
    assert.equal(fs.readFileSync(path.join(dir, 'alt.txt'), 'utf8'), 'alt', name);
  }
});

test("stale temporary files go, a running writer's stays, and nothing else is touched", async (t) => {
  const dir = folder(t);
  const hourAndMore = new Date(Date.now() - 2 * 3600_000);
  const files = {
    '.2024-01-31_Kontoauszug_2024-1_7890.pdf.part': 'gone', // older form, no writer id
    [`.2024-02-29_Kontoauszug_2024-2_7890.pdf.${DEAD_PID}.0a1b2c.part`]: 'gone', // its writer has ended
    [`.2024-03-28_Kontoauszug_2024-3_7890.pdf.${process.pid}.0a1b2c.part`]: 'kept', // a writer under way
    [`.2024-04-30_Kontoauszug_2024-4_7890.pdf.${process.pid}.d4e5f6.part`]: 'gone', // untouched for two hours
    [`.2024-05-31_FR5.pdf.${DEAD_PID}.0a1b2c.part`]: 'kept', // another provider's
    [`.2024-06-28_Kontoauszug_2024-6_7890.pdf.${DEAD_PID}.0a1b2c.tmp`]: 'kept', // not a part
    '2024-07-31_Kontoauszug_2024-7_7890.pdf': 'kept', // a document
  };
  for (const name of Object.keys(files)) fs.writeFileSync(path.join(dir, name), 'x');
  const old = Object.keys(files).find((n) => n.includes('d4e5f6'));
  fs.utimesSync(path.join(dir, old), hourAndMore, hourAndMore);

  await removeStaleTemporaries(dir, 'part', (name) => name.includes('_Kontoauszug_'));
  const kept = Object.keys(files)
    .filter((n) => files[n] === 'kept')
    .sort();
  assert.deepEqual(fs.readdirSync(dir).sort(), kept);
});

test('writers committing at once share their folder syncs, and each hears of a sync that failed', async (t) => {
  const dir = folder(t);
  const realOpen = fsp.open;
  let folderOpens = 0;
  let failNext = false;
  mock.method(fsp, 'open', async (file, ...rest) => {
    const fh = await realOpen(file, ...rest);
    if (file !== dir) return fh;
    folderOpens += 1;
    if (failNext) {
      failNext = false;
      fh.sync = async () => {
        throw Object.assign(new Error('EIO: i/o error, fsync'), { code: 'EIO' });
      };
    }
    return fh;
  });
  t.after(() => mock.restoreAll());

  const names = Array.from({ length: 30 }, (_, i) => `doc-${i}.pdf`);
  const results = await Promise.all(names.map((n) => writeFileAtomic(dir, n, Buffer.from(n))));
  assert.deepEqual(
    results,
    names.map(() => null),
  );
  for (const n of names) assert.equal(fs.readFileSync(path.join(dir, n), 'utf8'), n);
  assert.ok(folderOpens < names.length, `${folderOpens} folder syncs for ${names.length} writes`);
  assert.ok(folderOpens >= 1);

  // A failing sync is every waiting writer's failure; the next round syncs anew.
  failNext = true;
  const failed = await Promise.all(['a', 'b', 'c'].map((n) => writeFileAtomic(dir, n, Buffer.from(n))));
  assert.ok(failed.some((r) => r?.code === 'EIO'));
  assert.equal(await writeFileAtomic(dir, 'd', Buffer.from('d')), null);
});
