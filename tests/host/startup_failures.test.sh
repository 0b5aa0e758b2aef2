#!/usr/bin/env bash
# Start-up failures end with one line on standard error and status 101: worker
# threads that cannot start (an unprivileged user at its process limit), and a
# random source that fails. Without a display the same holds (window.test.sh).
#   startup_failures.test.sh <quillaro-gui> <fail_getrandom preload library> random|process-limit
set -u
exe=$(realpath "$1")
preload=$(realpath "$2")
case=$3
fail() { echo "FAIL: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

expect_101() {  # expect_101 <case> <word the message names> <command…>
  local name=$1 word=$2
  shift 2
  timeout 60 "$@" >"$work/out" 2>"$work/err"
  local status=$?
  [ "$status" -eq 101 ] || fail "$name: exit $status, expected 101: $(cat "$work/err")"
  [ "$(grep -c . "$work/err")" -eq 1 ] || fail "$name: expected one line on standard error, got: $(cat "$work/err")"
  grep -q "$word" "$work/err" || fail "$name: the message does not name the $word: $(cat "$work/err")"
  [ -s "$work/out" ] && fail "$name: unexpected standard output"
  echo "ok: $name: $(cat "$work/err")"
}

# The random source fails (the preload library replaces getrandom).
if [ "$case" = random ]; then
  expect_101 "random source" "random source" \
  env LD_PRELOAD="$preload" ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" "$exe"
  exit 0
fi

# An unprivileged user at its process limit: no thread can start. Needs root
#    to become that user; a copy of the program in a folder it may read.
if [ "$(id -u)" -ne 0 ] || ! command -v setpriv >/dev/null || ! command -v prlimit >/dev/null; then
  echo "SKIP: the process-limit case needs root, setpriv and prlimit"
  exit 77
fi
chmod 755 "$work"
cp "$exe" "$work/quillaro-gui"
chmod 755 "$work/quillaro-gui"
user=$(id -u nobody) group=$(id -g nobody)
expect_101 "process limit" "thread" \
  setpriv --reuid="$user" --regid="$group" --clear-groups prlimit --nproc=1 -- "$work/quillaro-gui"
