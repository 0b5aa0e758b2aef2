#!/usr/bin/env bash
# Installs the Debian packages that the build, the program and the tests need.
# Idempotent: packages already present are left alone. Uses sudo when not root.
# `--test` adds the packages that only the tests need beyond these.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config clang clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev
  libasio-dev nlohmann-json3-dev libbrotli-dev libgtest-dev
  # run (gdbus for the notifications of runs without the window, secret-tool
  # for the keyring option)
  fonts-noto-color-emoji xdg-utils libglib2.0-bin libsecret-tools
  # tests
  xvfb xauth webkit2gtk-driver imagemagick x11-utils xdotool
  dbus python3-dbusmock openssl gnome-keyring systemd
  # packaging
  appstream desktop-file-utils dpkg-dev file
)
# Only for the test command (--test): the screen reader and what the tests of
# the accessibility tree read it with, the linters, and the mail server that
# the mailbox tests start on 127.0.0.1. A user who only runs the program gets
# none of them installed by it.
if [ "${1:-}" = "--test" ]; then
  packages+=(
    at-spi2-core python3-gi gir1.2-atspi-2.0
    orca speech-dispatcher speech-dispatcher-audio-plugins libao4 bsdutils
    shellcheck clang-tidy-19
    dovecot-imapd
  )
fi
# Node.js runs the web UI build and the stand-in engine; Debian's npm client
# is taken when the machine has none (node-env.sh adds a newer Node if needed).
command -v npm >/dev/null 2>&1 || packages+=(nodejs npm)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -q
  "${sudo_cmd[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
fi

# The web UI's tools need Node.js 20.19 or newer; Debian 12 ships 18.
# shellcheck source=scripts/node-env.sh
. "$(dirname "$0")/node-env.sh"
ensure_node

# The engine's own npm packages (OVH's API wrapper).
flock "$(dirname "$0")/../src/.build.lock" "$(dirname "$0")/engine-install.sh"
