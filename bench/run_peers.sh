#!/usr/bin/env bash
# Runs each hot path's benchmark beside its peer, interleaved in one run and
# pinned to one core (the server double runs on any core), and prints the
# figures and ratios each benchmark reports as counters.
#   bench/run_peers.sh BUILD_DIR [CORE]   (QOR_BENCH: another benchmark program)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build="${1:?build folder}"
core="${2:-3}"
filter='BM_CuePostVersusPeer|BM_CueJsonVersusPeer|BM_ProcessScanVersusPsutil|BM_DiskQueueVersusPeer|BM_OutboundPassVersusPsutil'
json=$(mktemp)
trap 'rm -f "$json"' EXIT
taskset -c "$core" "${QOR_BENCH:-$build/qor_bench}" --benchmark_filter="$filter" --benchmark_format=json >"$json" 2>/dev/null
/usr/bin/python3 - "$json" <<'PY'
import json, sys
report = json.load(open(sys.argv[1]))
for run in report["benchmarks"]:
    print(run["name"])
    if run.get("error_occurred"):
        print("  error:", run.get("error_message"))
        continue
    skip = {"name", "run_name", "run_type", "repetitions", "repetition_index", "threads", "iterations",
            "real_time", "cpu_time", "time_unit", "family_index", "per_family_instance_index", "aggregate_name"}
    for key, value in run.items():
        if key not in skip:
            print("  %-28s %12.3f" % (key, value) if isinstance(value, float) else "  %-28s %s" % (key, value))
PY
"$here/count_syscalls.sh" "$build"
