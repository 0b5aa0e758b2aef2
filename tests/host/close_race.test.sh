#!/usr/bin/env bash
# Closing the window while the engine floods the page with events: answers and
# deliveries queued in the same main-loop turn as the close must not reach the
# freed web view. Run under AddressSanitizer this catches a use after free.
#   close_race.test.sh <quillaro-gui> <x_window helper> [rounds]   (needs DISPLAY)
set -u
exe=$(realpath "$1")
x_window=$(realpath "$2")
rounds=${3:-50}
title='Quillaro · Tuka'
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set"

# The freed web view is only touched inside WebKit, which AddressSanitizer
# does not instrument: GObjects come from plain malloc and freed memory is
# filled, so a script run on a freed view crashes with a report.
export G_SLICE=always-malloc
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}max_free_fill_size=4096"

work=$(mktemp -d)
cleanup() {
  [ -n "${gui:-}" ] && kill "$gui" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# Two log events every millisecond from the start; answers every request (so
# the unlock page settles) and notes the first one: the page is listening then.
mkdir -p "$work/src" "$work/a/b"
cat >"$work/src/cli.mjs" <<'JS'
import { writeFileSync } from 'node:fs';
import { createInterface } from 'node:readline';
const send = (value) => process.stdout.write(JSON.stringify(value) + '\n');
process.stdout.on('error', () => process.exit(0));
send({ event: 'ready' });
let n = 0;
setInterval(() => {
  for (let i = 0; i < 2; i++) send({ event: 'log', payload: { level: 'INFO', message: `tick ${n++}` } });
}, 1);
createInterface({ input: process.stdin })
  .on('line', (line) => {
    writeFileSync(new URL('../requested', import.meta.url), '1');
    send({ id: JSON.parse(line).id, result: true });
  })
  .on('close', () => process.exit(0));
JS

for round in $(seq 1 "$rounds"); do
  rm -f "$work/requested"
  (cd "$work/a/b" && exec "$exe") >"$work/gui.out" 2>"$work/gui.err" &
  gui=$!
  for _ in $(seq 1 300); do
    [ -f "$work/requested" ] && "$x_window" id "$gui" "$title" >/dev/null 2>&1 && break
    kill -0 "$gui" 2>/dev/null || break
    sleep 0.1
  done
  [ -f "$work/requested" ] || fail "round $round: the page did not reach the engine: $(cat "$work/gui.err")"
  # Close at a different moment of the flood each round.
  sleep "0.$((RANDOM % 300))"
  "$x_window" close "$gui" "$title" || fail "round $round: could not ask the window to close"
  for _ in $(seq 1 300); do kill -0 "$gui" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$gui" 2>/dev/null && fail "round $round: still running after the window was closed"
  wait "$gui"
  status=$?
  gui=
  [ "$status" -eq 0 ] || fail "round $round: exit $status after closing: $(cat "$work/gui.err")"
  grep -q 'Sanitizer' "$work/gui.err" && fail "round $round: sanitizer report: $(cat "$work/gui.err")"
done
echo "ok: $rounds rounds"
