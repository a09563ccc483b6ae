#!/usr/bin/env bash
# Configures and builds one flavour of the agent into build/<flavour>.
#   scripts/build.sh [plain|asan|tsan] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}; shift || true
# Line tables only (-g1): backtraces keep file and line, builds and links
# stay fast. The sanitizer builds compile without optimisation: it hides no
# report, and UBSan's checks make optimising twice as slow.
# The plain build is the product's compiler's (GCC); it also makes the
# benchmarks and the helper programs (the test run leaves them out: no test
# uses them). The sanitizer builds use clang where it is installed
# (scripts/setup.sh installs it): it compiles their instrumented code in
# about half the time GCC takes, and a second compiler's warnings come with it.
case "$flavour" in
  plain) opts=(-DQOR_BUILD_BENCH=ON -DQOR_BUILD_TOOLS=ON "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)  opts=(-DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  tsan)  opts=(-DQOR_TSAN=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
cc=${CC:-} cxx=${CXX:-}
if [ "$flavour" != plain ] && [ -z "$cxx" ] && command -v clang++-14 >/dev/null 2>&1; then
  cc=clang-14 cxx=clang++-14
fi
[ -n "$cxx" ] && opts+=("-DCMAKE_CXX_COMPILER=$cxx")
[ -n "$cc" ] && opts+=("-DCMAKE_C_COMPILER=$cc")
[ "${CI:-}" = "true" ] && opts+=(-DQOR_WERROR=ON)
jobs=$(nproc 2>/dev/null || echo 2)
# Ninja where installed: a test program compiles while the agent's library
# is still being built (make waits for the whole library), so no core idles
# at the steps only one job can run. A folder made by make stays with make.
dir="$here/build/$flavour"
# A folder configured for another compiler is configured afresh.
if [ -n "$cxx" ] && [ -f "$dir/CMakeCache.txt" ] &&
   ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$(command -v "$cxx")" "$dir/CMakeCache.txt" &&
   ! grep -qx "CMAKE_CXX_COMPILER:[A-Z]*=$cxx" "$dir/CMakeCache.txt"; then
  rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
fi
if command -v ninja >/dev/null 2>&1 &&
   { [ ! -f "$dir/CMakeCache.txt" ] || grep -q '^CMAKE_GENERATOR:INTERNAL=Ninja$' "$dir/CMakeCache.txt"; }; then
  opts=(-G Ninja "${opts[@]}")
fi
cmake -S "$here" -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
