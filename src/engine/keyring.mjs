// The master password in the desktop's keyring, by the user's explicit
// choice: through the Secret Service (the freedesktop interface that GNOME
// Keyring and KWallet serve) with secret-tool(1) from libsecret. The
// password travels on secret-tool's standard streams only, never on a
// command line or in the environment, and is never logged.
import { runProgram } from './program.mjs';
import { hasSessionBus, nameAvailable } from './dbus.mjs';

const SERVICE = 'org.freedesktop.secrets';
const LABEL = 'Quillaro: Master-Passwort';
// How long one keyring call may take (a keyring that asks to be unlocked
// may show its own prompt).
const CALL_MS = 60_000;

export const KEYRING_MESSAGES = {
  NOBUS: 'Kein Schlüsselbund erreichbar: es läuft keine Desktop-Sitzung (kein D-Bus-Sitzungsbus).',
  NOSERVICE:
    'Kein Schlüsselbund erreichbar: kein Dienst für den Secret Service (etwa GNOME Schlüsselbund) auf dem Sitzungsbus.',
  NOTOOL: 'Kein Schlüsselbund erreichbar: secret-tool (Paket libsecret-tools) ist nicht installiert.',
  FAILED: 'Der Schlüsselbund hat die Anfrage abgelehnt',
};

// The entry's attributes: one per configuration file.
const attributes = (configFile) => ['application', 'app.quillaro.Gui', 'configuration', configFile];

async function secretTool(args, { env, input = '' }) {
  const r = await runProgram('secret-tool', args, { env, timeoutMs: CALL_MS, input });
  return { ...r, stderr: r.stderr.trim() };
}

const failure = (r) =>
  r.code === 'ENOENT' ? KEYRING_MESSAGES.NOTOOL : `${KEYRING_MESSAGES.FAILED}${r.stderr ? `: ${r.stderr}` : '.'}`;

// Whether a keyring answers: { available: true } or { available: false, reason }.
export async function keyringStatus({ env = process.env } = {}) {
  if (!hasSessionBus(env)) return { available: false, reason: KEYRING_MESSAGES.NOBUS };
  const probe = await secretTool(['--version'], { env });
  if (probe.code === 'ENOENT') return { available: false, reason: KEYRING_MESSAGES.NOTOOL };
  if (!(await nameAvailable(SERVICE, { env }))) return { available: false, reason: KEYRING_MESSAGES.NOSERVICE };
  return { available: true };
}

// Stores `password` for the configuration `configFile`; throws with a German text.
export async function storePassword(configFile, password, { env = process.env } = {}) {
  const r = await secretTool(['store', `--label=${LABEL}`, ...attributes(configFile)], { env, input: password });
  if (r.status !== 0) throw new Error(failure(r));
}

// The stored password, or null when there is none (or no keyring answers).
export async function lookupPassword(configFile, { env = process.env } = {}) {
  if (!hasSessionBus(env)) return null;
  const r = await secretTool(['lookup', ...attributes(configFile)], { env });
  if (r.status !== 0 || r.stdout.length === 0) return null;
  const text = r.stdout.toString('utf8');
  r.stdout.fill(0);
  return text;
}

// Removes the entry; nothing to do when there is none.
export async function clearPassword(configFile, { env = process.env } = {}) {
  if (!hasSessionBus(env)) return;
  const r = await secretTool(['clear', ...attributes(configFile)], { env });
  if (r.status !== 0 && r.status !== 1) throw new Error(failure(r));
}
