// A Volksbank on the Atruvia system with SecureGo plus, as the local bank
// plays it: the approval in the app (Direktfreigabe, Sicherheitsfunktion
// 946, decoupled) names its device (HKTAB), statements by HKEKA with a
// receipt (HKQTG) for each. On 2025-08-01 Atruvia's banks withdrew the
// typed TAN of the SecureGo plus app in favour of the Direktfreigabe
// (vrkennung.de, "01.08.2025: TAN-Verfahren in der SecureGo plus App
// deaktiviert – Direktfreigabe (decoupled) nötig"); a client still using it
// got 9050 with 9260 "Eine Challenge-Anfrage wurde abgebrochen, der Auftrag
// wird nicht ausgeführt." and 3070 "Ungültige Challenge-Anforderung."
// (github.com/robocode13/lib-fints issue 10, 2025-08-04, against
// fints2.atruvia.de). `user.methods` are the method keys the bank allows
// the user now; a test withdraws one by changing them. The statements' side
// of these banks (their parameters for receipts): atruvia-securego.mjs.
import { deviceNames, firstOf, hitabs } from './common.mjs';

export const ATRUVIA_BLZ = '76069559';

export const ATRUVIA_METHODS = {
  direkt: { secFunc: 946, name: 'SecureGo plus (Direktfreigabe)', decoupled: true, mediumRequired: true },
  securegoTan: { secFunc: 944, name: 'SecureGo plus' },
};

const methodWithdrawn = ({ user, method, find, reply, answer }) => {
  if (!method || !find('HKIDN')) return undefined;
  const allowed = (user.methods ?? ['direkt']).map((k) => ATRUVIA_METHODS[k].secFunc);
  if (allowed.includes(method.secFunc)) return undefined;
  return reply(
    [
      answer(9260, 'Eine Challenge-Anfrage wurde abgebrochen, der Auftrag wird nicht ausgeführt.'),
      answer(3070, 'Ungültige Challenge-Anforderung.'),
    ],
    [],
    { global: [answer(9050, 'Die Nachricht enthält Fehler.'), answer(9800, 'Dialog abgebrochen')] },
  );
};

export function atruvia(users) {
  return {
    profile: 'statements',
    receipts: true,
    blz: ATRUVIA_BLZ,
    users,
    hooks: {
      tanMethods: ATRUVIA_METHODS,
      allowed: (user) => (user.methods ?? ['direkt']).map((k) => ATRUVIA_METHODS[k].secFunc),
      transactions: [['HKTAB', false]],
      bpd: (segs) => [...segs, hitabs()],
      handle: firstOf(
        methodWithdrawn,
        deviceNames(() => [{ name: 'iPhone von Erika', status: 1 }]),
      ),
      challengeText: (kind) =>
        kind === 'decoupled' ? 'Bitte bestätigen Sie den Vorgang in Ihrer SecureGo plus App.' : undefined,
    },
  };
}
