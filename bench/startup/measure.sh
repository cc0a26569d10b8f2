#!/usr/bin/env bash
# Start-up benchmark of the ombrel program: the time from exec to the window "main" being shown
# (the page asks for it once it has rendered), and the program's resident memory once idle.
# Not a test. Needs an X display; run it under Xvfb:
#
#   xvfb-run -a -s "-screen 0 1920x1080x24" bench/startup/measure.sh [PROGRAM] [RUNS]
#
# PROGRAM defaults to build/release/src/ombrel. Each run uses a fresh throw-away HOME, so it is a
# first start (the data folder and cache.db are created).
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
program=${1:-$here/build/release/src/ombrel}
runs=${2:-5}
command -v xwininfo >/dev/null || { echo "xwininfo is needed (package x11-utils)" >&2; exit 2; }
[ -x "$program" ] || { echo "no program at $program" >&2; exit 2; }
export ASAN_OPTIONS=detect_leaks=0

ms() { date +%s%3N; }

for run in $(seq 1 "$runs"); do
  home=$(mktemp -d)
  start=$(ms)
  # A session of its own, so the program and its web processes can be stopped together.
  HOME=$home XDG_DATA_HOME=$home/data XDG_CONFIG_HOME=$home/config XDG_CACHE_HOME=$home/cache \
    setsid "$program" >/dev/null 2>&1 &
  pid=$!
  shown=""
  for _ in $(seq 1 2000); do
    if xwininfo -name Ombrel 2>/dev/null | grep -q 'Map State: IsViewable'; then shown=$(ms); break; fi
    sleep 0.005
  done
  sleep 3  # idle: the page has settled
  # Resident memory of the program itself, and with its WebKit helper processes.
  own_kb=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  children=$(pgrep -P "$pid" || true)
  total_kb=$own_kb
  for child in $children; do
    kb=$(awk '/^VmRSS/ {print $2}' "/proc/$child/status" 2>/dev/null || echo 0)
    total_kb=$((total_kb + kb))
  done
  kill -- "-$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  for _ in $(seq 1 100); do pgrep -s "$pid" >/dev/null || break; sleep 0.05; done
  pkill -KILL -s "$pid" 2>/dev/null || true
  rm -rf "$home" 2>/dev/null || true
  if [ -n "$shown" ]; then
    echo "run $run: window shown after $((shown - start)) ms; idle RSS ${own_kb} kB (program), ${total_kb} kB (with web processes)"
  else
    echo "run $run: window not shown within 10 s; idle RSS ${own_kb} kB"
  fi
done
