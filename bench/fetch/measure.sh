#!/usr/bin/env bash
# Fetch benchmark: receiving 10,000 messages of a Standard queue into the cache with ombrel-cmd's
# "fetch_messages", side by side with a bare loop of the AWS SDK for JavaScript that receives the
# same way (4 calls of 10 in flight, wait 0, every attribute, long visibility) and keeps nothing,
# and, straight against the emulator, with the store's own commit floor: fetch_commit_floor writing
# the messages the fetch cached again through the same cache write, in the same groups, into the
# same store. Every fetch starts from a store already holding two other queues' messages (--seed,
# 20,000 in all); the messages are JSON orders of about 1.5 KB with three message attributes.
# Each path runs --runs times (3): straight against the emulator, and through a loopback proxy
# that holds every answer back by 30 ms as a real region does. Not a test. Reports messages/s with
# medians and ranges, the fetch's ratios to the floor and to the SDK loop, the share of the fetch's
# time spent in fsync/fdatasync (strace, from outside, first run of each path) and the peak
# resident memory of ombrel-cmd; the table is also written to bench/fetch/results.json.
#
#   bench/fetch/measure.sh [--program OMBREL_CMD] [--floor FETCH_COMMIT_FLOOR] [--count N]
#                          [--runs N] [--seed N] [--delay-ms MS] [--no-strace]
#
# Run `bash scripts/setup` first. OMBREL_CMD and FETCH_COMMIT_FLOOR default to the optimised build
# (build/release/tools/ombrel-cmd/ombrel-cmd, build/release/bench/fetch/fetch_commit_floor), which
# is configured and built when missing.
# Everything talks to 127.0.0.1 only; the emulator and the proxy stop with the script.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
# This benchmark's own options; the rest are the shared ones.
floor="" runs=3 seed=20000 shared=()
while (($#)); do
  case "$1" in
    --floor) floor=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --seed) seed=$2; shift 2 ;;
    *) shared+=("$1"); shift ;;
  esac
done
bench_options 10000 ${shared[@]+"${shared[@]}"}
bench_require_peers
program=$(bench_program "$program")
if [ -z "$floor" ]; then
  floor=$PWD/build/release/bench/fetch/fetch_commit_floor
  cmake --build build/release -j4 --target fetch_commit_floor >&2
fi
[ -x "$floor" ] || { echo "no fetch_commit_floor at $floor" >&2; exit 2; }

bench_init "$(mktemp -d "${TMPDIR:-/tmp}/ombrel-fetch-bench.XXXXXX")"
bench_start emulator tests/peers "$bench_node" --no-warnings emulator.mjs
emulator_url=$(bench_address emulator)
bench_start proxy . "$bench_node" --no-warnings bench/fetch/proxy.mjs "$emulator_url" "$delay_ms"
proxy_url=$(bench_address proxy)

echo "emulator $emulator_url, proxy $proxy_url (+${delay_ms} ms), program $program" >&2
bench_run "$bench_node" --no-warnings bench/fetch/driver.mjs \
  --emulator "$emulator_url" --proxy "$proxy_url" --delay-ms "$delay_ms" \
  --program "$program" --floor "$floor" --runs "$runs" --seed "$seed" --work "$bench_work" --out "$here/bench/fetch/results.json" \
  --count "$count" ${driver_flags[@]+"${driver_flags[@]}"}
