// A Sparkasse with pushTAN 2.0 (Sicherheitsfunktion 923, decoupled) as the
// local bank plays it. The method must name the device ("Bezeichnung des
// TAN-Mediums muss angegeben werden" in Saalesparkasse's parameters,
// github.com/raphaelm/python-fints issue 155); the devices come from HKTAB,
// since 2024 often one named "Alle Geräte" (github.com/nemiah/phpFinTS issue
// 423, 2024-02-28); a login naming an unknown device is refused with 9955
// "Auftrag nicht ausgeführt - Die Gerätebezeichnung ist unbekannt." beside
// 9050, 9800 and 3905 (Sparkasse Berlin, phpFinTS issue 436, 2024-05-29).
// Transactions by camt.052 (HKCAZ).
import { deviceNames, hitabs } from './common.mjs';

export const SPARKASSE_BLZ = '10050000';

// The devices of a Sparkasse user: an old phone still listed as available,
// and the pool of active devices.
export const SPARKASSE_MEDIA = [
  { name: 'iPhone SE', status: 2 },
  { name: 'Alle Geräte', status: 1 },
];

export function sparkasse(users) {
  return {
    profile: 'camt',
    blz: SPARKASSE_BLZ,
    users,
    hooks: {
      tanMethods: { pushtan: { secFunc: 923, name: 'pushTAN 2.0', decoupled: true, mediumRequired: true } },
      transactions: [['HKTAB', false]],
      bpd: (segs) => [...segs, hitabs()],
      handle: deviceNames((user) => user.media ?? SPARKASSE_MEDIA),
      challengeText: () => 'Bitte bestätigen Sie den Auftrag in Ihrer S-pushTAN-App.',
    },
  };
}
