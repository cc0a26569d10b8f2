#!/usr/bin/env bash
# Message list benchmark: in the real window, on a queue of 100,000 cached messages, the time from
# selecting the queue to its first rows painted, and from the first key of a two-word search to its
# rows painted, both measured inside the page with animation-frame marks. Not a test.
#
#   bench/ui_list/measure.sh [--runs N] [--messages N]
#
# Run `bash scripts/setup` first. Builds an optimised program with the test helpers in
# build/bench-ui (Release, no sanitizers) and runs under its own Xvfb display. Everything talks to
# 127.0.0.1 only; the emulator and the program stop with the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
bench_require_peers

if [ ! -f build/bench-ui/CMakeCache.txt ]; then
  cmake -S . -B build/bench-ui -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=ON >&2
fi
cmake --build build/bench-ui -j"${BENCH_JOBS:-3}" --target ui_list_bench ombrel >&2
# The private D-Bus session and keyring of the tests: the program reads its saved connection there.
exec xvfb-run -a -s "-screen 0 1920x1080x24" tests/app_state/with_keyring.sh build/bench-ui/bench/ui_list/ui_list_bench "$@"
