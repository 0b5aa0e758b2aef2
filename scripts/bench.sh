#!/usr/bin/env bash
# Runs every benchmark of bench/ and prints one table of figures and their
# ratios against the goals in bench/README.md. Builds what it needs (build dir
# QUILLARO_BUILD_DIR, default build-bench, RelWithDebInfo) and starts its own
# Xvfb when no display is set. Not part of the test command.
#   scripts/bench.sh [startup runs=10]
# Environment: BENCH_ROUNDTRIPS (10000) per round, BENCH_TRIP_ROUNDS (5), BENCH_BRIDGE="calls events" ("3000 100000"),
# BENCH_FLOOD="rate seconds" ("2000 20"), BENCH_SKIP (space-separated row names to skip:
# startup floor roundtrip bridge flood size link).
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
runs=${1:-10}
build=${QUILLARO_BUILD_DIR:-$repo/build-bench}
export QUILLARO_BUILD_DIR=$build
. scripts/node-env.sh
. scripts/with-display.sh

if [ ! -f "$build/build.ninja" ]; then
  cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUILLARO_WERROR=ON >/dev/null
fi
cmake --build "$build" -j2 --target quillaro-gui quillaro-gui-webdriver engine_link_bench >/dev/null

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
ensure_display
skip=" ${BENCH_SKIP:-} "
want() { [[ "$skip" != *" $1 "* ]]; }
step() { echo "bench: $1 ($(date -u +%H:%M:%S), load $(cut -d' ' -f1-3 /proc/loadavg))" >&2; }
uptime >"$out/load-start"

if want startup; then
  step "cold start and memory, $runs runs each"
  node bench/compare/startup_memory.mjs "$runs" >"$out/startup.json" 2>"$out/startup.log" || true
fi
# The floor and the program take turns, round after round, so that both meet
# the same load; the report compares the medians of the rounds' means.
if want floor || want roundtrip; then
  trips=${BENCH_ROUNDTRIPS:-10000}
  if want floor; then
    read -ra webkit_flags <<<"$(pkg-config --cflags --libs webkit2gtk-4.1)"
    cc -O2 -o "$out/reply_floor" bench/compare/reply_floor.c "${webkit_flags[@]}"
  fi
  for round in $(seq "${BENCH_TRIP_ROUNDS:-5}"); do
    step "page round trips, round $round"
    if want floor; then
      timeout 300 "$out/reply_floor" "$trips" >>"$out/floor.jsonl" || true
      timeout 300 "$out/reply_floor" "$trips" eval >>"$out/floor_eval.jsonl" || true
    fi
    if want roundtrip; then
      timeout 300 node bench/host/roundtrip.mjs "$trips" >>"$out/roundtrip.jsonl" || true
    fi
  done
fi
if want bridge; then
  step "bridge throughput"
  # shellcheck disable=SC2086
  timeout 600 node bench/compare/bridge.mjs ${BENCH_BRIDGE:-3000 100000} >"$out/bridge.json" || true
fi
if want flood; then
  step "log flood"
  # shellcheck disable=SC2086
  timeout 600 node bench/compare/log_flood.mjs ${BENCH_FLOOD:-2000 20} >"$out/flood.json" || true
fi
if want size; then
  step "size"
  bench/compare/size.sh "$build" >"$out/size.txt" || true
fi
if want link; then
  step "engine link"
  timeout 600 "$build/bench/engine_link/engine_link_bench" >"$out/link.txt" || true
fi
uptime >"$out/load-end"
node bench/report.mjs "$out"
