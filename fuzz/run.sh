#!/usr/bin/env bash
# Long fuzz runs (not part of the tests): each target for SECONDS (default 240)
# in one process, new inputs collected in WORK (default /tmp/quillaro-fuzz), the
# committed seeds read too. Crashes land in WORK/<target>/crash-*.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
build=${BUILD:-$repo/build-fuzz}
seconds=${SECONDS_EACH:-240}
work=${WORK:-/tmp/quillaro-fuzz}
targets=${*:-line_classifier ui_origin bridge_message}
for t in $targets; do
  mkdir -p "$work/$t"
  dict=()
  [ -f "$repo/fuzz/$t.dict" ] && dict=(-dict="$repo/fuzz/$t.dict")
  echo "== $t ($seconds s)"
  (cd "$work/$t" && "$build/fuzz_$t" "${dict[@]}" -max_total_time="$seconds" \
     -max_len=65536 -rss_limit_mb=2048 -print_final_stats=1 "$work/$t" "$repo/fuzz/corpus/$t" \
     > "$work/$t.log" 2>&1) || echo "   $t stopped with a finding: see $work/$t.log"
  grep -E "^stat::(number_of_executed_units|average_exec_per_sec|peak_rss_mb)" "$work/$t.log" || true
  echo "   corpus: $(find "$work/$t" -type f | wc -l) inputs"
done
