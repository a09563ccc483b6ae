#!/usr/bin/env bash
# System calls of one cue post over TLS on the client's side: ours (resumed,
# as the agent posts, and with a full handshake) and the OpenSSL floor (full
# and resumed). Each benchmark runs under strace -f -ff, which writes one
# file per thread; the posts run on the benchmark's main thread, one
# connect() each, so the calls of that thread from its 20th connect to its
# last, over the connects between, are the calls of one post. The double's
# own process is left out.
#   bench/count_tls_syscalls.sh BUILD_DIR   (QOR_BENCH: another benchmark program)
set -euo pipefail
bench="${QOR_BENCH:-${1:?build folder}/qor_bench}"
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
per_post() {
  rm -f "$out"/t.*
  strace -f -ff -o "$out/t" "$bench" --benchmark_filter="$1" --benchmark_min_time=0.5 >/dev/null 2>&1
  local main
  main=$(grep -l '^execve(".*qor_bench' "$out"/t.* | head -1)
  awk '/^connect\(.*127\.0\.0\.1/ { n++; if (n == 20) start = NR; last = NR }
       END { if (n > 21) printf "%.1f", (last - start) / (n - 20); else printf "n/a" }' "$main"
}
# (A benchmark program without one of these says n/a for it; one whose
# benchmarks take no "resumed" argument is counted in the full rows.)
for way in '^BM_CuePostOurs/resumed:1/' '^BM_CuePostOurs/(resumed:0/)?min_time' \
           '^BM_TlsFloorOpenSslPost/resumed:1/' '^BM_TlsFloorOpenSslPost/(resumed:0/)?min_time'; do
  printf "%-40s %s system calls per post\n" "$way" "$(per_post "$way")"
done
