// A direct bank that hands out transactions as MT940 only (HKKAZ, no camt,
// no electronic statements), asks an approval for the transactions order
// itself in every dialog, and spreads the answer over pages (3040 with a
// continuation mark), the first page coming back to the TAN.
//
// Who answers so (public sources):
// - Deutsche Bank and norisbank ask a TAN for HKKAZ (HKTAN:4 on the order)
//   for transactions older than 90 days: github.com/nemiah/phpFinTS/issues/249
//   and /issues/239.
// - Consorsbank asks a TAN at every login and every account query
//   ("Die Consorsbank erwartet bei jeder Anmeldung eine TAN"):
//   medium.com/@subsembly/leitfaden-consorsbank-51cfdc1b311b (2020-02-13).
// - Sparkassen answer 3040 with a continuation mark when an answer holds too
//   many transactions: github.com/nemiah/phpFinTS/issues/478 (2025-05-27).
export const directBankMt940 = {
  profile: 'mt940',
  scaOrders: ['HKKAZ'],
  scaEachDialog: true,
  pageSize: 10,
};
