// The bank's texts as the engine passes them on (log lines, the approval
// question, month files): control characters removed, length bounded.
export function plain(text, max = 2048) {
  return (
    String(text ?? '')
      // eslint-disable-next-line no-control-regex -- the control characters are what is removed
      .replace(/[\u0000-\u0008\u000b\u000c\u000e-\u001f\u007f]/g, '')
      .trim()
      .slice(0, max)
  );
}
