#!/bin/bash
# Runs a command on a display of its own: a private Xvfb (1920 by 1080, 24-bit, or the screen that a
# first argument --screen=WIDTHxHEIGHTxDEPTH names) whose free display number the server picks
# itself (-displayfd), so that several window journeys can run side by side without racing for a
# number. The server ends with the command.
set -euo pipefail
screen=1920x1080x24
if [[ "${1:-}" == --screen=* ]]; then
  screen=${1#--screen=}
  shift
fi
fifo_dir=$(mktemp -d)
trap 'kill "${xvfb_pid:-}" 2>/dev/null || true; wait "${xvfb_pid:-}" 2>/dev/null || true; rm -rf "$fifo_dir"' EXIT
mkfifo "$fifo_dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$fifo_dir/display" >/dev/null 2>&1 &
xvfb_pid=$!
read -r -t 30 number <"$fifo_dir/display" || { echo "with_display.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
unset WAYLAND_DISPLAY
"$@"
