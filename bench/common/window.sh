# Shared by the measure.sh scripts of the window benchmarks (sourced, after `cd` to the repository):
#
#   bench_build_window TARGET   builds the page as it is now (ui/dist, which the program embeds) and
#                               TARGET with the program in build/bench-ui (Release, no sanitizers,
#                               with the test helpers; `BENCH_JOBS` sets the build's jobs, 3 by
#                               default); exits 2 when ui/node_modules is missing
bench_build_window() {
  if [ ! -d ui/node_modules ]; then
    echo "ui/node_modules is missing: run bash scripts/setup (or link it from the main tree)" >&2
    exit 2
  fi
  (cd ui && npm run build >&2)
  local launcher=()
  if command -v ccache >/dev/null; then
    launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache)
  fi
  if [ ! -f build/bench-ui/CMakeCache.txt ]; then
    cmake -S . -B build/bench-ui -G Ninja -DCMAKE_BUILD_TYPE=Release -DOMBREL_BUILD_TESTS=ON "${launcher[@]}" >&2
  fi
  cmake --build build/bench-ui -j"${BENCH_JOBS:-3}" --target "$1" ombrel >&2
}
