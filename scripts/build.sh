#!/usr/bin/env bash
# Configures and builds one flavour of the agent into build/<flavour>.
#   scripts/build.sh [plain|asan|tsan] [extra cmake args...]
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
flavour=${1:-plain}; shift || true
# Line tables only (-g1): backtraces keep file and line, builds and links
# stay fast. The sanitizer builds compile without optimisation: it hides no
# report, and UBSan's checks make optimising twice as slow.
case "$flavour" in
  plain) opts=("-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O2 -g1 -DNDEBUG") ;;
  asan)  opts=(-DQOR_SANITIZE=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  tsan)  opts=(-DQOR_TSAN=ON -DQOR_BUILD_BENCH=OFF "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O0 -g1 -DNDEBUG") ;;
  *) echo "unknown flavour: $flavour" >&2; exit 2 ;;
esac
[ "${CI:-}" = "true" ] && opts+=(-DQOR_WERROR=ON)
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S "$here" -B "$here/build/$flavour" -DCMAKE_BUILD_TYPE=RelWithDebInfo "${opts[@]}" "$@" >/dev/null
cmake --build "$here/build/$flavour" -j "$jobs"
