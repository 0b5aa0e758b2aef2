#!/usr/bin/env bash
# The long random walk: the monkey of monkey.test.mjs for a long time (default
# 30 minutes) against the host built with AddressSanitizer and UBSan.
#
#   tests/e2e/soak.sh [seconds] [seed]
#
# Prints the figures (actions, runs, the bank's questions and how each ended,
# kills, confirmed changes, accounts lost, the host's memory, seed) and
# fails when the walk found a fault or a sanitizer wrote a report. Reports go
# to build-asan/soak/; the figures also to build-asan/soak/figures.json.
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
cd "$repo"
seconds=${1:-1800}
seed=${2:-$(( (RANDOM << 15 | RANDOM) + 1 ))}

scripts/install-deps.sh
. scripts/node-env.sh
. scripts/with-display.sh

cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DQUILLARO_WERROR=ON \
  -DQUILLARO_SANITIZE=address,undefined -DQUILLARO_BUILD_BENCH=OFF
cmake --build build-asan --target quillaro-gui-webdriver

out="$repo/build-asan/soak"
rm -rf "$out"
mkdir -p "$out"
ensure_display

status=0
# Leak checking is off: the host is ended by the driver, and the libraries it
# loads (GTK, WebKit) keep memory for the life of the process by design.
ASAN_OPTIONS="log_path=$out/asan:detect_leaks=0:abort_on_error=1" \
UBSAN_OPTIONS="log_path=$out/ubsan:halt_on_error=1:print_stacktrace=1" \
QUILLARO_BUILD_DIR="$repo/build-asan" \
QUILLARO_MONKEY_SECONDS="$seconds" \
QUILLARO_MONKEY_SEED="$seed" \
QUILLARO_MONKEY_BUSY_MS=30000 \
QUILLARO_MONKEY_REPORT="$out/figures.json" \
  node --test --test-concurrency=1 tests/e2e/monkey.test.mjs || status=$?

echo "figures: $(cat "$out/figures.json" 2>/dev/null || echo none)"
if compgen -G "$out/*san.*" > /dev/null; then
  echo "sanitizer reports:"
  cat "$out"/*san.* | head -200
  status=1
else
  echo "sanitizer reports: none"
fi
exit $status
