#!/usr/bin/env bash
# One instance per desktop session: on a private session bus a second launch
# of the program raises and focuses the first window and exits with 0 without
# starting an engine. Where no session bus can be reached, each launch runs on
# its own as before.
#   single_instance.test.sh <quillaro-gui> <x_window helper>   (needs DISPLAY)
set -u
exe=$(realpath "$1")
x_window=$(realpath "$2")
title='Quillaro · Tuka'
fail() { echo "FAIL: $*" >&2; exit 1; }
[ -n "${DISPLAY:-}" ] || fail "DISPLAY is not set"

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  [ -n "${bus_pid:-}" ] && kill "$bus_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

# An engine that records each start and keeps running until its input ends.
mkdir -p "$work/src" "$work/a/b"
cat >"$work/src/cli.mjs" <<'JS'
import { appendFileSync } from 'node:fs';
appendFileSync(new URL('../starts.log', import.meta.url), process.pid + '\n');
process.stdout.write('{"event":"ready"}\n');
process.stdin.on('data', () => {});
process.stdin.on('end', () => process.exit(0));
JS
starts() { [ -f "$work/starts.log" ] && grep -c . "$work/starts.log" || echo 0; }

launch() {  # launch <name>: starts the program in the background, sets $launched
  (cd "$work/a/b" && exec "$exe") >"$work/$1.out" 2>"$work/$1.err" &
  launched=$!
  pids+=("$launched")
}
wait_window() {  # wait_window <pid>: prints the window id once it exists
  for _ in $(seq 1 300); do
    "$x_window" id "$1" "$title" 2>/dev/null && return 0
    kill -0 "$1" 2>/dev/null || return 1
    sleep 0.1
  done
  return 1
}
close_and_wait() {  # close_and_wait <pid>
  "$x_window" close "$1" "$title"
  for _ in $(seq 1 150); do kill -0 "$1" 2>/dev/null || break; sleep 0.1; done
  wait "$1"
}

# 1. A private session bus: the second launch hands over to the first.
read -r bus_address bus_pid < <(dbus-daemon --session --fork --print-address=1 --print-pid=1 | paste -s -d ' ')
[ -n "${bus_pid:-}" ] || fail "could not start a session bus"
export DBUS_SESSION_BUS_ADDRESS=$bus_address

launch first
first=$launched
wait_window "$first" >/dev/null || { wait "$first"; fail "the first launch shows no window (exit $?): $(cat "$work/first.err")"; }
for _ in $(seq 1 300); do [ "$(starts)" -ge 1 ] && break; sleep 0.1; done
[ "$(starts)" -eq 1 ] || fail "the first launch started $(starts) engines"

"$x_window" blur "$first" "$title"
"$x_window" focused "$first" "$title" && fail "the focus did not leave the first window"

launch second
second=$launched
for _ in $(seq 1 150); do kill -0 "$second" 2>/dev/null || break; sleep 0.1; done
kill -0 "$second" 2>/dev/null && fail "the second launch is still running"
wait "$second"
status=$?
[ "$status" -eq 0 ] || fail "the second launch ended with $status, expected 0: $(cat "$work/second.err")"
raised=
for _ in $(seq 1 50); do
  "$x_window" focused "$first" "$title" && raised=1 && break
  sleep 0.1
done
[ -n "$raised" ] || fail "the first window was not raised and focused"
sleep 1
[ "$(starts)" -eq 1 ] || fail "the second launch started an engine"
kill -0 "$first" 2>/dev/null || fail "the first instance ended"
close_and_wait "$first"
status=$?
[ "$status" -eq 0 ] || fail "the first instance ended with $status after closing, expected 0"

# 2. No session bus to be reached: every launch runs on its own.
export DBUS_SESSION_BUS_ADDRESS="unix:path=$work/no-such-bus"
launch alone1
alone1=$launched
launch alone2
alone2=$launched
wait_window "$alone1" >/dev/null || fail "without a session bus: no window: $(cat "$work/alone1.err")"
wait_window "$alone2" >/dev/null || fail "without a session bus: no second window: $(cat "$work/alone2.err")"
windows=0
for _ in $(seq 1 100); do
  windows=$(xdotool search --name "^$title\$" 2>/dev/null | grep -c .)
  [ "$windows" -ge 2 ] && break
  sleep 0.1
done
[ "$windows" -eq 2 ] || fail "without a session bus: $windows windows, expected 2"
# Closes whichever is still open (a window without _NET_WM_PID matches by title).
for _ in $(seq 1 60); do
  open=0
  for p in "$alone1" "$alone2"; do
    kill -0 "$p" 2>/dev/null && open=1 && "$x_window" close "$p" "$title"
  done
  [ "$open" -eq 0 ] && break
  sleep 0.5
done
for name in alone1 alone2; do
  wait "${!name}"
  status=$?
  [ "$status" -eq 0 ] || fail "without a session bus: exit $status after closing: $(cat "$work/$name.err")"
done
echo "ok"
