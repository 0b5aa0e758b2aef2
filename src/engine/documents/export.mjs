// Documents handed over as one ZIP file (say, a year's for the tax
// advisor): each document under a folder named after its account, and an
// index "index.csv" (date, account, source, name in the ZIP, size, SHA-256)
// as the last entry. Written as a stream: one document is read at a time,
// in pieces, and never held whole in memory. The ZIP is written to a hidden
// file beside the target and takes its name only once complete.
import crypto from 'node:crypto';
import fs from 'node:fs';
import fsp from 'node:fs/promises';
import path from 'node:path';
import { Readable, Transform } from 'node:stream';
import { pipeline } from 'node:stream/promises';
import yazl from 'yazl';
import { csvField, csvLine } from '../csv.mjs';
import { RpcError } from '../errors.mjs';

export const INDEX_NAME = 'index.csv';
// Kinds already compressed are stored as they are.
const STORED = /\.(pdf|png|jpg)$/i;

const taken = (target) => new RpcError(`„${path.basename(target)}“ gibt es schon – bitte einen anderen Namen wählen.`);

// The ZIP file the user chose: an absolute path ending in ".zip" in a
// folder that exists. An existing file there is replaced only with
// `replace` (the save dialog asked the user about it).
export async function checkTarget(target, replace = false) {
  if (typeof replace !== 'boolean') throw new RpcError('Ungültige Parameter: "replace" muss true oder false sein.');
  if (typeof target !== 'string' || !path.isAbsolute(target) || !/\.zip$/i.test(target)) {
    throw new RpcError('Ungültige Parameter: "path" muss der volle Pfad einer .zip-Datei sein.');
  }
  // eslint-disable-next-line no-control-regex
  if (/[\u0000-\u001f]/.test(target)) throw new RpcError('Ungültiger Dateiname für den Export.');
  const dir = path.dirname(target);
  const st = await fsp.stat(dir).catch(() => null);
  if (st === null || !st.isDirectory()) throw new RpcError(`Der Ordner ${dir} existiert nicht.`);
  const at = await fsp.lstat(target).catch(() => null);
  if (at !== null && !at.isFile()) throw new RpcError(`${target} ist keine gewöhnliche Datei und wird nicht ersetzt.`);
  if (at !== null && !replace) throw taken(target);
  return path.resolve(target);
}

// A folder name for the ZIP from an account's label (else its id): no
// separators, control characters or leading dots.
function folderName(account) {
  const clean = (text) =>
    String(text ?? '')
      // eslint-disable-next-line no-control-regex
      .replace(/[/\\:*?"<>|\u0000-\u001f\u007f]/g, '_')
      .trim()
      .replace(/^\.+/, '')
      .slice(0, 100);
  return clean(account.label) || clean(account.id) || 'Konto';
}

// Each account's folder in the ZIP, distinct even where labels are alike.
function folderNames(accounts) {
  const names = new Map();
  const taken = new Set();
  for (const account of accounts) {
    const base = folderName(account);
    let name = base;
    for (let n = 2; taken.has(name.toLowerCase()); n += 1) name = `${base} (${n})`;
    taken.add(name.toLowerCase());
    names.set(account.id, name);
  }
  return names;
}

const germanDate = (day) => `${day.slice(8, 10)}.${day.slice(5, 7)}.${day.slice(0, 4)}`;

// Opens a document for reading without following a link or waiting on a
// pipe put in its place since it was listed.
async function openDocument(file) {
  const { O_RDONLY, O_NOFOLLOW, O_NONBLOCK } = fs.constants;
  const fh = await fsp.open(file, O_RDONLY | O_NOFOLLOW | O_NONBLOCK);
  if (!(await fh.stat()).isFile()) {
    await fh.close();
    throw Object.assign(new Error('keine gewöhnliche Datei'), { code: 'EINVAL' });
  }
  return fh;
}

// A pass-through that counts and hashes what flows through it.
function hashing(row) {
  const hash = crypto.createHash('sha256');
  let size = 0;
  return new Transform({
    transform(chunk, _enc, done) {
      hash.update(chunk);
      size += chunk.length;
      done(null, chunk);
    },
    flush(done) {
      row.sha256 = hash.digest('hex');
      row.size = size;
      done();
    },
  });
}

// Writes `entries` (documents as the search lists them, in order) into the
// ZIP file `target` (replacing a file there only with `replace`).
// `accounts` are the configuration's; `sourceLabel(key)` names a source.
// Resolves { path, count, bytes }.
export async function writeExport(target, entries, accounts, sourceLabel, replace = false) {
  const byId = new Map(accounts.map((a) => [a.id, a]));
  const folders = folderNames(accounts);
  const temp = path.join(
    path.dirname(target),
    `.${path.basename(target)}.${crypto.randomBytes(6).toString('hex')}.part`,
  );
  const zip = new yazl.ZipFile();
  const rows = [];
  let failure = null;
  for (const e of entries) {
    const account = byId.get(e.account);
    const row = {
      date: e.date,
      account: account?.label || e.account,
      source: sourceLabel(account?.source ?? ''),
      name: `${folders.get(e.account) ?? 'Konto'}/${e.name}`,
      size: 0,
      sha256: '',
    };
    rows.push(row);
    const file = path.join(e.real, e.name);
    // The entry's time is the document's own date.
    const options = { compress: !STORED.test(e.name), mtime: new Date(`${e.date}T12:00:00`) };
    zip.addReadStreamLazy(row.name, options, (cb) => {
      openDocument(file).then(
        (fh) => {
          const stream = fh.createReadStream();
          const counted = hashing(row);
          stream.on('error', (err) => counted.destroy(err));
          cb(null, stream.pipe(counted));
        },
        (err) => {
          failure = new RpcError(`${e.name} konnte nicht gelesen werden (${err.code ?? err.message}).`);
          cb(failure);
        },
      );
    });
  }
  zip.addReadStreamLazy(INDEX_NAME, { compress: true }, (cb) => {
    const lines = [
      '\ufeff' + csvLine(['Datum', 'Konto', 'Quelle', 'Name', 'Größe', 'SHA-256']),
      ...rows.map((r) =>
        csvLine([
          germanDate(r.date),
          csvField(r.account, { text: true }),
          csvField(r.source, { text: true }),
          csvField(r.name, { text: true }),
          String(r.size),
          r.sha256,
        ]),
      ),
    ];
    cb(null, Readable.from([Buffer.from(lines.join(''), 'utf8')]));
  });
  zip.end();
  const out = fs.createWriteStream(temp, { flags: 'wx', mode: 0o600 });
  try {
    const failed = new Promise((_, reject) => zip.on('error', reject));
    await Promise.race([pipeline(zip.outputStream, out), failed]);
    const fh = await fsp.open(temp, 'r+');
    try {
      await fh.sync();
    } finally {
      await fh.close();
    }
    if (replace) {
      await fsp.rename(temp, target);
    } else {
      // Linked into place: fails rather than replace a file made meanwhile.
      await fsp.link(temp, target).catch((err) => {
        throw err.code === 'EEXIST' ? taken(target) : err;
      });
      await fsp.rm(temp, { force: true });
    }
  } catch (err) {
    out.destroy();
    await fsp.rm(temp, { force: true }).catch(() => {});
    if (failure !== null) throw failure;
    if (err instanceof RpcError) throw err;
    throw new RpcError(`Export konnte nicht geschrieben werden (${err.code ?? err.message}).`);
  }
  const dh = await fsp.open(path.dirname(target), 'r').catch(() => null);
  await dh?.sync().catch(() => {});
  await dh?.close();
  const { size } = await fsp.stat(target);
  return { path: target, count: rows.length, bytes: size };
}
