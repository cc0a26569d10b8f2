#!/usr/bin/env bash
# Publish benchmark: ombrel-cmd's "publish_staged_actions" carrying out 1,000 staged actions of
# messages it fetched (moves: send to another Standard queue, delete the original; copies: send),
# beside an AWS SDK for JavaScript client making the same calls one at a time and ten at a time,
# all through the same loopback proxy, which logs how long each call it forwards takes. Each is
# measured with no added delay and with every answer held back by 30 ms as a real region does,
# RUNS times in turn (medians with their range). Not a test. Reports seconds and actions/s, the
# ratios to both SDK references, the time outside SQS calls per action, and, from one more publish
# under strace, the fsyncs and commits per action (commits counted in either journal mode, the count
# first checked on a known number of commits: a miss fails the run); the runs are also written to
# bench/publish/results.json. The messages are JSON orders of --body-bytes (1,536) bytes with three
# message attributes.
#
#   bench/publish/measure.sh [--program OMBREL_CMD] [--count N] [--delay-ms MS] [--runs N]
#                            [--kinds move,copy] [--paths both|plain|delayed] [--body-bytes N]
#                            [--compare OTHER_OMBREL_CMD [--compare-label TEXT]]
#                            [--no-strace]
#
# --compare measures a second ombrel-cmd (another build, say main's) in the same runs, beside the
# same references (default: 3 runs, moves and copies, both paths; --paths delayed keeps only the
# delayed proxy).
#
# Run `bash scripts/setup` first. OMBREL_CMD defaults to the optimised build
# (build/release/tools/ombrel-cmd/ombrel-cmd), which is configured and built when missing.
# Everything talks to 127.0.0.1 only; the emulator and the proxies stop with the script.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
# This benchmark's own options; the shared ones go to bench_options.
own_flags=()
shared=()
while (($#)); do
  case "$1" in
    --runs | --kinds | --paths | --compare | --compare-label | --body-bytes) own_flags+=("$1" "$2"); shift 2 ;;
    *) shared+=("$1"); shift ;;
  esac
done
bench_options 1000 ${shared[@]+"${shared[@]}"}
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
  --count "$count" ${driver_flags[@]+"${driver_flags[@]}"} ${own_flags[@]+"${own_flags[@]}"}
