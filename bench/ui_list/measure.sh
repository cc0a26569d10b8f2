#!/usr/bin/env bash
# Message list benchmark: in the real window, on a large queue of realistic cached messages, (a)
# selecting the queue until its first rows are painted, (b) a two-word search typed key by key
# until its rows are painted, (c) ticking a facet value until the list and the facet counts are
# painted, (d) selecting the queue until the facet panel's counts are painted; each beside the
# core's statements for the same query and the bare window, measured in the same run. Not a test.
#
#   bench/ui_list/measure.sh [--shape 110k|300k] [--runs N] [--reseed] [--seed-only] [--timeline] [--key-interval-ms MS]
#                            [--queue-messages N --store-messages N]
#
#   --shape 110k   100,000 messages in the measured queue of a 110,000-message store (the default)
#   --shape 300k   290,000 in the measured queue of a 300,000-message store
#   --reseed       seed the shape's store again even when a cached one matches
#   --seed-only    seed the shape's store when it is not kept yet, and measure nothing
#   --timeline     also print, for each selection of the measured queue, the page's calls to the core
#                  (sent and answered) and its animation frames, in ms from the click
#
# Run `bash scripts/setup` first. Builds the page (ui/dist) and an optimised program with the test
# helpers in build/bench-ui (Release, no sanitizers), then runs under its own Xvfb display and
# private keyring. The seeded store of a shape is kept in build/bench-ui/ui_list-stores, named by
# the shape and by a digest of the store's code (src/database, src/message_ingestion) and of the
# seeding (bench/ui_list/seeded_store.*), so a change there seeds it again; each run works on a
# copy. Everything talks to 127.0.0.1 only; the emulator and the program stop with the run.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
cd "$here"

# shellcheck source=../common/peers.sh
source bench/common/peers.sh
# shellcheck source=../common/window.sh
source bench/common/window.sh
bench_require_peers

shape=110k
reseed=0
passed=()
queue_messages=""
store_messages=""
while (($#)); do
  case "$1" in
    --shape) shape=$2; shift 2 ;;
    --reseed) reseed=1; shift ;;
    --seed-only | --timeline) passed+=("$1"); shift ;;
    --queue-messages) queue_messages=$2; shift 2 ;;
    --store-messages) store_messages=$2; shift 2 ;;
    --runs | --key-interval-ms | --step-timeout-s) passed+=("$1" "$2"); shift 2 ;;
    *)
      echo "usage: $0 [--shape 110k|300k] [--runs N] [--reseed] [--seed-only] [--timeline] [--key-interval-ms MS] [--queue-messages N --store-messages N]" >&2
      exit 2 ;;
  esac
done
case "$shape" in
  110k) : "${queue_messages:=100000}" "${store_messages:=110000}" ;;
  300k) : "${queue_messages:=290000}" "${store_messages:=300000}" ;;
  *) echo "unknown shape $shape (110k or 300k)" >&2; exit 2 ;;
esac

bench_build_window ui_list_bench

# The seeded store of this shape, for this code of the store and of the bench.
digest=$(find src/database src/message_ingestion -type f \( -name '*.cpp' -o -name '*.hpp' \) -print0 | sort -z |
  xargs -0 cat bench/ui_list/seeded_store.hpp bench/ui_list/seeded_store.cpp | sha256sum | cut -c1-16)
stores=$PWD/build/bench-ui/ui_list-stores
name="q${queue_messages}-s${store_messages}"
store=$stores/$name-$digest.db
mkdir -p "$stores"
if ((reseed)) || [ ! -f "$store" ]; then
  # Older seeds of this shape are of other code: drop them (the stores are large).
  rm -f "$stores/$name"-*.db "$stores/$name"-*.db.partial
fi

# The private D-Bus session and keyring of the tests: the program reads its saved connection there.
exec xvfb-run -a -s "-screen 0 1920x1080x24" tests/app_state/with_keyring.sh build/bench-ui/bench/ui_list/ui_list_bench \
  --queue-messages "$queue_messages" --store-messages "$store_messages" --store-cache "$store" ${passed[@]+"${passed[@]}"}
