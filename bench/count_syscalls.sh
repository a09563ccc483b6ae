#!/usr/bin/env bash
# System calls of one full process record read (Process::open and the nine
# record attributes), ours and psutil's, counted with strace over 500 reads
# of one sleeping process less a run of none.
#   bench/count_syscalls.sh BUILD_DIR
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
bench="${QOR_BENCH:-${1:?build folder}/qor_bench}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
total() { awk '$NF == "total" { print $4 }' "$1"; }
# Both sides read the same sleeping process, with no descriptor beyond 0-2.
/usr/bin/python3 -c 'import os; os.closerange(3, 65536); os.execv("/bin/sleep", ["sleep", "3600"])' \
  </dev/null >/dev/null 2>&1 &
child=$!
trap 'kill "$child" 2>/dev/null; rm -rf "$out"' EXIT
sleep 0.1
ours() {
  QOR_RECORD_PID=$child strace -f -c -o "$out/ours.$1" "$bench" --benchmark_filter="BM_ProcessRecordOneChild/$1/" \
    >/dev/null 2>&1
  total "$out/ours.$1"
}
peer() {
  strace -f -c -o "$out/peer.$1" /usr/bin/python3 "$here/peers/psutil_scan.py" --one "$child" "$1"
  total "$out/peer.$1"
}
o0=$(ours 0); o500=$(ours 500); p0=$(peer 0); p500=$(peer 500)
fds=$(ls /proc/"$child"/fd | wc -l)
awk -v o0="$o0" -v o5="$o500" -v p0="$p0" -v p5="$p500" -v fds="$fds" 'BEGIN {
  printf "syscalls per full record read of a process with %d descriptors: ours %.1f, psutil %.1f\n",
         fds, (o5 - o0) / 500, (p5 - p0) / 500 }'
