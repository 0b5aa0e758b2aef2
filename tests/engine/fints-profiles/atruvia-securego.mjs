// Volksbanken and Raiffeisenbanken on the Atruvia system (formerly Fiducia &
// GAD) with SecureGo plus: the login is approved in the app (decoupled), the
// electronic statements come as PDFs through HKEKA, and the bank wants a
// receipt (HKQTG) for each: one not acknowledged is handed out again at every
// run.
//
// Who answers so (public sources): the bank parameters of Volksbank pur eG
// (fints2.atruvia.de) carry "HIEKAS:…:5:3+1+1+1+J:J:N:3" (index allowed,
// receipt required, no entry count, format 3 = PDF) and HIQTGS:
// github.com/nemiah/phpFinTS/issues/527; the same for MLP Bank on the Fiducia
// servers (hbci11.fiducia.de): github.com/iamtorsten/libfintx/issues/44.
// SecureGo plus as the decoupled method of these banks:
// github.com/raphaelm/python-fints/issues/220 (GLS, VR banks, 2026-08-14).
export const atruviaSecureGo = {
  profile: 'statements',
  receipts: true,
  extraParameters: [{ header: { segId: 'HIQTGS', segNr: 0, version: 1 }, raw: (nr) => `HIQTGS:${nr}:1:3+1+1+1'` }],
};
