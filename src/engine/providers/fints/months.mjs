// An account's transactions (HKCAZ camt, or HKKAZ MT940, as the library
// chooses) where the bank offers no statements: one CSV file per completed
// calendar month not filed before, {YYYY-MM}_Umsaetze_{last four}.csv, over
// the last twelve months at most.
import fsp from 'node:fs/promises';
import { ProviderError, writeDocument } from '../common.mjs';
import { germanDay, lastFour, localDay, pad } from './names.mjs';
import { plain } from './text.mjs';

const MONTHS_BACK = 12;

// One CSV field: quoted when it holds a separator, quote or line break; a
// text that a spreadsheet would take for a formula gets a leading apostrophe.
function csvField(value, { text = false } = {}) {
  let s = String(value ?? '').replace(/\r\n?/g, '\n');
  if (text && /^[=+\-@\t]/.test(s)) s = `'${s}`;
  return /[;"\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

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
        csvField(t.currency ?? currency ?? 'EUR'),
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

// Files the account's new month files into `dir`; resolves true, throws a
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
  const fetch = () =>
    s.order(
      'HKCAZ',
      () => s.client.getAccountStatements(account.accountNumber, from, to),
      (ref, tan) => s.client.getAccountStatementsWithTan(ref, tan),
    );
  let { response, tanForOrder } = await fetch();
  // An answer to a TAN message that announces more (3040) is incomplete: the
  // library does not follow a continuation there. Once approved, a new
  // dialog asks again and the library follows every continuation.
  if (tanForOrder && response.bankAnswers.some((a) => Number(a.code) === 3040)) {
    s.log('DEBUG', 'Umsätze nach der Freigabe nur teilweise geliefert – neue Abfrage.');
    ({ response, tanForOrder } = await fetch());
    if (tanForOrder && response.bankAnswers.some((a) => Number(a.code) === 3040)) {
      throw new ProviderError(
        `Die Bank hat die Umsätze nur teilweise geliefert – keine Monatsdatei abgelegt (…${four}).`,
      );
    }
  }
  if (response.unreadable)
    throw new ProviderError(`Die Umsätze der Bank sind nicht lesbar – keine Monatsdatei abgelegt (…${four}).`);
  const byMonth = new Map(months.map((m) => [m, []]));
  let currency = account.currency;
  for (const st of response.statements ?? []) {
    currency = st.closingBalance?.currency ?? st.openingBalance?.currency ?? currency;
    for (const t of st.transactions ?? []) {
      const day = t.entryDate ?? t.valueDate;
      if (!(day instanceof Date) || Number.isNaN(day.getTime())) continue;
      const m = localDay(day).slice(0, 7);
      byMonth.get(m)?.push({ ...t, currency: st.closingBalance?.currency ?? st.openingBalance?.currency });
    }
  }
  for (const [m, list] of byMonth) {
    list.sort((a, b) => (a.entryDate ?? a.valueDate) - (b.entryDate ?? b.valueDate));
    const name = `${m}_Umsaetze_${four}.csv`;
    await writeDocument(dir, name, monthCsv(list, currency ?? 'EUR'));
    await s.state.change((state) => {
      state.months = { ...state.months, [key]: [...new Set([...(state.months?.[key] ?? []), m])].sort() };
      return state;
    });
    s.ctx.filed?.(name);
    s.log('INFO', `Abgelegt: ${name} (${list.length} ${list.length === 1 ? 'Umsatz' : 'Umsätze'})`);
  }
  return true;
}
