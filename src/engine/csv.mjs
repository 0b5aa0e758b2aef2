// CSV as German spreadsheets read it: fields separated by ";", lines by CRLF.

// One field: quoted when it holds a separator, quote or line break; a text
// that a spreadsheet would take for a formula gets a leading apostrophe.
export function csvField(value, { text = false } = {}) {
  let s = String(value ?? '').replace(/\r\n?/g, '\n');
  if (text && /^[=+\-@\t]/.test(s)) s = `'${s}`;
  return /[;"\n]/.test(s) ? `"${s.replace(/"/g, '""')}"` : s;
}

// One line of fields, ended by CRLF.
export const csvLine = (fields) => `${fields.join(';')}\r\n`;
