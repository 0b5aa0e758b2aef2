// DKB as it answers since its move to https://fints.dkb.de/fints on
// 2024-11-25, as the local bank plays it: the DKB-App (Sicherheitsfunktion
// 940, decoupled) besides chipTAN (github.com/nemiah/phpFinTS issue 468,
// 2024-11-26: "TAN Mode 940 instead of 921"); an approval at every login
// ("fordert die Bank für jede Anmeldung bzw. jeden Umsatzabruf die
// Zwei-Schritt-Verifizierung", help.outbankapp.com "DKB:
// FinTS-Umstellung 2024"); the SEPA account lookup refused with 9010
// "Verarbeitungssystem nicht verfügbar." beside 9050 "Teilweise liegen Fehler
// vor." (phpFinTS issue 468). PDF statements by HKEKA. `sepaLookupWorks`:
// the lookup answered instead, as the old server did.
import { firstOf, hispas, sepaLookup } from './common.mjs';

export const DKB_BLZ = '12030000';

export function dkb(users, { sepaLookupWorks = false } = {}) {
  return {
    profile: 'statements',
    receipts: false,
    blz: DKB_BLZ,
    approvalPeriodMs: 0,
    users,
    hooks: {
      tanMethods: {
        app: { secFunc: 940, name: 'DKB-App', decoupled: true },
        chiptan: { secFunc: 930, name: 'chipTAN manuell' },
      },
      allowed: () => [940, 930],
      transactions: [['HKSPA', false]],
      bpd: (segs) => [...segs, hispas()],
      handle: firstOf(
        sepaLookup(
          DKB_BLZ,
          sepaLookupWorks
            ? undefined
            : {
                code: 9010,
                text: 'Verarbeitungssystem nicht verfügbar.',
                global: [9050, 'Teilweise liegen Fehler vor.'],
              },
        ),
      ),
      challengeText: (kind) =>
        kind === 'decoupled' ? 'Bitte bestätigen Sie die Anmeldung in der DKB-App.' : undefined,
    },
  };
}
