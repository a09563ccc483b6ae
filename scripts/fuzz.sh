#!/usr/bin/env bash
# Fuzzes the harnesses of tests/fuzz/ with libFuzzer (clang, ASan+UBSan).
#   scripts/fuzz.sh [SECONDS] [HARNESS...]
# SECONDS per harness (default 60); HARNESS as "fuzz_json_loads" or
# "json_loads" (default: every tests/fuzz/fuzz_*.cpp). Needs
# `scripts/setup.sh --fuzz`. Builds into build/fuzz; each harness starts
# from its corpus in tests/fuzz/corpus/<harness>/ and keeps the inputs it
# finds in build/fuzz/work/<harness>/corpus/. Every crashing, leaking,
# hanging or memory-exhausting input is copied into the harness's corpus,
# where the ordinary builds replay it as a regression case.
# QOR_FUZZ_JOBS harnesses run at once (default 2); QOR_BUILD_JOBS compile
# jobs (default: all cores).
# Exits non-zero when any harness found something.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
seconds=60
if [[ ${1:-} =~ ^[0-9]+$ ]]; then seconds=$1; shift; fi
jobs=${QOR_FUZZ_JOBS:-2}
cc=${QOR_FUZZ_CC:-clang-14}
cxx=${QOR_FUZZ_CXX:-clang++-14}
if ! command -v "$cxx" >/dev/null; then
  echo "$cxx is missing: run scripts/setup.sh --fuzz first" >&2
  exit 2
fi

harnesses=()
if [ $# -eq 0 ]; then
  for src in "$here"/tests/fuzz/fuzz_*.cpp; do harnesses+=("$(basename "$src" .cpp)"); done
else
  for name in "$@"; do
    name=${name%.cpp}
    [[ $name == fuzz_* ]] || name=fuzz_$name
    if [ ! -f "$here/tests/fuzz/$name.cpp" ]; then
      echo "no harness tests/fuzz/$name.cpp" >&2
      exit 2
    fi
    harnesses+=("$name")
  done
fi

build=$here/build/fuzz
CC=$cc CXX=$cxx cmake -S "$here" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -g1" -DQOR_FUZZ=ON >/dev/null
cmake --build "$build" -j "${QOR_BUILD_JOBS:-$(nproc 2>/dev/null || echo 2)}" --target "${harnesses[@]}"

fuzz_one() {
  local name=$1 work=$build/work/$1
  local corpus=$here/tests/fuzz/corpus/$name
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts" "$corpus"
  set +e
  "$build/fuzz/$name" -max_total_time="$seconds" -timeout=25 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" "$corpus" \
    >"$work/log" 2>&1
  local rc=$?
  set -e
  local execs found=0
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  for artifact in "$work"/artifacts/*; do
    [ -f "$artifact" ] || continue
    cp "$artifact" "$corpus/$(basename "$artifact")"
    found=$((found + 1))
  done
  echo "$name: ${execs:-?} executions, $found findings (exit $rc; log $work/log)"
  [ "$found" -eq 0 ] && [ "$rc" -eq 0 ]
}
export -f fuzz_one
export build here seconds

printf '%s\n' "${harnesses[@]}" | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$@"' _ {}
