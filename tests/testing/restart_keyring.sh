#!/bin/bash
# Ends the gnome-keyring-daemon that owns org.freedesktop.secrets on the session bus of
# tests/app_state/with_keyring.sh and starts another as that script does: without a display,
# unlocked with the same password, so the login keyring file in the throw-away HOME (and the items
# in it) is there again, while no session opened with the former daemon exists in the new one. No
# other client may ask the keyring meanwhile, or D-Bus would start a locked daemon of its own.
#   restart_keyring.sh [--stop | --kill]
# --stop only stops the daemon (SIGSTOP: it holds its name and answers nothing); --kill ends it
# with SIGKILL (a stopped daemon too) before starting the other.
set -euo pipefail
signal=TERM
case "${1:-}" in
  --stop) signal=STOP ;;
  --kill) signal=KILL ;;
esac
bus() {
  gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
    --method "org.freedesktop.DBus.$1" org.freedesktop.secrets
}
owned() { [[ "$(bus NameHasOwner)" == "(true,)" ]]; }
pid=$(bus GetConnectionUnixProcessID | sed 's/^(uint32 \([0-9]*\),)$/\1/')
kill -s "$signal" "$pid"
[[ "$signal" != STOP ]] || exit 0
for _ in $(seq 200); do
  if ! kill -0 "$pid" 2>/dev/null && ! owned; then break; fi
  sleep 0.05
done
! owned || { echo "the keyring daemon did not end" >&2; exit 1; }
printf '%s' "$OMBREL_TEST_KEYRING_PASSWORD" |
  env -u DISPLAY -u WAYLAND_DISPLAY gnome-keyring-daemon --unlock --components=secrets >/dev/null
for _ in $(seq 200); do
  if owned; then exit 0; fi
  sleep 0.05
done
echo "the new keyring daemon did not take its name" >&2
exit 1
