#!/usr/bin/env bash
# Installs the lint tools of tools/lint (exact versions from its lockfile)
# when they are missing or older than the lockfile. The test command runs it.
set -euo pipefail
cd "$(dirname "$0")/../tools/lint"
stamp=node_modules/.package-lock.json
if [ ! -f "$stamp" ] || [ package-lock.json -nt "$stamp" ] || [ package.json -nt "$stamp" ]; then
  npm ci --no-audit --no-fund
fi
