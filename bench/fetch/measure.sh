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

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
bench_options 10000 "$@"
bench_require_peers
program=$(bench_program "$program")

bench_init "$(mktemp -d "${TMPDIR:-/tmp}/ombrel-fetch-bench.XXXXXX")"
bench_start emulator tests/peers "$bench_node" --no-warnings emulator.mjs
emulator_url=$(bench_address emulator)
bench_start proxy . "$bench_node" --no-warnings bench/fetch/proxy.mjs "$emulator_url" "$delay_ms"
proxy_url=$(bench_address proxy)

echo "emulator $emulator_url, proxy $proxy_url (+${delay_ms} ms), program $program" >&2
bench_run "$bench_node" --no-warnings bench/fetch/driver.mjs \
  --emulator "$emulator_url" --proxy "$proxy_url" --delay-ms "$delay_ms" \
  --program "$program" --work "$bench_work" --out "$here/bench/fetch/results.json" \
  --count "$count" ${driver_flags[@]+"${driver_flags[@]}"}
