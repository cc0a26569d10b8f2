# Shared by the measure.sh scripts of the benchmarks (sourced, after `cd` to the repository):
# checking the test peers, bringing the optimised ombrel-cmd up to date, and starting helper
# processes (the emulator, the proxy) that stop with the script.
#
#   bench_options COUNT ARGS...  reads the measure scripts' options into $program, $count (COUNT
#                                unless --count), $delay_ms (30 unless --delay-ms) and
#                                $driver_flags (--no-strace); exits 2 on anything else, or when
#                                strace is needed and missing
#   bench_init WORK_DIR          where the helpers' FIFOs and output files go; installs the traps
#   bench_require_peers          exits 2 unless Node 22, the emulator and the AWS SDK are installed
#   bench_program [PROGRAM]      prints PROGRAM, or the optimised build (configured and built)
#   bench_start NAME DIR CMD...  starts CMD in DIR with its input a FIFO held open by this shell
#                                (it stops when the script ends, even when killed outright), its
#                                output in WORK_DIR/NAME.out and .err; its pid in $bench_pid
#   bench_address NAME           waits for "listening URL" in NAME's output and prints URL
#   bench_run CMD...             runs CMD (without the held FIFOs) and returns its status
#
# Everything started is killed, in reverse order, when the script exits.
bench_node=$PWD/tests/peers/node_modules/.bin/node
bench_work=""
bench_pids=()
bench_holds=()
declare -A bench_pid_of=()

bench_options() {
  program=""
  count=$1
  shift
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
  if [[ " ${driver_flags[*]-} " != *" --no-strace "* ]] && ! command -v strace >/dev/null; then
    echo "strace is missing (run bash scripts/setup, or pass --no-strace)" >&2
    exit 2
  fi
}

bench_stop() {
  local i
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do kill "${bench_pids[i]}" 2>/dev/null || true; done
  for ((i = ${#bench_pids[@]} - 1; i >= 0; i--)); do wait "${bench_pids[i]}" 2>/dev/null || true; done
  [ -n "$bench_work" ] && rm -rf "$bench_work"
}

bench_init() {
  bench_work=$1
  trap bench_stop EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

bench_require_peers() {
  if [ ! -x "$bench_node" ] || [ ! -d tests/peers/node_modules/@aws-sdk/client-sqs ]; then
    echo "the test peers (Node 22, the emulator, the AWS SDK) are missing: run bash scripts/setup" >&2
    exit 2
  fi
}

bench_program() {
  local program=${1:-}
  if [ -z "$program" ]; then
    program=$PWD/build/release/tools/ombrel-cmd/ombrel-cmd
    if [ ! -f build/release/CMakeCache.txt ]; then
      cmake --preset release >&2
    fi
    # Brings the optimised ombrel-cmd up to date (a no-op when it is).
    cmake --build build/release -j4 --target ombrel-cmd >&2
  fi
  [ -x "$program" ] || { echo "no ombrel-cmd at $program" >&2; exit 2; }
  echo "$program"
}

# Runs its arguments after closing the FIFO ends this shell holds, so that no helper keeps another
# one alive.
bench_without_holds() {
  local fd
  for fd in ${bench_holds[@]+"${bench_holds[@]}"}; do eval "exec $fd>&-"; done
  exec "$@"
}

bench_start() {
  local name=$1 dir=$2 hold
  shift 2
  mkfifo "$bench_work/$name.in"
  (cd "$dir" && bench_without_holds "$@") \
    <"$bench_work/$name.in" >"$bench_work/$name.out" 2>"$bench_work/$name.err" &
  bench_pid=$!
  bench_pids+=("$bench_pid")
  bench_pid_of[$name]=$bench_pid
  exec {hold}>"$bench_work/$name.in"
  bench_holds+=("$hold")
}

bench_address() {
  local file=$bench_work/$1.out pid=${bench_pid_of[$1]} line
  for _ in $(seq 1 400); do
    line=$(grep -m1 '^listening ' "$file" 2>/dev/null || true)
    if [ -n "$line" ]; then echo "${line#listening }"; return 0; fi
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.05
  done
  echo "no address from $1:" >&2
  cat "$file" "$bench_work/$1.err" >&2 2>/dev/null || true
  return 1
}

bench_run() {
  local status=0
  bench_without_holds "$@" &
  bench_pids+=("$!")
  wait "$!" || status=$?
  unset 'bench_pids[-1]'
  return "$status"
}
