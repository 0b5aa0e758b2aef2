// The parts of the names the bank provider files under: the account's last
// four characters and days written as file names and month files want them.
export const pad = (n, w = 2) => String(n).padStart(w, '0');
export const localDay = (d) => `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
export const utcDay = (d) => `${d.getUTCFullYear()}-${pad(d.getUTCMonth() + 1)}-${pad(d.getUTCDate())}`;
export const germanDay = (d) => `${pad(d.getDate())}.${pad(d.getMonth() + 1)}.${d.getFullYear()}`;

// The last four characters of the account's IBAN (or number), which tell the
// accounts of one login apart in the folder.
export function lastFour(account) {
  const digits = String(account.iban ?? account.accountNumber ?? '').replace(/[^0-9A-Za-z]/g, '');
  return digits.slice(-4).padStart(4, '0');
}
