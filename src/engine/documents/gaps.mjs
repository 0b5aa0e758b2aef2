// What is missing among an account's filed documents: bank statements
// numbered within a year ("{date}_Kontoauszug_{year}-{number}_{last four}.pdf")
// whose numbers skip between the first and the last filed, and month files
// ("{YYYY-MM}_Umsaetze_{last four}.csv") whose months skip. Read from the
// names alone (the file name of one in a subfolder): each bank account's
// series by the last four digits its names carry.
import { baseName } from '../documents.mjs';

const STATEMENT = /^\d{4}-\d{2}-\d{2}_Kontoauszug_\d{4}-\d{1,4}_\w{4}\.pdf$/;
const MONTH = /^\d{4}-\d{2}_Umsaetze_\w{4}\.csv$/;
// A bank numbers at most one statement a day; a larger number is no count.
const MAX_NUMBER = 366;
// Month files further apart than this are not one series.
const MAX_MONTHS = 240;

// Where a document's name places it in a series: { account, year, number }
// for a numbered statement, { account, month } (months since year 0) for a
// month file, else null. Read by position once the form is known: lists
// run to tens of thousands. A name in a subfolder is placed by its file name.
export function seriesOf(documentName) {
  const name = baseName(documentName);
  if (name.startsWith('_Kontoauszug_', 10) && STATEMENT.test(name)) {
    const end = name.indexOf('_', 23);
    const number = Number(name.slice(28, end));
    // Without a number from the bank the name carries the day as MMDD
    // instead: no count to find gaps in.
    const mmdd = Number(name.slice(5, 7)) * 100 + Number(name.slice(8, 10));
    if (number === mmdd || number < 1 || number > MAX_NUMBER) return null;
    return { account: name.slice(end + 1, end + 5), year: Number(name.slice(23, 27)), number };
  }
  if (name.startsWith('_Umsaetze_', 7) && MONTH.test(name)) {
    const month = Number(name.slice(5, 7));
    if (month < 1 || month > 12) return null;
    return { account: name.slice(17, 21), month: Number(name.slice(0, 4)) * 12 + month - 1 };
  }
  return null;
}

const group = (map, key) => {
  let set = map.get(key);
  if (set === undefined) map.set(key, (set = new Set()));
  return set;
};

// The gaps between the first and the last of each series in `items` (from
// seriesOf; nulls are passed over): [{ kind: 'statement', account, year,
// number }, { kind: 'month', account, month: "YYYY-MM" }], by account,
// statements first, each in time. `account` is the last four characters of
// the bank account the names carry.
export function missingFrom(items) {
  const numbers = new Map();
  const months = new Map();
  for (const item of items) {
    if (item === null) continue;
    if (item.number !== undefined) group(numbers, `${item.account}|${item.year}`).add(item.number);
    else group(months, item.account).add(item.month);
  }
  const found = [];
  for (const [key, set] of numbers) {
    const [account, year] = key.split('|');
    const list = [...set].sort((a, b) => a - b);
    for (let n = list[0] + 1; n < list.at(-1); n += 1) {
      if (!set.has(n)) found.push({ kind: 'statement', account, year: Number(year), number: n });
    }
  }
  for (const [account, set] of months) {
    const list = [...set].sort((a, b) => a - b);
    if (list.at(-1) - list[0] > MAX_MONTHS) continue;
    for (let n = list[0] + 1; n < list.at(-1); n += 1) {
      if (set.has(n)) continue;
      const month = `${Math.floor(n / 12)}-${String((n % 12) + 1).padStart(2, '0')}`;
      found.push({ kind: 'month', account, month });
    }
  }
  // By account, statements before months, then in time.
  const key = (g) =>
    `${g.account}|${g.kind === 'statement' ? `0|${g.year}-${String(g.number).padStart(4, '0')}` : `1|${g.month}`}`;
  return found.sort((a, b) => (key(a) < key(b) ? -1 : 1));
}

// The gaps among the documents named `names`.
export const missingDocuments = (names) => missingFrom(names.map(seriesOf));
