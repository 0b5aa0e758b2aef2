// How the engine is started on a terminal. An installed engine lies beside a
// file `installed.json` ({"command": "quillaro"}) that the installation
// writes; it names the command that runs this engine there. In a checkout
// there is no such file and the engine runs as `node src/cli.mjs`.
import { readFileSync } from 'node:fs';

const CHECKOUT_COMMAND = 'node src/cli.mjs';
const MARKER = new URL('../installed.json', import.meta.url);

// Only a plain command name is taken from the file: it is shown to the user
// as a command to type.
export function cliCommand(marker = MARKER) {
  try {
    const { command } = JSON.parse(readFileSync(marker, 'utf8'));
    if (typeof command === 'string' && /^[A-Za-z0-9][A-Za-z0-9._-]*$/.test(command)) return command;
  } catch {
    // No file (a checkout) or an unreadable one.
  }
  return CHECKOUT_COMMAND;
}

// The terminal command that creates a configuration.
export function initCommand(marker = MARKER) {
  return `${cliCommand(marker)} init`;
}
