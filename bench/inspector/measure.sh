#!/usr/bin/env bash
# Inspector benchmark: in the real window, a 1 KB, a 210 KB and a 1 MiB JSON body and a 2 MB S3
# payload (retrieved by hand), each shown in its tabs (Body, Raw, S3): the time from the press until
# the content is painted and the longest the page's main thread was blocked meanwhile (the longest
# an input event waited). Not a test.
#
#   bench/inspector/measure.sh [--runs N]      (5 runs by default)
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
bench_require_peers

runs=5
while (($#)); do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "usage: $0 [--runs N]" >&2; exit 2 ;;
  esac
done

if [ ! -d ui/node_modules ]; then
  echo "ui/node_modules is missing: run bash scripts/setup (or link it from the main tree)" >&2
  exit 2
fi
# The page as it is now: the program embeds ui/dist.
(cd ui && npm run build >&2)

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
fi
if [ ! -f build/bench-ui/CMakeCache.txt ]; then
  cmake -S . -B build/bench-ui -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=ON "${launcher[@]}" >&2
fi
cmake --build build/bench-ui -j"${BENCH_JOBS:-3}" --target inspector_bench ombrel >&2

export INSPECTOR_BENCH_RUNS=$runs
exec xvfb-run -a -s "-screen 0 1920x1080x24" tests/app_state/with_keyring.sh build/bench-ui/bench/inspector/inspector_bench
