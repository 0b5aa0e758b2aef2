// The user's choice of TAN method and device ("Freigabeverfahren"), kept as
// the account's option "tanMethod": the method's number, and where the
// method names its device, a colon and the device's name ("923:iPhone").
// Empty: the provider chooses (the decoupled method where there is one).
// Loads no protocol code: the account editor asks for the choices.
import { plain } from './text.mjs';

// TAN media requirement of a method that must name its device.
export const MEDIUM_REQUIRED = 2;

// `value` as { method, medium? }, or undefined for none or a malformed one.
export function parseChoice(value) {
  if (typeof value !== 'string') return undefined;
  const m = /^(\d{1,3})(?::(.{1,32}))?$/s.exec(value.trim());
  if (m === null) return undefined;
  return { method: Number(m[1]), ...(m[2] !== undefined ? { medium: m[2] } : {}) };
}

export const choiceValue = (method, medium) => (medium === undefined ? String(method) : `${method}:${medium}`);

// The methods the bank allows the login, from the kept banking information.
export function allowedMethods(bankingInformation) {
  const bpd = bankingInformation?.bpd;
  const ids = new Set(bpd?.availableTanMethodIds ?? []);
  return (bpd?.supportedTanMethods ?? []).filter((m) => ids.has(m.id));
}

// What the editor offers, from the kept state of the bank provider (the
// account's `fints` ledger key): one entry per method the bank allows the
// login, one per active device for a method that must name its device
// (where a first login has listed them). Empty before a first login.
export function tanChoices(fints) {
  const out = [];
  for (const method of allowedMethods(fints?.bankingInformation)) {
    const name = plain(method.name, 60) || `Verfahren ${method.id}`;
    const media = method.tanMediaRequirement === MEDIUM_REQUIRED ? (method.activeTanMedia ?? []) : [];
    if (media.length === 0) out.push({ value: choiceValue(method.id), label: name });
    for (const medium of media) {
      out.push({ value: choiceValue(method.id, medium), label: `${name} – ${plain(medium, 32)}` });
    }
  }
  return out;
}

// The option's value as the editor may save it: empty, or a well-formed
// choice. A ProviderError-free check: returns the cleaned value or undefined.
export function checkChoice(value) {
  if (value === '' || value === null || value === undefined) return '';
  const choice = parseChoice(value);
  return choice === undefined ? undefined : choiceValue(choice.method, choice.medium);
}
