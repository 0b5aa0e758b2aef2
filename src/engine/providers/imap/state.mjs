// What an IMAP account remembers between runs, under the `imap` key of its
// run ledger entry:
//   mailbox      the folder the rest is about
//   uidValidity  that folder's UIDVALIDITY (a decimal text: it may pass 2^53)
//   seenUid      every message up to this UID has been looked at
//   rules        a digest of the rules it was looked at with
//   uids         the UIDs of messages whose attachments were filed
//   hashes       SHA-256 (first 32 hex digits) of every attachment filed
// A message is new when its UID is above seenUid under the same folder,
// UIDVALIDITY and rules. When one of those changed, the last twelve months
// are looked at again, and what was filed is known by its UID (same
// UIDVALIDITY) or else by its content's hash.
import crypto from 'node:crypto';

// How far back a first look goes.
export const MONTHS_BACK = 12;
// Enough hashes for decades of invoices; the oldest go first beyond it.
const MAX_HASHES = 20_000;
const MAX_UIDS = 20_000;

const HASH_DIGITS = 32;

export const shortHash = (hex) => hex.slice(0, HASH_DIGITS);

export function rulesDigest(rulesText) {
  const lines = String(rulesText)
    .split(/\r\n|\r|\n/)
    .map((l) => l.trim())
    .filter((l) => l !== '' && !l.startsWith('#'));
  return crypto.createHash('sha256').update(lines.join('\n')).digest('hex').slice(0, 16);
}

const isUid = (n) => Number.isSafeInteger(n) && n > 0;

// The `imap` part of a ledger entry as kept, or an empty state for anything
// that is not one (an older or damaged entry costs a look back, no loss).
export function readState(entry) {
  const raw = entry?.imap;
  const ok = raw !== null && typeof raw === 'object';
  return {
    mailbox: ok && typeof raw.mailbox === 'string' ? raw.mailbox : undefined,
    uidValidity: ok && typeof raw.uidValidity === 'string' ? raw.uidValidity : undefined,
    seenUid: ok && isUid(raw.seenUid) ? raw.seenUid : 0,
    rules: ok && typeof raw.rules === 'string' ? raw.rules : undefined,
    uids: new Set(ok && Array.isArray(raw.uids) ? raw.uids.filter(isUid) : []),
    hashes: new Set(
      ok && Array.isArray(raw.hashes) ? raw.hashes.filter((h) => typeof h === 'string' && /^[0-9a-f]+$/.test(h)) : [],
    ),
  };
}

/**
 * Where this run looks, given what was kept and the folder as opened:
 * { since: Date } for the last twelve months, or { afterUid } for what came
 * after the last run. `knownUids` are the messages already filed from.
 * @param {ReturnType<typeof readState>} kept
 * @param {{ mailbox: string, uidValidity: string, rules: string, now: Date }} now
 */
export function window(kept, { mailbox, uidValidity, rules, now }) {
  const sameFolder = kept.mailbox === mailbox && kept.uidValidity === uidValidity;
  const knownUids = sameFolder ? kept.uids : new Set();
  if (sameFolder && kept.rules === rules && kept.seenUid > 0) return { afterUid: kept.seenUid, knownUids };
  const since = new Date(now);
  since.setMonth(since.getMonth() - MONTHS_BACK);
  return { since, knownUids };
}

const newest = (items, max) => (items.length > max ? items.slice(items.length - max) : items);

/** The `imap` part to keep after a run. */
export function nextState(kept, { mailbox, uidValidity, rules, seenUid, uids, hashes }) {
  const sameFolder = kept.mailbox === mailbox && kept.uidValidity === uidValidity;
  const oldUids = sameFolder ? [...kept.uids] : [];
  return {
    mailbox,
    uidValidity,
    rules,
    seenUid,
    uids: newest([...new Set([...oldUids, ...uids])], MAX_UIDS),
    hashes: newest([...new Set([...kept.hashes, ...hashes])], MAX_HASHES),
  };
}
