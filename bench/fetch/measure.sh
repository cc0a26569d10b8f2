#!/usr/bin/env bash
# Fetch benchmark: receiving 10,000 messages of a Standard queue into the cache with ombrel-cmd's
# "fetch_messages", side by side with a bare loop of the AWS SDK for JavaScript that receives the
# same way (4 calls of 10 in flight, wait 0, every attribute, long visibility) and keeps nothing.
# Both run twice: straight against the emulator, and through a loopback proxy that holds every
# answer back by 30 ms as a real region does. Not a test. Reports messages/s, the fetch's ratio to
# the SDK loop, the share of the fetch's time spent in fsync/fdatasync (strace, from outside) and
# the peak resident memory of ombrel-cmd; the table is also written to bench/fetch/results.json.
#
#   bench/fetch/measure.sh [--program OMBREL_CMD] [--count N] [--delay-ms MS] [--no-strace]
#
# Run `bash scripts/setup` first. OMBREL_CMD defaults to the optimised build
# (build/release/tools/ombrel-cmd/ombrel-cmd), which is configured and built when missing.
# Everything talks to 127.0.0.1 only; the emulator and the proxy stop with the script.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

program=""
count=10000
delay_ms=30
driver_flags=()
while (($#)); do
  case "$1" in
    --program) program=$2; shift 2 ;;
    --count) count=$2; shift 2 ;;
    --delay-ms) delay_ms=$2; shift 2 ;;
    --no-strace) driver_flags+=(--no-strace); shift ;;
    *) echo "usage: $0 [--program OMBREL_CMD] [--count N] [--delay-ms MS] [--no-strace]" >&2; exit 2 ;;
  esac
done

node=$here/tests/peers/node_modules/.bin/node
if [ ! -x "$node" ] || [ ! -d "$here/tests/peers/node_modules/@aws-sdk/client-sqs" ]; then
  echo "the test peers (Node 22, the emulator, the AWS SDK) are missing: run bash scripts/setup" >&2
  exit 2
fi
if [[ " ${driver_flags[*]-} " != *" --no-strace "* ]] && ! command -v strace >/dev/null; then
  echo "strace is missing (run bash scripts/setup, or pass --no-strace)" >&2
  exit 2
fi

if [ -z "$program" ]; then
  program=$here/build/release/tools/ombrel-cmd/ombrel-cmd
  if [ ! -f "$here/build/release/CMakeCache.txt" ]; then
    cmake --preset release
  fi
  # Brings the optimised ombrel-cmd up to date (a no-op when it is).
  cmake --build build/release -j4 --target ombrel-cmd
fi
[ -x "$program" ] || { echo "no ombrel-cmd at $program" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/ombrel-fetch-bench.XXXXXX")
emulator_pid=""
proxy_pid=""
driver_pid=""
stop() {
  local pid
  for pid in "$driver_pid" "$proxy_pid" "$emulator_pid"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
  for pid in "$driver_pid" "$proxy_pid" "$emulator_pid"; do
    [ -n "$pid" ] && wait "$pid" 2>/dev/null || true
  done
  rm -rf "$work"
}
trap stop EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Waits for the line "listening URL" in FILE and prints URL.
address() {
  local file=$1 pid=$2 line
  for _ in $(seq 1 400); do
    line=$(grep -m1 '^listening ' "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line#listening }"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "no address from $file:" >&2
  cat "$file" "${file%.out}.err" >&2 2>/dev/null || true
  return 1
}

# The emulator and the proxy each read a FIFO this script holds open: they stop when the script's
# end closes it, even if the script is killed outright (no other process gets that end).
mkfifo "$work/emulator.in" "$work/proxy.in"
(cd tests/peers && exec "$node" --no-warnings emulator.mjs) <"$work/emulator.in" >"$work/emulator.out" 2>"$work/emulator.err" &
emulator_pid=$!
exec {emulator_hold}>"$work/emulator.in"
emulator_url=$(address "$work/emulator.out" "$emulator_pid")

"$node" --no-warnings bench/fetch/proxy.mjs "$emulator_url" "$delay_ms" \
  <"$work/proxy.in" >"$work/proxy.out" 2>"$work/proxy.err" {emulator_hold}>&- &
proxy_pid=$!
exec {proxy_hold}>"$work/proxy.in"
proxy_url=$(address "$work/proxy.out" "$proxy_pid")

echo "emulator $emulator_url, proxy $proxy_url (+${delay_ms} ms), program $program" >&2
"$node" --no-warnings bench/fetch/driver.mjs \
  --emulator "$emulator_url" --proxy "$proxy_url" --delay-ms "$delay_ms" \
  --program "$program" --work "$work" --out "$here/bench/fetch/results.json" \
  --count "$count" ${driver_flags[@]+"${driver_flags[@]}"} {emulator_hold}>&- {proxy_hold}>&- &
driver_pid=$!
status=0
wait "$driver_pid" || status=$?
driver_pid=""
exit "$status"
