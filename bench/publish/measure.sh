#!/usr/bin/env bash
# Publish benchmark: ombrel-cmd's "publish_staged_actions" carrying out 1,000 staged moves (send to
# another Standard queue, delete the original) of messages it fetched, through a loopback proxy
# that logs how long each call it forwards takes. Run twice: with no added delay, and with every
# answer held back by 30 ms as a real region does. Not a test. Reports actions/s and the time spent
# outside SQS calls (the run is sequential: the publish's time minus the time its calls took at the
# proxy), with the share of fsync/fdatasync in a traced run; the table is also written to
# bench/publish/results.json.
#
#   bench/publish/measure.sh [--program OMBREL_CMD] [--count N] [--delay-ms MS] [--no-strace]
#
# Run `bash scripts/setup` first. OMBREL_CMD defaults to the optimised build
# (build/release/tools/ombrel-cmd/ombrel-cmd), which is configured and built when missing.
# Everything talks to 127.0.0.1 only; the emulator and the proxies stop with the script.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
bench_options 1000 "$@"
bench_require_peers
program=$(bench_program "$program")

bench_init "$(mktemp -d "${TMPDIR:-/tmp}/ombrel-publish-bench.XXXXXX")"
bench_start emulator tests/peers "$bench_node" --no-warnings emulator.mjs
emulator_url=$(bench_address emulator)
bench_start proxy . "$bench_node" --no-warnings bench/fetch/proxy.mjs "$emulator_url" 0 \
  --timings "$bench_work/proxy.timings"
proxy_url=$(bench_address proxy)
bench_start delayed-proxy . "$bench_node" --no-warnings bench/fetch/proxy.mjs "$emulator_url" "$delay_ms" \
  --timings "$bench_work/delayed-proxy.timings"
delayed_url=$(bench_address delayed-proxy)

echo "emulator $emulator_url, proxies $proxy_url (+0 ms) and $delayed_url (+${delay_ms} ms), program $program" >&2
bench_run "$bench_node" --no-warnings bench/publish/driver.mjs \
  --emulator "$emulator_url" \
  --proxy "$proxy_url" --proxy-timings "$bench_work/proxy.timings" \
  --delayed-proxy "$delayed_url" --delayed-timings "$bench_work/delayed-proxy.timings" --delay-ms "$delay_ms" \
  --program "$program" --work "$bench_work" --out "$here/bench/publish/results.json" \
  --count "$count" ${driver_flags[@]+"${driver_flags[@]}"}
