#!/usr/bin/env bash
# Installs the web UI's packages with `npm ci` only when ui/node_modules is
# missing or older than the lockfile, so that build trees sharing ui/ do not
# wipe each other's packages. Callers hold ui/.build.lock.
set -euo pipefail
cd "$(dirname "$0")/../ui"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || [ package.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund
fi
