// What several bank families' profiles of the local bank share: methods that
// name their device and the dialog in which the client asks for its
// devices (HKTAB), and the composition of a profile's answers.

// The first answer any of `handlers` gives to a message (see the fake's
// `hooks.handle`).
export const firstOf =
  (...handlers) =>
  (context) => {
    for (const handler of handlers) {
      const out = handler(context);
      if (out !== undefined) return out;
    }
    return undefined;
  };

// HKTAB's parameters, which the client needs to know the order's version.
export const hitabs = () => ({
  header: { segId: 'HITABS', segNr: 0, version: 5 },
  raw: (nr) => `HITABS:${nr}:5:4+1+1+0'`,
});

// The user's devices (`media(user)`: [{ name, status }], 1 active, 2
// available) for methods that must name one: asked in a dialog whose HKTAN
// refers to HKTAB (no approval there, no other order), listed by HITAB; a
// login that names none of the active ones is refused as the Sparkassen do:
// 9955 "Die Gerätebezeichnung ist unbekannt" with 9050/9800 for the message.
export function deviceNames(media) {
  return ({ user, dialog, method, allowed, find, hktan, reply, answer }) => {
    if (!method?.mediumRequired) return undefined;
    const list = media(user);
    if (find('HKIDN') && hktan?.segId === 'HKTAB') {
      dialog.weak = true;
      return reply(
        [
          answer(20, 'Auftrag ausgeführt.'),
          answer(3920, 'Zugelassene Zwei-Schritt-Verfahren für den Benutzer.', allowed),
        ],
        [],
      );
    }
    if (find('HKTAB')) {
      if (!dialog.weak && !dialog.approved) return reply([answer(9010, 'Dialog nicht initialisiert.')], []);
      return reply(
        [answer(20, 'Auftrag ausgeführt.')],
        [
          {
            header: { segId: 'HITAB', segNr: 0, version: 5 },
            tanUsage: 0,
            mediaList: list.map((m) => ({ class: 'M', status: m.status, name: m.name })),
          },
        ],
      );
    }
    if (dialog.weak) return reply([answer(9010, 'Auftrag in diesem Dialog nicht zulässig.')], []);
    const active = list.filter((m) => m.status === 1).map((m) => m.name);
    if (find('HKIDN') && hktan?.segId === 'HKIDN' && !active.includes(hktan.tanMedia)) {
      dialog.abortedByBank = true;
      return reply(
        [
          answer(9955, 'Auftrag nicht ausgeführt - Die Gerätebezeichnung ist unbekannt. (MBV07390100255)'),
          answer(3920, 'Zugelassene Zwei-Schritt-Verfahren für den Benutzer.', allowed),
        ],
        [],
        {
          global: [
            answer(9050, 'Die Nachricht enthält Fehler.'),
            answer(9800, 'Dialog abgebrochen'),
            answer(3905, 'Es wurde keine Challenge erzeugt.'),
          ],
        },
      );
    }
    return undefined;
  };
}

// The SEPA account lookup (HKSPA) and its parameters: answered with the
// user's accounts (of bank code `blz`), or refused as `refusal` says
// ({ code, text, global: [code, text] }).
export const hispas = () => ({
  header: { segId: 'HISPAS', segNr: 0, version: 3 },
  maxTrans: 1,
  minSigs: 1,
  secClass: 0,
  params: {
    individualAccountRetrievalAllowed: true,
    nationalAccountAllowed: false,
    structuredPurposeAllowed: false,
    maxEntriesAllowed: false,
    reservedPurposePositions: 0,
  },
});

export function sepaLookup(blz, refusal) {
  return ({ user, dialog, find, reply, answer }) => {
    if (!find('HKSPA')) return undefined;
    if (!dialog.approved) return reply([answer(9010, 'Dialog nicht initialisiert.')], []);
    if (refusal) return reply([answer(refusal.code, refusal.text)], [], { global: [answer(...refusal.global)] });
    return reply(
      [answer(20, 'Auftrag ausgeführt.')],
      [
        {
          header: { segId: 'HISPA', segNr: 0, version: 3 },
          sepaAccounts: user.accounts.map((a) => ({
            isSepaAccount: true,
            iban: a.iban,
            bic: 'BYLADEM1001',
            accountNumber: a.number,
            bank: { country: 280, bankId: blz },
          })),
        },
      ],
    );
  };
}
