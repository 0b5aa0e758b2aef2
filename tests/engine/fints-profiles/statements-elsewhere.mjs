// Banks whose electronic statements cannot be had as PDFs through HKEKA: one
// offers HKEKA in format 1 (MT940) only, one offers PDFs only through HKEKP,
// an order the protocol library does not know (and HKEKA in MT940 beside
// it). Both count a statement as delivered once handed out (no receipts), so
// a statement fetched in a form not taken is gone. Both offer the account's
// transactions, which the month files then stand in for.
//
// Who answers so (public sources): the Hibiscus manual on electronic
// statements (jameica.org/wiki/doku.php?id=handbuch:kontoauszug) describes
// both: banks that support HKEKA "jedoch nicht im PDF-Format" (MT940 only),
// and banks that hand out PDFs through HKEKP, which it therefore prefers.

// A statement as MT940 text, the way format 1 carries it.
export function mt940Statement(tag) {
  return Buffer.from(
    `\r\n:20:AUSZUG${tag}\r\n:25:12030000/1234567890\r\n:28C:${tag}/1\r\n:60F:C240101EUR0,00\r\n:62F:C240131EUR0,00\r\n-\r\n`,
    'latin1',
  );
}

export const statementsInMt940Only = {
  profile: 'statements',
  receipts: false,
  statementFormats: ['1'],
  extraOrders: ['HKKAZ'],
};

export const statementsThroughHkekp = {
  profile: 'statements',
  receipts: false,
  statementFormats: ['1'],
  extraOrders: ['HKCAZ', 'HKEKP'],
  // Kontoauszug PDF parameters: history shown, no receipt, no entry count.
  extraParameters: [
    { header: { segId: 'HIEKPS', segNr: 0, version: 1 }, raw: (nr) => `HIEKPS:${nr}:1:3+1+1+0+J:N:N'` },
  ],
};
