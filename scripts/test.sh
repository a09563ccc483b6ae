#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the
# AddressSanitizer+UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build. Each build runs every test, the fuzz corpus
# replays included. Fails if any test fails.
#   QOR_TEST_FLAVOURS="plain asan tsan" (default) selects the builds.
#   --slow  runs the tests on a machine made slower on purpose: while each
#           flavour's tests run, one busy loop per core this script may use
#           (its CPU affinity, e.g. under taskset) shares that core at the
#           suite's own priority, so each test gets about half the CPU time
#           it would get. A test whose verdict depends on the machine's speed
#           shows up here.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
slow=0
for arg in "$@"; do
  case "$arg" in
    --slow) slow=1 ;;
    -h|--help) sed -n '2,12p' "$0" | sed 's/^# \{0,1\}//'; exit 0 ;;
    *) echo "test.sh: unknown option $arg (see --help)" >&2; exit 2 ;;
  esac
done
bash "$here/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
flavours=${QOR_TEST_FLAVOURS:-plain asan tsan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp}

# The cores this script may run on, one number a line ("0-2,5" expanded).
allowed_cores() {
  local list range
  list=$(sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' /proc/self/status)
  for range in ${list//,/ }; do
    seq "${range%-*}" "${range#*-}"
  done
}

busy_pids=()
start_busy_loops() {
  local core
  for core in $(allowed_cores); do
    taskset -c "$core" bash -c 'while :; do :; done' &
    busy_pids+=("$!")
  done
  echo "=== slow mode: ${#busy_pids[@]} busy loops on cores $(allowed_cores | paste -sd, -)"
}
stop_busy_loops() {
  local pid
  for pid in "${busy_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${busy_pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  busy_pids=()
}
trap stop_busy_loops EXIT

for flavour in $flavours; do
  echo "=== build and test: $flavour"
  # Only what the tests run: no benchmarks, no helper program no test uses.
  bash "$here/scripts/build.sh" "$flavour" -DQOR_BUILD_BENCH=OFF -DQOR_BUILD_TOOLS=OFF
  [ "$slow" = 1 ] && start_busy_loops
  started=$SECONDS
  # Four times as many tests as cores: most tests spend their time waiting
  # on child processes, sockets and timers (at twice as many, two cores
  # stayed a third idle).
  status=0
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$((jobs * 4))") || status=$?
  stop_busy_loops
  echo "=== tests of $flavour took $((SECONDS - started)) s"
  [ "$status" = 0 ] || exit "$status"
done
