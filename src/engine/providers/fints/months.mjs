// An account's transactions (HKCAZ camt, or HKKAZ MT940, as the library
// chooses) where the bank offers no statements: one CSV file per completed
// calendar month not filed before, {YYYY-MM}_Umsaetze_{last four}.csv, over
// the last twelve months at most.
import fsp from 'node:fs/promises';
import { csvField } from '../../csv.mjs';
import { ProviderError, writeDocument } from '../common.mjs';
import { germanDay, lastFour, localDay, pad, utcDay } from './names.mjs';
import { plain } from './text.mjs';

const MONTHS_BACK = 12;

const validDay = (d) => d instanceof Date && !Number.isNaN(d.getTime());

export function monthCsv(transactions, currency) {
  const lines = ['Buchungstag;Wertstellung;Name;Verwendungszweck;Betrag;Währung'];
  for (const t of transactions) {
    const amount = Number(t.amount);
    lines.push(
      [
        csvField(t.entryDate ? germanDay(t.entryDate) : ''),
        csvField(t.valueDate ? germanDay(t.valueDate) : ''),
        csvField(plain(t.remoteName, 500), { text: true }),
        csvField(plain(t.purpose, 2000), { text: true }),
        csvField(Number.isFinite(amount) ? amount.toFixed(2).replace('.', ',') : ''),
        // The bank's text too: a currency is three capitals, but nothing holds
        // the bank to that.
        csvField(plain(t.currency ?? currency ?? 'EUR', 16), { text: true }),
      ].join(';'),
    );
  }
  return Buffer.from(`${lines.join('\r\n')}\r\n`, 'utf8');
}

// Completed calendar months from `first` (YYYY-MM) to last month, or the last
// MONTHS_BACK of them when there is no first.
export function monthsToFetch(now, filed) {
  const months = [];
  for (let back = MONTHS_BACK; back >= 1; back -= 1) {
    const d = new Date(now.getFullYear(), now.getMonth() - back, 1);
    months.push(`${d.getFullYear()}-${pad(d.getMonth() + 1)}`);
  }
  const latest = [...filed].sort().at(-1);
  return months.filter((m) => !filed.has(m) && (latest === undefined || m > latest));
}

// Files the account's new month files into `dir`; resolves false when some
// transaction could not be placed in a month (logged), throws a
// ProviderError when the bank's answer is incomplete or unreadable (nothing
// is filed then).
export async function fileMonths(s, account, dir) {
  const key = account.iban ?? account.accountNumber;
  const four = lastFour(account);
  const saved = await s.state.read();
  const filed = new Set(saved.months?.[key] ?? []);
  const existing = new Set(
    (await fsp.readdir(dir))
      .map((n) => /^(\d{4}-\d{2})_Umsaetze_(\w{4})\.csv$/.exec(n))
      .filter((m) => m && m[2] === four)
      .map((m) => m[1]),
  );
  for (const m of existing) filed.add(m);
  const months = monthsToFetch(new Date(), filed);
  if (months.length === 0) {
    s.log('INFO', `Keine neuen Monate (…${four}).`);
    return true;
  }
  const [fy, fm] = months[0].split('-').map(Number);
  const [ly, lm] = months.at(-1).split('-').map(Number);
  // Dates travel as UTC days.
  const from = new Date(Date.UTC(fy, fm - 1, 1));
  const to = new Date(Date.UTC(ly, lm, 0));
  // The library asks by camt where the account offers it, else by MT940.
  const segId = s.config.isAccountTransactionSupported(account.accountNumber, 'HKCAZ') ? 'HKCAZ' : 'HKKAZ';
  const { response } = await s.order(
    segId,
    () => s.client.getAccountStatements(account.accountNumber, from, to),
    (ref, tan) => s.client.getAccountStatementsWithTan(ref, tan),
  );
  // Every page the bank announced (3040) is followed, after an approval too
  // (library.mjs); an answer whose pages could not all be had files nothing,
  // so that no month is written in part or marked done while it is not.
  if (response.incomplete) {
    throw new ProviderError(
      `Die Bank hat die Umsätze nur teilweise geliefert – keine Monatsdatei abgelegt (…${four}).`,
      { reason: 'Die Bank hat die Umsätze nur teilweise geliefert.' },
    );
  }
  if (response.unreadable) {
    throw new ProviderError(`Die Umsätze der Bank sind nicht lesbar – keine Monatsdatei abgelegt (…${four}).`, {
      reason: 'Die Umsätze der Bank sind nicht lesbar.',
    });
  }
  const byMonth = new Map(months.map((m) => [m, []]));
  let undated = 0;
  let currency = account.currency;
  for (const st of response.statements ?? []) {
    currency = st.closingBalance?.currency ?? st.openingBalance?.currency ?? currency;
    for (const t of st.transactions ?? []) {
      const day = [t.entryDate, t.valueDate].find(validDay);
      if (day === undefined) {
        undated += 1;
        continue;
      }
      const m = localDay(day).slice(0, 7);
      byMonth.get(m)?.push({ ...t, currency: st.closingBalance?.currency ?? st.openingBalance?.currency });
    }
  }
  for (const [m, list] of byMonth) {
    list.sort((a, b) => [a.entryDate, a.valueDate].find(validDay) - [b.entryDate, b.valueDate].find(validDay));
    const name = `${m}_Umsaetze_${four}.csv`;
    await writeDocument(dir, name, monthCsv(list, currency ?? 'EUR'));
    await s.state.change((state) => {
      state.months = { ...state.months, [key]: [...new Set([...(state.months?.[key] ?? []), m])].sort() };
      return state;
    });
    // A month's file is dated by the month's last day.
    s.filed(name, { date: utcDay(new Date(Date.UTC(Number(m.slice(0, 4)), Number(m.slice(5, 7)), 0))) });
    s.log('INFO', `Abgelegt: ${name} (${list.length} ${list.length === 1 ? 'Umsatz' : 'Umsätze'})`);
  }
  if (undated > 0) {
    s.log(
      'ERROR',
      `${undated} ${undated === 1 ? 'Umsatz' : 'Umsätze'} ohne lesbares Datum – in keiner Monatsdatei (…${four}).`,
    );
    return false;
  }
  return true;
}
