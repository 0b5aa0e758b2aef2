// The plain script the FinTS benchmark compares the engine with: the same
// requests with the same library (lib-fints with the project's additions
// from library.mjs: the client that keeps one dialog for a login's orders,
// the receipt order; messages go through the library's own fetch, which
// keeps connections open), each statement's PDF written with one writeFile,
// the receipts in the login's dialog at the end, and nothing else: no
// bounds, checks, bookkeeping or logging.
//   node bench/engine/fints_plain.mjs URL BLZ LOGIN PIN PRODUCT DIR
// A TAN the bank asks for is read from standard input after "tan?" on
// standard output. Prints {"ms", "cpuMs", "files", "receipts"}, start-up left out.
import fs from 'node:fs/promises';
import path from 'node:path';
import { performance } from 'node:perf_hooks';
import readline from 'node:readline';
import { loadLibrary } from '../../src/engine/providers/fints/library.mjs';

const [url, blz, login, pin, productId, dir] = process.argv.slice(2);
const lines = readline.createInterface({ input: process.stdin })[Symbol.asyncIterator]();
const askTan = async () => {
  process.stdout.write('tan?\n');
  return (await lines.next()).value;
};
const { lib, receiptInteraction, loginClient, endMessage } = await loadLibrary();

const cpu0 = process.cpuUsage();
const t0 = performance.now();
const config = lib.FinTSConfig.forFirstTimeUse(productId, '1.0', url, blz, login, pin);
// The local bank's parameters name an address of its own make-believe: its
// messages go to the address given, as the engine's do.
Object.defineProperty(config, 'bankingUrl', { get: () => url });
const client = loginClient(config);
const synchronize = async () => {
  let r = await client.synchronize();
  while (r.requiresTan) r = await client.synchronizeWithTan(r.tanReference, await askTan());
};
await synchronize();
const methods = config.availableTanMethods;
config.selectTanMethod((methods.find((m) => m.isDecoupled) ?? methods[0]).id);
if (!config.bankingInformation.upd?.bankAccounts?.length) await synchronize();
const account = config.bankingInformation.upd.bankAccounts[0];
let offset;
let files = 0;
const receipts = [];
for (;;) {
  let r = await client.getElectronicStatements(account.accountNumber, { format: '3', ...(offset ? { offset } : {}) });
  while (r.requiresTan) r = await client.getElectronicStatementsWithTan(r.tanReference, await askTan());
  for (const st of r.statements ?? []) {
    await fs.writeFile(path.join(dir, `${st.year}-${st.number}.pdf`), Buffer.from(st.document));
    files += 1;
    if (st.receipt) receipts.push(st.receipt);
  }
  if (!r.nextOffset) break;
  offset = r.nextOffset;
}
for (const receipt of receipts) await client.startCustomerOrderInteraction(receiptInteraction(receipt));
if (client.loginOpen) await client.login.httpClient.sendMessage(endMessage(client.login));
const ms = performance.now() - t0;
const cpu = process.cpuUsage(cpu0);
process.stdout.write(
  `${JSON.stringify({ ms, cpuMs: (cpu.user + cpu.system) / 1000, files, receipts: receipts.length })}\n`,
);
process.exit(0);
