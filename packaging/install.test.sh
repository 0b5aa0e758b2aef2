#!/usr/bin/env bash
# Installs the build into a scratch root as the Debian package does and checks
# what a desktop sees: the entry and metainfo validate, the entry starts the
# program where ../../src/cli.mjs is the installed engine, and every icon is there.
#   install.test.sh <build dir>
# Checks read "check && check || fail": fail when any of them fails.
# shellcheck disable=SC2015
set -euo pipefail
build=$1
root=$(mktemp -d)
trap 'rm -rf "$root"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

DESTDIR="$root" cmake --install "$build" --prefix /usr >/dev/null
share="$root/usr/share"
entry="$share/applications/app.quillaro.Gui.desktop"

desktop-file-validate "$entry" || fail "desktop entry does not validate"
appstreamcli validate --no-net "$share/metainfo/app.quillaro.Gui.metainfo.xml" >/dev/null \
  || fail "metainfo does not validate"
grep -qx 'Name\[de\]=Quillaro' "$entry" && grep -q '^Comment\[de\]=' "$entry" && grep -q '^Comment=' "$entry" \
  || fail "entry lacks its German and English name or comment"
grep -qx 'Categories=Office;Finance;' "$entry" || fail "categories"
workdir=$(sed -n 's/^Path=//p' "$entry")
[ -d "$root$workdir" ] || fail "working directory $workdir is not installed"
[ -f "$root$workdir/../../src/cli.mjs" ] || fail "no engine at $workdir/../../src/cli.mjs"
[ -x "$root/usr/bin/quillaro-gui" ] || fail "no executable"
# The installed engine starts and finds its npm packages (OVH's API wrapper).
engine="$root$workdir/../../src"
node "$engine/cli.mjs" --help >/dev/null || fail "the installed engine does not start"
node --input-type=module -e '
  import { createRequire } from "node:module";
  const ovh = createRequire(process.argv[1] + "/engine/providers/ovh.mjs")("@ovhcloud/node-ovh");
  ovh({ appKey: "k", appSecret: "s", consumerKey: "c" });
' "$engine" || fail "the installed engine cannot load @ovhcloud/node-ovh"
node --input-type=module -e '
  await import(process.argv[1] + "/node_modules/imapflow/dist/esm/imap-flow.js");
  await import(process.argv[1] + "/node_modules/mailparser/dist/esm/index.js");
' "$engine" || fail "the installed engine cannot load its mailbox libraries (imapflow, mailparser)"
[ -z "$(find "$engine/node_modules" -name .npm)" ] || fail "an npm cache is installed"
# The installed engine names the installed command to the window.
[ "$(node --input-type=module -e '
  const { initCommand } = await import(process.argv[1] + "/engine/install.mjs");
  process.stdout.write(initCommand());
' "$engine")" = "quillaro init" ] || fail "the installed engine does not name quillaro init"

[ ! -e "$root/usr/bin/quillaro-gui-webdriver" ] || fail "the WebDriver build is installed by default"

# The terminal command runs the installed engine, wherever the tree lies.
quillaro="$root/usr/bin/quillaro"
[ -x "$quillaro" ] || fail "no quillaro command"
export QUILLARO_CONFIG_DIR="$root/config"
status() { set +e; "$@" >"$root/out" 2>"$root/err"; echo $?; set -e; }
for help in --help -h help; do
  [ "$(status "$quillaro" "$help")" = 0 ] && grep -q '^Aufruf: quillaro' "$root/out" && [ ! -s "$root/err" ] \
    || fail "quillaro $help"
done
for args in "" "rpc" "init --bogus" "exists now" "--version"; do
  # shellcheck disable=SC2086
  [ "$(status "$quillaro" $args)" = 2 ] && grep -q '^Aufruf: quillaro' "$root/err" || fail "quillaro $args"
done
[ "$(status "$quillaro" exists)" = 1 ] || fail "quillaro exists without a configuration"
# `run` without the window: its help, a usage error, and no configuration to unlock.
[ "$(status "$quillaro" run --help)" = 0 ] && grep -q '^Aufruf: quillaro run' "$root/out" || fail "quillaro run --help"
[ "$(status "$quillaro" run --bogus)" = 2 ] || fail "quillaro run --bogus"
[ "$(status "$quillaro" run --all </dev/null)" = 3 ] || fail "quillaro run without a configuration"
# The schedule's timer runs the installed command.
[ "$(node --input-type=module -e '
  const { scheduledCommand } = await import(process.argv[1] + "/engine/systemd.mjs");
  process.stdout.write(scheduledCommand().join(" "));
' "$engine")" = "$root/usr/bin/quillaro run --scheduled" ] || fail "the timer does not run the installed quillaro"
[ "$(echo 'neues Passwort' | status "$quillaro" init --demo)" = 0 ] && grep -q 'Demo-Konten' "$root/out" \
  || fail "quillaro init --demo: $(cat "$root/err")"
[ "$(status "$quillaro" exists)" = 0 ] && grep -qx "$QUILLARO_CONFIG_DIR/config.enc" "$root/out" \
  || fail "quillaro exists after init"
[ "$(echo 'anderes Passwort' | status "$quillaro" init)" = 1 ] || fail "quillaro init overwrote"
# Without a terminal, replacing needs --force twice or --force --yes, and keeps the old file.
[ "$(echo 'anderes Passwort' | status "$quillaro" init --force)" = 1 ] || fail "quillaro init --force overwrote"
[ "$(echo 'anderes Passwort' | status "$quillaro" init --force --yes)" = 0 ] \
  && ls "$QUILLARO_CONFIG_DIR"/config.enc.bak-* >/dev/null || fail "quillaro init --force --yes: $(cat "$root/err")"
for size in 16 24 32 48 64 128 256 512; do
  icon="$share/icons/hicolor/${size}x${size}/apps/app.quillaro.Gui.png"
  file "$icon" | grep -q "PNG image data, $size x $size" || fail "icon $size: $(file "$icon")"
done
[ -f "$share/icons/hicolor/scalable/apps/app.quillaro.Gui.svg" ] || fail "no scalable icon"

# The Debian package: the summary and an extended description with the same
# substance as the AppStream description.
debs="$root/deb"
(cd "$build" && cpack -G DEB -B "$debs" >/dev/null) || fail "cpack"
description=$(dpkg-deb -f "$debs"/quillaro-gui_*.deb Description)
[ "$(printf '%s\n' "$description" | head -n 1)" = "Desktop front end of the Quillaro document fetcher" ] \
  || fail "package summary: $(printf '%s\n' "$description" | head -n 1)"
for words in 'statements, invoices, letters' 'one folder per account' 'encrypted with' 'master password'; do
  printf '%s\n' "$description" | tail -n +2 | tr '\n' ' ' | grep -q "$words" || fail "the package's description lacks: $words"
done
# German texts address the user as the window does ("du", never "Sie").
if grep -nE '\b(Sie|Ihre[nmrs]?|Ihnen)\b' "$share/metainfo/app.quillaro.Gui.metainfo.xml" "$entry"; then
  fail "the metainfo or desktop entry says \"Sie\" where the window says \"du\""
fi
echo ok
