#!/usr/bin/env bash
# Configures and builds one flavour of the agent into build/<flavour>.
#   scripts/build.sh [plain|asan|tsan] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}; shift || true
# Line tables only (-g1): backtraces keep file and line, builds and links
# stay fast. The sanitizer builds compile without optimisation: it hides no
# report, and UBSan's checks make optimising twice as slow.
# The plain build also makes the benchmarks and the helper programs (the
# test run leaves them out: no test uses them).
case "$flavour" in
  plain) opts=(-DQOR_BUILD_BENCH=ON -DQOR_BUILD_TOOLS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)  opts=(-DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  tsan)  opts=(-DQOR_TSAN=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
[ "${CI:-}" = "true" ] && opts+=(-DQOR_WERROR=ON)
jobs=$(nproc 2>/dev/null || echo 2)
# Ninja where installed: a test program compiles while the agent's library
# is still being built (make waits for the whole library), so no core idles
# at the steps only one job can run. A folder made by make stays with make.
dir="$here/build/$flavour"
if command -v ninja >/dev/null 2>&1 &&
   { [ ! -f "$dir/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; }; then
  opts=(-G Ninja "${opts[@]}")
fi
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
