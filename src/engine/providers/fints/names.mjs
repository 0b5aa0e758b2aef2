// The parts of the names the bank provider files under: the account's last
// four characters and days written as file names and month files want them.
export const pad = (n, w = 2) => String(n).padStart(w, '0');
export const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const utcDay = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
export const germanDay = (d) => `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`;

// The last four characters of the account's IBAN (or number), which tell the
// accounts of one login apart in the folder.
export function lastFour(account) {
  const digits = String(account.iban ?? account.accountNumber ?? '').replace(/[^0-9A-Za-z]/g, '');
  return digits.slice(-4).padStart(4, '0');
}

const usable = (n, lo, hi) => Number.isSafeInteger(n) && n >= lo && n <= hi;

// How one statement is known: `key`, its mark among the account's filed
// statements, and `name`, the file it is filed as (on `day`, of the account
// ending in `four`). With a year and number the bank gave readably, the key
// is "{year}-{number}" as earlier runs kept it, and the name carries the
// number padded to three digits (`older` is the unpadded name earlier runs
// filed it under). Without them (version 5 makes both optional, and two such
// statements may fall on one day), the statement is known by a short hash of
// its content (`digest`, hex SHA-256): distinct per statement, and the same
// each time the bank sends it.
export function statementIdentity(st, day, four, digest) {
  const date = utcDay(day);
  if (usable(st.year, 1900, 9999) && usable(st.number, 1, 99_999)) {
    return {
      key: `${st.year}-${st.number}`,
      label: `${st.year}-${pad(st.number, 3)}`,
      name: `${date}_Kontoauszug_${st.year}-${pad(st.number, 3)}_${four}.pdf`,
      older: `${date}_Kontoauszug_${st.year}-${st.number}_${four}.pdf`,
    };
  }
  return byContent(date, four, digest);
}

// The identity by content alone, for a statement without usable numbers or
// one whose numbers another statement of this run already had.
export function byContent(date, four, digest) {
  const short = digest.slice(0, 12);
  return { key: `#${short}`, label: `vom ${date} (${short})`, name: `${date}_Kontoauszug_${short}_${four}.pdf` };
}

// Marks earlier versions kept for statements without a readable year or
// number ("NaN-NaN"); they name no statement and are dropped.
export const unreadableMark = (key) => typeof key !== 'string' || key.includes('NaN');
