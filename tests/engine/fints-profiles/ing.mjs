// ING as it answers at https://fints.ing.de/fints/, as the local bank plays
// it: only the one-step iTAN method 900 in a HITANS of version 1 and 3920
// naming 900 (github.com/raphaelm/python-fints issues 159, 2024-03-13, and
// 108, 2025-01-03); the second factor is asked on ING's web pages, never
// in FinTS, so the login needs no approval and the user parameter data come
// with the first dialog; transactions by MT940 (HKKAZ); the SEPA account
// lookup answered.
import { firstOf, hispas, sepaLookup } from './common.mjs';

export const ING_BLZ = '50010517';

// The bank parameters without the local bank's two-step methods: ING's own
// HITANS of version 1.
const ingParameters = (segs) => [
  ...segs.filter((s) => s.header.segId !== 'HITANS'),
  {
    header: { segId: 'HITANS', segNr: 0, version: 1 },
    raw: (nr) => `HITANS:${nr}:1:4+1+1+0+J:N:0:0:900:2:iTAN:iTAN:6:1:TAN-Nummer:3:1:J:J'`,
  },
  hispas(),
];

// A login without two-step method (999): answered with the accounts.
const oneStepLogin = ({
  user,
  login,
  dialog,
  method,
  allowed,
  find,
  hktan,
  reply,
  answer,
  bpdSegments,
  updSegments,
}) => {
  const hkidn = find('HKIDN');
  if (!hkidn || method !== undefined || hktan) return undefined;
  dialog.approved = true;
  const hkvvb = find('HKVVB');
  const sync = find('HKSYN')
    ? [{ header: { segId: 'HISYN', segNr: 0, version: 4 }, systemId: `SYS${dialog.systemId ?? login}` }]
    : [];
  return reply(
    [
      answer(20, 'Auftrag ausgeführt.'),
      answer(3920, 'Zugelassene Ein- und Zwei-Schritt-Verfahren für den Benutzer', allowed),
    ],
    [...sync, ...(hkvvb && hkvvb.bpdVersion < 7 ? bpdSegments() : []), ...updSegments(login)],
  );
};

export function ing(users) {
  return {
    profile: 'mt940',
    blz: ING_BLZ,
    users,
    hooks: {
      tanMethods: { itan: { secFunc: 900, name: 'iTAN' } },
      allowed: () => [900],
      transactions: [['HKSPA', false]],
      bpd: ingParameters,
      handle: firstOf(oneStepLogin, sepaLookup(ING_BLZ)),
    },
  };
}
