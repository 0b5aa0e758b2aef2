// An account's electronic statements (HKEKA): each PDF the bank offers and
// that was not filed before, page by page, filed as
// {day}_Kontoauszug_{year}-{number}_{last four}.pdf, and acknowledged with
// its receipt (HKQTG) where the bank asks for one.
import { writeDocument } from '../common.mjs';
import { lastFour, pad, utcDay } from './names.mjs';

const MAX_PAGES = 10_000;

// Files the account's new statements into `dir`; resolves false when some
// were left out (each logged).
export async function fileStatements(s, account, dir) {
  const key = account.iban ?? account.accountNumber;
  const four = lastFour(account);
  const params = s.config.getTransactionParameters('HKEKA');
  const receipts = params?.receiptRequired === true && s.config.isTransactionSupported('HKQTG');
  let offset;
  const seen = new Set();
  let filedNow = 0;
  let allFiled = true;
  for (let page = 0; page < MAX_PAGES; page += 1) {
    const { response } = await s.order(
      'HKEKA',
      () => s.client.getElectronicStatements(account.accountNumber, offset !== undefined ? { offset } : {}),
      (ref, tan) => s.client.getElectronicStatementsWithTan(ref, tan),
    );
    const known = new Set((await s.state.read()).statements?.[key] ?? []);
    for (const st of response.statements ?? []) {
      const day = st.date ?? st.to ?? st.from;
      if (!(day instanceof Date) || Number.isNaN(day.getTime())) {
        s.log('ERROR', `Kontoauszug ohne Datum – nicht abgelegt.`);
        allFiled = false;
        continue;
      }
      const year = st.year ?? day.getUTCFullYear();
      const number = st.number ?? Number(`${pad(day.getUTCMonth() + 1)}${pad(day.getUTCDate())}`);
      const id = `${year}-${number}`;
      const name = `${utcDay(day)}_Kontoauszug_${id}_${four}.pdf`;
      if (known.has(id)) continue;
      const bytes = Buffer.from(st.document ?? []);
      if (bytes.subarray(0, 5).toString('latin1') !== '%PDF-') {
        s.log('ERROR', `Kontoauszug ${id}: die Bank liefert kein PDF – nicht abgelegt.`);
        allFiled = false;
        continue;
      }
      await writeDocument(dir, name, bytes);
      await s.state.change((state) => {
        state.statements = { ...state.statements, [key]: [...(state.statements?.[key] ?? []), id] };
        return state;
      });
      known.add(id);
      filedNow += 1;
      s.ctx.filed?.(name);
      s.log('INFO', `Abgelegt: ${name}`);
      // The bank learns of a statement only once its file and mark are on disk.
      if (receipts && typeof st.receipt === 'string' && st.receipt !== '' && (await s.state.save()))
        await sendReceipt(s, st.receipt);
    }
    const next = response.nextOffset;
    if (next === undefined || next === '' || seen.has(next)) break;
    seen.add(next);
    offset = next;
  }
  if (filedNow === 0) s.log('INFO', `Keine neuen Kontoauszüge (…${four}).`);
  return allFiled;
}

// Acknowledges a filed statement in a dialog of its own.
async function sendReceipt(s, receipt) {
  const { lib, receiptInteraction } = s.library;
  const answer = (responses) => responses.get('HKQTG') ?? [...responses.values()].at(-1);
  await s.order(
    'HKQTG',
    async () => {
      s.client.currentDialog = new lib.Dialog(s.config, false);
      s.client.currentDialog.addCustomerInteraction(receiptInteraction(receipt));
      return answer(await s.client.currentDialog.start());
    },
    async (ref, tan) => answer(await s.client.currentDialog.continue(ref, tan)),
  );
}
