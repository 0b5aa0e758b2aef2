// What Orca says, read from its debug log line by line. Orca logs each
// utterance as
//   HH:MM:SS.ffffff - SPEECH OUTPUT: '<text>'[ voice=<name>]<voice settings>
// where the voice settings are a Python dict or list ("{…}", "[{…}]") or
// None, sometimes after a blank. A text with line breaks goes on over the
// next lines, each indented by the 18 blanks that stand in for the
// timestamp. A few fixed messages ('slower', 'faster') come without
// timestamp or settings.
const START = "SPEECH OUTPUT: '";
const TIMESTAMP = /^\d\d:\d\d:\d\d\.\d+ - $/;
const INDENT = ' '.repeat(18);
// The end of an utterance with its settings: the quote that closes the text.
const WITH_SETTINGS = /^([\s\S]*)'(?: voice=\S+)? ?(?:\{.*\}|\[.*\]|None)$/;
const BARE = /^(.*)'$/;

/**
 * A reader of Orca's log: `line(text)` takes each line as it comes (without
 * its line ending) and calls `onUtterance(text)` for each utterance once it
 * is complete.
 */
export function orcaSpeech(onUtterance) {
  // The utterance being read: its text so far, and whether it must end in settings.
  let open = null;

  const close = () => {
    const { text, settings } = open;
    open = null;
    const m = (settings ? WITH_SETTINGS : BARE).exec(text);
    // A form this reader does not know: the text up to its last quote.
    onUtterance(m ? m[1] : text.slice(0, Math.max(0, text.lastIndexOf("'"))));
  };
  const complete = () => (open.settings ? WITH_SETTINGS : BARE).test(open.text);

  return {
    line(raw) {
      const line = raw.replace(/\r$/, '');
      if (open !== null && open.settings && line.startsWith(INDENT)) {
        open.text += '\n' + line.slice(INDENT.length);
        if (complete()) close();
        return;
      }
      if (open !== null) close();
      const at = line.indexOf(START);
      if (at < 0) return;
      open = { text: line.slice(at + START.length), settings: TIMESTAMP.test(line.slice(0, at)) };
      // Only a timestamped utterance can go on over further lines.
      if (complete() || !open.settings) close();
    },
  };
}
