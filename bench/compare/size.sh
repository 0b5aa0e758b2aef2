#!/usr/bin/env bash
# Size of the product: the stripped executable (UI store included) and the UI's
# files as served and as Brotli-compressed (quality 11, as the store holds them).
#   bench/compare/size.sh [build dir, default build]
set -euo pipefail
repo=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$repo/build}
tmp=$(mktemp)
trap 'rm -f "$tmp"' EXIT
strip -o "$tmp" "$build/quillaro-gui"
echo "quillaro-gui: $(stat -c %s "$build/quillaro-gui") bytes, stripped $(stat -c %s "$tmp") bytes"
# The script is JavaScript for node, in single quotes on purpose.
# shellcheck disable=SC2016
node -e '
const fs = require("fs"), path = require("path"), zlib = require("zlib");
let files = 0, served = 0, brotli = 0;
const walk = (d) => { for (const e of fs.readdirSync(d, { withFileTypes: true })) {
  const p = path.join(d, e.name);
  if (e.isDirectory()) { walk(p); continue; }
  const b = fs.readFileSync(p); files++; served += b.length;
  brotli += zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
} };
walk(process.argv[1]);
console.log(`UI: ${files} files, ${served} bytes served, ${brotli} bytes Brotli-compressed`);' "$repo/ui/build"
