#!/usr/bin/env bash
# Size of the product: the stripped executable (UI store included) and the UI's
# files as served and as Brotli-compressed (quality 11, as the store holds them),
# all of them and those the unlock screen loads. BENCH_UI_DIR: another UI build.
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
console.log(`UI: ${files} files, ${served} bytes served, ${brotli} bytes Brotli-compressed`);
// What the unlock screen loads: the boot document, everything it links
// (style sheets, preloaded modules, icons) and imports, the route modules of
// the root layout, the error page and the page at "/" (nodes 0, 1 and the one
// the route table names for "/"), and every module these import statically,
// followed to the end. Dynamic imports (later screens) are left out.
const root = process.argv[1];
const html = fs.readFileSync(path.join(root, "index.html"), "utf8");
const first = new Set(["/index.html"]);
const pending = [];
const add = (url) => { if (!first.has(url)) { first.add(url); if (url.endsWith(".js")) pending.push(url); } };
for (const m of html.matchAll(/(?:href="|import\(")([^"]+)"/g)) add(m[1]);
const nodes = path.join(root, "_app/immutable/nodes");
const js = (dir) => fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => f.endsWith(".js")).map((f) => path.join(dir, f)) : [];
const allJs = ["entry", "chunks", "nodes"].flatMap((d) => js(path.join(root, "_app/immutable", d)));
const home = allJs.map((f) => /"\/":\[(\d+)\]/.exec(fs.readFileSync(f, "utf8"))).find(Boolean)?.[1] ?? "2";
for (const f of js(nodes)) if (new RegExp(`/(0|1|${home})\\.[^/]*\\.js$`).test(f)) add("/" + path.relative(root, f));
while (pending.length > 0) {
  const url = pending.pop();
  const text = fs.readFileSync(path.join(root, url), "utf8");
  // import … from "x", import "x", export … from "x" (not import("x")).
  for (const m of text.matchAll(/(?:\bfrom\s*|\bimport\s*)"([^"]+)"/g))
    add(path.posix.join(path.posix.dirname(url), m[1]));
}
let firstServed = 0, firstBrotli = 0;
for (const f of first) {
  const b = fs.readFileSync(path.join(root, f));
  firstServed += b.length;
  firstBrotli += zlib.brotliCompressSync(b, { params: { [zlib.constants.BROTLI_PARAM_QUALITY]: 11 } }).length;
}
console.log(`first screen: ${first.size} files, ${firstServed} bytes served, ${firstBrotli} bytes Brotli-compressed`);' "${BENCH_UI_DIR:-$repo/ui/build}"
