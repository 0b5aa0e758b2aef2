#!/usr/bin/env bash
# Redraws the packaging icons from the same drawing as the window icon.
#   host/icons/generate.sh <build-dir>   (needs the quillaro_make_icon tool built, and ImageMagick)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
tool="${1:?build directory}/host/quillaro_make_icon"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
for size in 16 24 32 48 64 128 256 512; do
  "$tool" pam "$size" "$tmp/$size.pam"
  convert "$tmp/$size.pam" -strip "PNG32:$here/quillaro-$size.png"
done
