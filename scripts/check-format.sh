#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format, the web UI follows
# Prettier's settings in ui/.prettierrc.json and the other JavaScript (engine,
# tests, bridge script, benchmarks, docs) those in .prettierrc.json. Changes
# nothing; `--fix` applies the formatters instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
mapfile -t js < <(git ls-files '*.js' '*.mjs' '*.cjs' | grep -v '^ui/')
js_prettier=(tools/lint/node_modules/.bin/prettier --log-level warn)
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cxx[@]}"
  (cd ui && npx prettier --write --log-level warn .)
  "${js_prettier[@]}" --write "${js[@]}"
  exit 0
fi

status=0
clang-format --dry-run -Werror "${cxx[@]}" || status=1
(cd ui && npx prettier --check --log-level warn .) || status=1
"${js_prettier[@]}" --check "${js[@]}" || status=1
[ "$status" -eq 0 ] && echo "formatting: ${#cxx[@]} C++ files, the web UI and ${#js[@]} other JavaScript files as formatted"
exit "$status"
