// The account list: validation and the changes the engine's methods make.
// Every operation takes the configuration data and returns a changed copy,
// so the caller can persist the copy first and adopt it only once it is on
// disk. Failures throw RpcError with the German text the user sees.
import path from 'node:path';
import { RpcError } from './errors.mjs';
import { credentialsRefusal, initialOptions, optionFields } from './providers/options.mjs';

export function emptyData() {
  return { version: 1, accounts: [] };
}

const hasOwn = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

// The account members the refusals of folders and credentials are about.
const FOLDER = { field: 'folder' };
const CREDENTIALS = { field: 'credentials' };

function isPlainObject(v) {
  return v !== null && typeof v === 'object' && !Array.isArray(v);
}

function requireId(value, what = 'Account-ID') {
  if (typeof value !== 'string' || value.trim() === '') {
    throw new RpcError(`${what} darf nicht leer sein.`, { field: 'id' });
  }
  return value;
}

// A folder is a relative path below the documents root made of plain folder
// names separated by "/". Absolute paths, "." and "..", backslashes, empty
// segments and control characters are refused, so a folder can never point
// outside the root. Surrounding blanks and trailing slashes are dropped.
// Returns the cleaned text, or undefined for an empty folder.
export function checkFolder(value) {
  if (value === undefined || value === null) return undefined;
  if (typeof value !== 'string') throw new RpcError('Ordner muss ein Text sein.', FOLDER);
  let text = value.trim();
  if (text.startsWith('/')) {
    throw new RpcError(`Ungültiger Ordner "${value}": nur Unterordner des Dokumentenordners sind erlaubt.`, FOLDER);
  }
  text = text.replace(/\/+$/, '');
  if (text === '') return undefined;
  // eslint-disable-next-line no-control-regex
  const badChar = /[\\\u0000-\u001f\u007f]/;
  for (const seg of text.split('/')) {
    if (seg === '' || seg === '.' || seg === '..' || badChar.test(seg) || seg.trim() !== seg) {
      throw new RpcError(`Ungültiger Ordner "${value}": nur Unterordner des Dokumentenordners sind erlaubt.`, FOLDER);
    }
  }
  return text;
}

function isFolderName(text) {
  try {
    return checkFolder(text) !== undefined;
  } catch {
    return false;
  }
}

// Credentials map field keys to texts. An empty map counts as none.
function checkCredentials(value) {
  if (value === undefined || value === null) return undefined;
  if (!isPlainObject(value)) throw new RpcError('Zugangsdaten müssen ein Objekt sein.', CREDENTIALS);
  const out = {};
  for (const [k, v] of Object.entries(value)) {
    if (typeof v !== 'string') throw new RpcError(`Zugangsdaten: Feld "${k}" muss ein Text sein.`, CREDENTIALS);
    out[k] = v;
  }
  return Object.keys(out).length > 0 ? out : undefined;
}

// Credentials as checkCredentials takes them, which the source can also use
// (a bank code that names a bank with a FinTS address).
function checkSourceCredentials(source, value) {
  const creds = checkCredentials(value);
  const refusal = credentialsRefusal(source, creds);
  if (refusal !== undefined) throw new RpcError(refusal, { field: 'credentials.bankCode' });
  return creds;
}

function checkLabel(value, id) {
  if (value === undefined || value === null) return id;
  if (typeof value !== 'string') throw new RpcError('Bezeichnung muss ein Text sein.', { field: 'label' });
  return value.trim() === '' ? id : value;
}

function parseDisabled(value) {
  if (value === 'true' || value === true) return true;
  if (value === 'null' || value === null || value === 'false' || value === false) return false;
  throw new RpcError(`Ungültiger Wert für "disabled": ${JSON.stringify(value)} (erwartet "true" oder "null").`, {
    field: 'disabled',
  });
}

function indexOf(data, id) {
  return data.accounts.findIndex((a) => a.id === id);
}

function find(data, id) {
  const i = indexOf(data, id);
  if (i < 0) throw new RpcError(`Konto "${id}" nicht gefunden.`);
  return i;
}

function clone(data) {
  return structuredClone(data);
}

export function publicRecord(a) {
  const rec = { id: a.id, label: a.label, source: a.source };
  if (a.folder !== undefined) rec.folder = a.folder;
  rec.disabled = a.disabled === true;
  rec.hasCredentials = a.credentials !== undefined && Object.keys(a.credentials).length > 0;
  return rec;
}

export function listAccounts(data) {
  return data.accounts.map(publicRecord);
}

export function addAccount(data, account) {
  if (!isPlainObject(account)) throw new RpcError('Ungültige Parameter: "account" fehlt.');
  const id = requireId(account.id);
  if (typeof account.source !== 'string' || account.source.trim() === '') {
    throw new RpcError('Quelle darf nicht leer sein.', { field: 'source' });
  }
  if (indexOf(data, id) >= 0) throw new RpcError(`Konto "${id}" existiert bereits.`, { field: 'id' });
  const rec = { id, label: checkLabel(account.label, id), source: account.source };
  const folder = checkFolder(account.folder);
  if (folder !== undefined) rec.folder = folder;
  rec.disabled = false;
  const creds = checkSourceCredentials(rec.source, account.credentials);
  if (creds !== undefined) rec.credentials = creds;
  const options = initialOptions(rec.source);
  if (options !== undefined) rec.options = options;
  const next = clone(data);
  next.accounts.push(rec);
  return next;
}

export function renameAccount(data, oldId, newId) {
  if (typeof oldId !== 'string') throw new RpcError('Ungültige Parameter: "oldId" fehlt.');
  const i = find(data, oldId);
  requireId(newId, 'Neue Account-ID');
  if (newId === oldId) return data;
  if (indexOf(data, newId) >= 0) throw new RpcError(`Konto "${newId}" existiert bereits.`, { field: 'id' });
  const next = clone(data);
  const account = next.accounts[i];
  // An account without a folder files into one named after its id: renamed,
  // it keeps that folder, so what it filed is not left behind.
  if (account.folder === undefined && isFolderName(oldId)) account.folder = oldId;
  account.id = newId;
  return next;
}

export function setAccountOption(data, id, field, value) {
  if (typeof id !== 'string') throw new RpcError('Ungültige Parameter: "id" fehlt.');
  const i = find(data, id);
  const next = clone(data);
  const acc = next.accounts[i];
  switch (field) {
    case 'label':
      acc.label = checkLabel(value, acc.id);
      break;
    case 'folder': {
      const folder = checkFolder(value);
      if (folder === undefined) delete acc.folder;
      else acc.folder = folder;
      break;
    }
    case 'disabled':
      acc.disabled = parseDisabled(value);
      break;
    default:
      setSourceOption(acc, field, value);
  }
  return next;
}

// An option of the account's source (providers/options.mjs); an empty value
// removes it.
function setSourceOption(acc, field, value) {
  const fields = optionFields(acc.source);
  const option = hasOwn(fields, field) ? fields[field] : undefined;
  if (option === undefined) {
    const allowed = ['label', 'folder', 'disabled', ...Object.keys(fields)].join(', ');
    throw new RpcError(`Unbekannte Option "${field}" (erlaubt: ${allowed}).`);
  }
  const text = value === null || value === undefined ? '' : value;
  const cleaned = typeof text === 'string' ? option.check(text.trim()) : undefined;
  if (cleaned === undefined) throw new RpcError(option.invalid, { field });
  const options = { ...acc.options };
  if (cleaned === '') delete options[field];
  else options[field] = cleaned;
  if (Object.keys(options).length > 0) acc.options = options;
  else delete acc.options;
}

export function setCredentials(data, id, credentials) {
  if (typeof id !== 'string') throw new RpcError('Ungültige Parameter: "id" fehlt.');
  const i = find(data, id);
  const creds = checkSourceCredentials(data.accounts[i].source, credentials);
  const next = clone(data);
  if (creds === undefined) delete next.accounts[i].credentials;
  else next.accounts[i].credentials = creds;
  return next;
}

// The changes an edit of an account is made of, by engine method, each
// taking the request's params.
export const edits = {
  addAccount: (data, p) => addAccount(data, p.account),
  renameAccount: (data, p) => renameAccount(data, p.oldId, p.newId),
  setAccountOption: (data, p) => setAccountOption(data, p.id, p.field, p.value),
  setCredentials: (data, p) => setCredentials(data, p.id, p.credentials),
};

// Whether `data` would take the edit `method` with `params` (what
// "checkAccountChange" answers): null, or its refusal as {field, message},
// the message as the method would fail with and `field` the account's member
// it is about (null for none). Nothing is changed.
export function checkEdit(data, method, params) {
  if (!hasOwn(edits, method)) {
    throw new RpcError(`Unbekannte Änderung "${method}" (erlaubt: ${Object.keys(edits).join(', ')}).`);
  }
  try {
    edits[method](data, params);
    return null;
  } catch (err) {
    if (!(err instanceof RpcError)) throw err;
    return { field: err.field, message: err.message };
  }
}

export function removeAccount(data, id) {
  if (typeof id !== 'string') throw new RpcError('Ungültige Parameter: "id" fehlt.');
  const i = find(data, id);
  const next = clone(data);
  next.accounts.splice(i, 1);
  return next;
}

export function getAccount(data, id) {
  if (typeof id !== 'string') throw new RpcError('Ungültige Parameter: "id" fehlt.');
  return data.accounts[find(data, id)];
}

// Checks data read from disk, so a hand-edited or foreign file is reported
// instead of breaking later operations.
export function isValidData(data) {
  if (!isPlainObject(data) || !Array.isArray(data.accounts)) return false;
  const seen = new Set();
  for (const a of data.accounts) {
    if (!isPlainObject(a) || typeof a.id !== 'string' || seen.has(a.id)) return false;
    if (typeof a.label !== 'string' || typeof a.source !== 'string') return false;
    if (a.folder !== undefined && typeof a.folder !== 'string') return false;
    if (a.credentials !== undefined && !isPlainObject(a.credentials)) return false;
    if (
      a.options !== undefined &&
      !(isPlainObject(a.options) && Object.values(a.options).every((v) => typeof v === 'string'))
    )
      return false;
    if (hasOwn(a, 'disabled') && typeof a.disabled !== 'boolean') return false;
    seen.add(a.id);
  }
  return true;
}

// The account's folder below the root; an account without a folder files
// into a folder named after its id when that is a plain folder name.
export function targetFolder(root, account) {
  let rel;
  try {
    rel = account.folder !== undefined ? checkFolder(account.folder) : checkFolder(account.id);
  } catch {
    rel = undefined;
  }
  if (rel === undefined) return undefined;
  const full = path.resolve(root, rel);
  return full.startsWith(root + path.sep) ? full : undefined;
}
