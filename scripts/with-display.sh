# shellcheck shell=bash
# Sourced by the project's scripts: when no display is set, starts a private
# Xvfb server, exports DISPLAY and stops the server when the script exits.

ensure_display() {
  [ -n "${DISPLAY:-}" ] && return 0
  local fifo_dir
  fifo_dir=$(mktemp -d)
  mkfifo "$fifo_dir/display"
  # -displayfd lets Xvfb pick a free display number and tell us which.
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$fifo_dir/display" 2>/dev/null &
  _quillaro_xvfb_pid=$!
  local number
  read -r number <"$fifo_dir/display"
  rm -rf "$fifo_dir"
  export DISPLAY=":$number"
  trap 'kill "$_quillaro_xvfb_pid" 2>/dev/null || true' EXIT
}
