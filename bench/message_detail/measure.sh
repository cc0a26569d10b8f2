#!/usr/bin/env bash
# Message detail benchmark: in the real window, a 1 KB, a 210 KB and a 1 MiB JSON body and a 2 MB S3
# payload (retrieved by hand), each shown in its tabs (Body, Raw, S3): the time from the press until
# the content is painted and the longest the page's main thread was blocked meanwhile (the longest
# an input event waited). Not a test.
#
#   bench/message_detail/measure.sh [--runs N]      (5 runs by default)
#
# Run `bash scripts/setup` first. Builds the page (ui/dist) and an optimised program with the test
# helpers in build/bench-ui (Release, no sanitizers; shared with bench/ui_list), then runs under
# its own Xvfb display and private keyring, with the emulator on 127.0.0.1; everything stops with
# the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
# shellcheck source=../common/window.sh
source bench/common/window.sh
bench_require_peers

runs=5
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
  esac
done

bench_build_window message_detail_bench

export DETAIL_BENCH_RUNS=$runs
exec xvfb-run -a -s "-screen 0 1920x1080x24" tests/app_state/with_keyring.sh build/bench-ui/bench/message_detail/message_detail_bench
