#!/usr/bin/env bash
# Lints the project's code beyond its formatting: ESLint and TypeScript's
# checkJs for the JavaScript outside the web UI (the UI has svelte-check),
# ShellCheck for the shell scripts, clang-tidy for the C++ of host/,
# engine_link/ and common/. Every finding fails. Usage:
#   scripts/lint.sh [js|shell|cxx BUILD_DIR]...   (default: js shell)
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"
tools=tools/lint/node_modules/.bin
if [ ! -x "$tools/eslint" ]; then
  echo "lint: the lint tools are missing; run scripts/lint-install.sh" >&2
  exit 1
fi

lint_js() {
  "$tools/eslint" -c tools/lint/eslint.config.mjs --max-warnings 0 .
  "$tools/tsc" -p src/tsconfig.json
  echo "lint: JavaScript clean (ESLint, engine type check)"
}

lint_shell() {
  mapfile -t scripts < <(git ls-files '*.sh')
  shellcheck "${scripts[@]}"
  echo "lint: ${#scripts[@]} shell scripts clean"
}

lint_cxx() {
  local build=$1
  # Debian's clang-tidy 14 cannot read the engine link's C++20 coroutines; 19
  # reads them with g++ 12's library headers (scripts/install-deps.sh --test).
  local tidy=${CLANG_TIDY:-clang-tidy-19}
  if ! command -v "$tidy" >/dev/null 2>&1; then
    echo "lint: $tidy is missing; run scripts/install-deps.sh --test" >&2
    exit 1
  fi
  if [ ! -f "$build/compile_commands.json" ]; then
    echo "lint: $build/compile_commands.json is missing; configure the build first" >&2
    exit 1
  fi
  mapfile -t sources < <(git ls-files 'host/*.cpp' 'engine_link/*.cpp' 'common/*.cpp' | grep -v '^host/tools/')
  # One clang-tidy per core; each file is checked against the build's flags.
  # asio recognises clang's coroutines only through the pre-standard
  # <experimental/coroutine>, which libstdc++ lacks, so it is told that
  # co_await is there (as it finds for g++ with the same flags).
  printf '%s\n' "${sources[@]}" |
    xargs -P "$(nproc)" -n 2 "$tidy" -p "$build" --quiet --extra-arg=-DASIO_HAS_CO_AWAIT=1
  echo "lint: ${#sources[@]} C++ files clean ($tidy)"
}

[ $# -gt 0 ] || set -- js shell
while [ $# -gt 0 ]; do
  case $1 in
    js) lint_js ;;
    shell) lint_shell ;;
    cxx) lint_cxx "$2"; shift ;;
    *) echo "usage: scripts/lint.sh [js|shell|cxx BUILD_DIR]..." >&2; exit 2 ;;
  esac
  shift
done
