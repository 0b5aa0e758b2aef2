#!/usr/bin/env bash
# The product executable as a user meets it: without a display it fails with
# 101 and one message; with one it shows "Quillaro · Tuka" at 960×720 with a
# 720×540 minimum and a 32×32 icon, and closing the window ends it with 0
# while the engine it started keeps running.
#   window.test.sh <quillaro-gui> <x_window helper>   (needs DISPLAY)
set -u
exe=$(realpath "$1")
x_window=$(realpath "$2")
title='Quillaro · Tuka'
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
cleanup() {
  [ -n "${gui:-}" ] && kill "$gui" 2>/dev/null
  [ -s "$work/engine.pid" ] && kill "$(cat "$work/engine.pid")" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# 1. No display.
env -u DISPLAY -u WAYLAND_DISPLAY "$exe" >"$work/out" 2>"$work/err"
status=$?
[ "$status" -eq 101 ] || fail "without a display: exit $status, expected 101"
[ "$(grep -c . "$work/err")" -eq 1 ] || fail "without a display: expected one message, got: $(cat "$work/err")"
[ -s "$work/out" ] && fail "without a display: unexpected standard output"

[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set"

# 2. A scripted engine that records its pid and ignores the end of its input.
mkdir -p "$work/src" "$work/a/b"
cat >"$work/src/cli.mjs" <<'JS'
import { writeFileSync } from 'node:fs';
writeFileSync(new URL('../engine.pid', import.meta.url), String(process.pid));
process.stdout.write('{"event":"ready"}\n');
process.stdin.on('data', () => {});
process.stdin.on('end', () => {});
setTimeout(() => {}, 60000);
JS
(cd "$work/a/b" && exec env -u WEBKIT_DISABLE_DMABUF_RENDERER "$exe") >"$work/gui.out" 2>"$work/gui.err" &
gui=$!

for _ in $(seq 1 300); do
  id=$("$x_window" id "$gui" "$title") && [ -s "$work/engine.pid" ] && break
  sleep 0.1
done
[ -n "${id:-}" ] || fail "no window titled $title: $(cat "$work/gui.err")"
xwininfo -id "$id" >"$work/info"
grep -q 'Width: 960' "$work/info" || fail "width: $(grep -E 'Width|Height' "$work/info")"
grep -q 'Height: 720' "$work/info" || fail "height: $(grep -E 'Width|Height' "$work/info")"
xprop -id "$id" WM_NORMAL_HINTS | grep -q 'minimum size: 720 by 540' || fail "minimum size: $(xprop -id "$id" WM_NORMAL_HINTS)"
xprop -id "$id" WM_CLASS | grep -q '"quillaro-gui"' || fail "window class: $(xprop -id "$id" WM_CLASS)"
xprop -id "$id" _NET_WM_ICON | head -n 1 | grep -q 'Icon (32 x 32)' || fail "icon: no 32x32 _NET_WM_ICON"
[ -s "$work/engine.pid" ] || fail "the page did not start the engine"
engine=$(cat "$work/engine.pid")
# The host switches WebKit's DMA-BUF renderer off for itself only: the engine
# inherits the user's environment, in which the variable was not set.
tr '\0' '\n' <"/proc/$engine/environ" | grep -q '^WEBKIT_DISABLE_DMABUF_RENDERER=' \
  && fail "the engine inherited the host's own WEBKIT_DISABLE_DMABUF_RENDERER"

# 3. Close as a window manager would.
"$x_window" close "$gui" "$title" || fail "could not ask the window to close"
for _ in $(seq 1 150); do kill -0 "$gui" 2>/dev/null || break; sleep 0.1; done
kill -0 "$gui" 2>/dev/null && fail "still running after the window was closed"
wait "$gui"
status=$?
gui=
[ "$status" -eq 0 ] || fail "exit $status after closing, expected 0: $(cat "$work/gui.err")"
kill -0 "$engine" 2>/dev/null || fail "the engine was stopped with the window"
echo "ok"
