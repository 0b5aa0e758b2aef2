// Postbank and Deutsche Bank with BestSign (Sicherheitsfunktion 920), as
// the local bank plays it: the method names its device, and a user with two
// devices has two active ones (Postbank's device names "SO:…",
// github.com/iamtorsten/libfintx issue 81, 2021-03-23; Deutsche Bank's
// BestSign needing a device, github.com/nemiah/phpFinTS issue 488,
// 2025-08-26); approval in the app; PDF statements by HKEKA without
// receipts.
import { deviceNames, hitabs } from './common.mjs';

export const BESTSIGN_BLZ = '10010010';

export const TWO_DEVICES = [
  { name: 'SO:iPhone 15', status: 1 },
  { name: 'SO:Pixel 8', status: 1 },
];

export function bestsign(users) {
  return {
    profile: 'statements',
    receipts: false,
    blz: BESTSIGN_BLZ,
    users,
    hooks: {
      tanMethods: {
        bestsign: { secFunc: 920, name: 'BestSign', decoupled: true, mediumRequired: true },
        chiptan: { secFunc: 912, name: 'chipTAN optisch' },
      },
      allowed: () => [920, 912],
      transactions: [['HKTAB', false]],
      bpd: (segs) => [...segs, hitabs()],
      handle: deviceNames((user) => user.media ?? TWO_DEVICES),
      challengeText: (kind) =>
        kind === 'decoupled' ? 'Bitte geben Sie den Auftrag in Ihrer BestSign-App frei.' : undefined,
    },
  };
}
