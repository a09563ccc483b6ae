#!/usr/bin/env bash
# Sets up, builds and runs every test: the plain build, then the
# AddressSanitizer+UndefinedBehaviorSanitizer build, then the
# ThreadSanitizer build. Each build runs every test, the fuzz corpus
# replays included. Fails if any test fails.
#   QOR_TEST_FLAVOURS="plain asan tsan" (default) selects the builds.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
jobs=$(nproc 2>/dev/null || echo 2)
flavours=${QOR_TEST_FLAVOURS:-plain asan tsan}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$here/tests/tsan.supp}
for flavour in $flavours; do
  echo "=== build and test: $flavour"
  # Only what the tests run: no benchmarks, no helper program no test uses.
  bash "$here/scripts/build.sh" "$flavour" -DQOR_BUILD_BENCH=OFF -DQOR_BUILD_TOOLS=OFF
  # Twice as many tests as cores: many tests spend their time waiting on
  # child processes, sockets and timers.
  (cd "$here/build/$flavour" && ctest --output-on-failure -j "$((jobs * 2))")
done
