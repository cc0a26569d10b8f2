#!/bin/bash
# Runs a command inside a private D-Bus session with a throw-away HOME and an unlocked
# gnome-keyring, so tests of the Secret Service never touch the user's keyring.
#   with_keyring.sh [--no-keyring] COMMAND...
# With --no-keyring the session has no keyring: the tests put their own Secret Service on it.
set -euo pipefail
keyring=1
if [[ "${1:-}" == --no-keyring ]]; then
  keyring=
  shift
fi
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_RUNTIME_DIR="$home/run" OMBREL_PRIVATE_BUS=1
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
unset DBUS_SESSION_BUS_ADDRESS
# Not exec'd: the throw-away HOME is removed when the session ends (set -e passes a failure on).
if [[ -z "$keyring" ]]; then
  dbus-run-session -- "$@"
  exit
fi
# The login keyring's password, and the script that restarts the daemon, for the tests that do.
export OMBREL_PRIVATE_KEYRING=1 OMBREL_TEST_KEYRING_PASSWORD=test-password
OMBREL_TEST_RESTART_KEYRING="$(cd "$(dirname "${BASH_SOURCE[0]}")/../testing" && pwd)/restart_keyring.sh"
export OMBREL_TEST_RESTART_KEYRING
# The bus runs without a display, and so do the services it starts: asked for a locked item, the
# keyring then fails its unlock prompt at once, as on a machine with no one to answer it, instead
# of showing a prompter on the test display that waits for a password. The command keeps the
# display it was given.
shown=("DISPLAY=${DISPLAY:-}" "WAYLAND_DISPLAY=${WAYLAND_DISPLAY:-}")
env -u DISPLAY -u WAYLAND_DISPLAY dbus-run-session -- bash -c '
  printf "%s" "$OMBREL_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets >/dev/null
  for shown in "$1" "$2"; do [[ "$shown" == *= ]] || export "$shown"; done
  shift 2
  exec "$@"' keyring-session "${shown[@]}" "$@"
