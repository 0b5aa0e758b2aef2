// What is missing among an account's filed documents: bank statements
// numbered within a year ("{date}_Kontoauszug_{year}-{number}_{last four}.pdf")
// whose numbers skip between the first and the last filed, and month files
// ("{YYYY-MM}_Umsaetze_{last four}.csv") whose months skip. Read from the
// names alone.

const STATEMENT = /^(\d{4})-(\d{2})-(\d{2})_Kontoauszug_(\d{4})-(\d{1,4})_(\w{4})\.pdf$/;
const MONTH = /^(\d{4})-(\d{2})_Umsaetze_(\w{4})\.csv$/;
// A bank numbers at most one statement a day; a larger number is no count.
const MAX_NUMBER = 366;
// Month files further apart than this are not one series.
const MAX_MONTHS = 240;

const group = (map, key) => {
  let set = map.get(key);
  if (set === undefined) map.set(key, (set = new Set()));
  return set;
};

// [{ kind: 'statement', account, year, number }, { kind: 'month', account,
// month: "YYYY-MM" }], by account, statements first, each in time. `account` is the
// last four characters of the bank account the names carry.
export function missingDocuments(names) {
  const numbers = new Map();
  const months = new Map();
  for (const name of names) {
    let m = STATEMENT.exec(name);
    if (m !== null) {
      const number = Number(m[5]);
      // Without a number from the bank the name carries the day as MMDD
      // instead: no count to find gaps in.
      if (number === Number(`${m[2]}${m[3]}`) || number < 1 || number > MAX_NUMBER) continue;
      group(numbers, `${m[6]}|${m[4]}`).add(number);
      continue;
    }
    m = MONTH.exec(name);
    if (m !== null && Number(m[2]) >= 1 && Number(m[2]) <= 12) {
      group(months, m[3]).add(Number(m[1]) * 12 + Number(m[2]) - 1);
    }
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
