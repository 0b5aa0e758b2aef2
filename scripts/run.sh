#!/usr/bin/env bash
# Installs what the program needs, builds it and starts it with the stand-in
# engine. On the first run (no configuration yet, and a terminal attached) it
# asks for a new master password and creates a configuration with demo accounts.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
. scripts/node-env.sh

cmake -S . -B build -G Ninja -DQUILLARO_WERROR=ON
cmake --build build --target quillaro-gui

if [ -t 0 ] && ! node src/cli.mjs exists >/dev/null 2>&1; then
  echo "Noch keine Konfiguration: lege eine mit Demo-Konten an."
  node src/cli.mjs init --demo
fi

# The program looks for the engine at ../../src/cli.mjs from its working directory.
mkdir -p build/run
cd build/run
exec ../quillaro-gui
