#!/usr/bin/env bash
# Installs what the build and the tests need, builds everything and runs every
# test of the project (C++, web UI, stand-in engine, end to end) under Xvfb.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
cd "$repo"

scripts/install-deps.sh
. scripts/node-env.sh
. scripts/with-display.sh

cmake -S . -B build -G Ninja
cmake --build build

ensure_display
ctest --test-dir build --output-on-failure --timeout 600
