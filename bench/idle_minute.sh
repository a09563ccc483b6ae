#!/usr/bin/env bash
# The CPU of an idle minute: the agent under the demo's settings
# (scripts/run-agent.sh, its own temporary host root and server double on
# 127.0.0.1) beside the Python peer agent that only ticks and beats
# (bench/peers/idle_agent.py, posting its beats to the same double), both
# measured over the same minute by their whole process's CPU
# (/proc/<pid>/stat utime + stime, which counts the threads that ended too).
# The first WARM seconds after the start are left out. It also counts the
# agent's threads seen over the minute (sampled every half second: a lower
# bound of the threads it started).
#   bench/idle_minute.sh BUILD_DIR [SECONDS [WARM]]   (defaults 60 and 30)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:?build folder}" && pwd)
seconds=${2:-60}
warm=${3:-30}
root=$(mktemp -d "${TMPDIR:-/tmp}/qor-idle-minute.XXXXXX")
run_pid="" peer_pid=""
finish() {
  [ -n "$peer_pid" ] && kill -TERM "$peer_pid" 2>/dev/null && wait "$peer_pid" 2>/dev/null || true
  [ -n "$run_pid" ] && kill -TERM "$run_pid" 2>/dev/null && wait "$run_pid" 2>/dev/null || true
  rm -rf "$root"
}
trap finish EXIT
bash "$here/scripts/run-agent.sh" --build "$build" --host-root "$root" --seconds $((warm + seconds + 10)) \
  >"$root.out" 2>&1 &
run_pid=$!

# The agent: the process of this build's executable whose host root is ours.
agent=""
for _ in $(seq 1 200); do
  for dir in /proc/[0-9]*; do
    [ "$(readlink "$dir/exe" 2>/dev/null)" = "$build/owk-obelon-agent" ] || continue
    tr '\0' '\n' <"$dir/environ" 2>/dev/null | grep -qx "QOR_HOST_ROOT=$root" || continue
    agent=${dir#/proc/}
  done
  [ -n "$agent" ] && break
  sleep 0.1
done
[ -n "$agent" ] || { echo "idle_minute.sh: the agent did not start (see $root.out)" >&2; exit 1; }
port=$(grep -m1 -o 'Listening on 127\.0\.0\.1:[0-9]*' "$root/run-agent/double.out" | sed 's/.*://')
/usr/bin/python3 "$here/bench/peers/idle_agent.py" "https://127.0.0.1:$port/api/cues" &
peer_pid=$!

cpu_ms() {  # utime + stime of process $1, in milliseconds
  local fields
  fields=$(sed 's/.*) //' "/proc/$1/stat")
  awk -v hz="$(getconf CLK_TCK)" '{ printf "%.0f", ($12 + $13) * 1000 / hz }' <<<"$fields"
}
sleep "$warm"
agent0=$(cpu_ms "$agent") peer0=$(cpu_ms "$peer_pid")
declare -A tids=()
# The pause between samples starts no process: a process started every half
# second would be work for the agent (which reads every new process) that
# the peer does not do.
exec {pause}<> <(:)
end=$((SECONDS + seconds))
while [ "$SECONDS" -lt "$end" ]; do
  for task in /proc/"$agent"/task/*; do tids[${task##*/}]=1; done
  read -r -t 0.5 -u "$pause" || true
done
agent1=$(cpu_ms "$agent") peer1=$(cpu_ms "$peer_pid")
printf 'idle %s s: agent %d ms CPU (%d threads seen), Python peer %d ms CPU\n' "$seconds" \
  $((agent1 - agent0)) "${#tids[@]}" $((peer1 - peer0))
rm -f "$root.out"
