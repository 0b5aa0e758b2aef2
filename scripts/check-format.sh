#!/usr/bin/env bash
# Checks that the C++ sources follow .clang-format and the web UI follows
# Prettier's settings in ui/.prettierrc.json. Changes nothing; `--fix` applies
# both formatters instead.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

mapfile -t cxx < <(git ls-files '*.cpp' '*.hpp' '*.c' '*.h')
if [ "${1:-}" = "--fix" ]; then
  clang-format -i "${cxx[@]}"
  (cd ui && npx prettier --write --log-level warn .)
  exit 0
fi

status=0
clang-format --dry-run -Werror "${cxx[@]}" || status=1
(cd ui && npx prettier --check --log-level warn .) || status=1
[ "$status" -eq 0 ] && echo "formatting: ${#cxx[@]} C++ files and the web UI as formatted"
exit "$status"
