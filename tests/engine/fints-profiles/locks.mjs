// A bank that locks the access, as the local bank plays it: a hard lock
// answers the login with 9930 beside 9800 (the lock after wrong PINs;
// ING words it "Zugang ist gesperrt", github.com/bnw/firefly-iii-fints-importer
// issue 42, 2021-06-17); a lock for the time being comes as the mere
// warning 3938 beside a login that succeeds but lists no accounts, as a
// Kreissparkasse sends it (github.com/nemiah/phpFinTS pull 280, 2020-05-30).
// `user.lock`: 9930 or 3938.
export const LOCKS_BLZ = '60050101';

const lockedLogin = ({ user, dialog, find, allowed, reply, answer }) => {
  if (!user.lock || !find('HKIDN')) return undefined;
  if (user.lock === 9930) {
    dialog.abortedByBank = true;
    return reply([answer(9930, 'Zugang gesperrt.')], [], { global: [answer(9800, 'Dialog abgebrochen.')] });
  }
  dialog.approved = true;
  return reply(
    [
      answer(20, 'Auftrag ausgeführt.'),
      answer(3938, 'Der Zugang ist vorläufig gesperrt - Bitte entsperren Sie ihn im Online-Banking.'),
      answer(3920, 'Zugelassene Zwei-Schritt-Verfahren für den Benutzer.', allowed),
    ],
    [],
  );
};

export function locks(users) {
  return { profile: 'statements', blz: LOCKS_BLZ, users, hooks: { handle: lockedLogin } };
}
