#!/usr/bin/env bash
# Installs the engine's npm packages (src/package-lock.json, exact versions)
# with `npm ci` only when src/node_modules is missing or older than the
# lockfile. Run by install-deps.sh and by the build; callers that may run at
# the same time hold src/.build.lock.
set -euo pipefail
cd "$(dirname "$0")/../src"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || [ package.json -nt "$stamp" ]; then
  npm ci --omit=dev --no-audit --no-fund
fi
