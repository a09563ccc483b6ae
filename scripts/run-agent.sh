#!/usr/bin/env bash
# Runs the agent on this machine against the management-server double on
# 127.0.0.1: sets up and builds (unless --build is given), lays a stand-in
# macOS host root, writes the enrolment record naming the double, starts
# obelon-server-double with a short heartbeat timeout in its settings and a
# demo tip set listing 127.0.2.1, writes a signed local override file (the
# honey-port seeds begin after 1 s instead of 120 s and listen on 127.0.0.1
# only, honey-port attempts are reported every 10 s instead of 240 s, the
# demo tip set is the one tip-set source), then owk-obelon-agent
# --log-to-console=WARNING, and shows each cue the double receives as one
# line ("double: Received Cue ..."), with the agent's lines of WARNING and
# above; every line of the agent is in its log, whose path it prints.
# Its peer (scripts/demo-peer.py, python3) gives the agent two detections:
# it touches the honey ports from 127.0.3.1 and holds a connection to
# 127.0.2.1. Only loopback addresses are used. Ctrl-C (or SIGTERM) stops all.
#
#   --full-console   show every line of the agent on the console as well
#                    (owk-obelon-agent --log-to-console)
#   --build DIR      use the build in DIR (no setup, no build)
#   --seconds N      stop after N seconds: SIGTERM to the agent and the
#                    double; the script exits with the agent's status
#   --host-root DIR  lay the host root in DIR and keep it (default: a
#                    temporary folder removed at the end); DIR/run-agent/
#                    then keeps the double's output and its request log
#                    (double-requests.jsonl, one JSON object per request)
#   --port N         the double's port on 127.0.0.1 (default: a free one)
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)

build="" seconds="" host_root="" port=0 console_option=--log-to-console=WARNING
usage() { sed -n '2,26p' "$0" | sed 's/^# \{0,1\}//'; }
while [ $# -gt 0 ]; do
  case "$1" in
    --full-console) console_option=--log-to-console; shift ;;
    --build) build=${2:?--build needs a directory}; shift 2 ;;
    --seconds) seconds=${2:?--seconds needs a number}; shift 2 ;;
    --host-root) host_root=${2:?--host-root needs a directory}; shift 2 ;;
    --port) port=${2:?--port needs a number}; shift 2 ;;
    -h|--help) usage; exit 0 ;;
    *) echo "run-agent.sh: unknown option $1 (see --help)" >&2; exit 2 ;;
  esac
done
if [ -n "$seconds" ] && ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "run-agent.sh: --seconds takes a whole number" >&2; exit 2
fi
if ! [[ "$port" =~ ^[0-9]+$ ]] || [ "$port" -gt 65535 ]; then
  echo "run-agent.sh: --port takes a number up to 65535" >&2; exit 2
fi

if [ -z "$build" ]; then
  bash "$here/scripts/setup.sh"
  bash "$here/scripts/build.sh" plain
  build=$here/build/plain
fi
build=$(cd "$build" && pwd)
agent=$build/owk-obelon-agent
double=$build/obelon-server-double
override_file=$build/obelon-override-file
for program in "$agent" "$double" "$override_file"; do
  [ -x "$program" ] || { echo "run-agent.sh: $program is missing; build first" >&2; exit 1; }
done
[ -d "$build/trust" ] || { echo "run-agent.sh: $build/trust (development trust material) is missing" >&2; exit 1; }

keep_root=1
if [ -z "$host_root" ]; then
  host_root=$(mktemp -d "${TMPDIR:-/tmp}/owk-obelon-host.XXXXXX")
  keep_root=0
fi
mkdir -p "$host_root"
host_root=$(cd "$host_root" && pwd)
bash "$here/tools/fake-macos/lay-host-root.sh" "$host_root"
run_dir="$host_root/run-agent"
mkdir -p "$run_dir"
chmod 0700 "$run_dir"

double_pid="" agent_pid="" show_pid="" peer_pid=""
stop_all() {
  [ -n "$peer_pid" ] && kill -TERM "$peer_pid" 2>/dev/null || true
  [ -n "$peer_pid" ] && wait "$peer_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && kill -TERM "$agent_pid" 2>/dev/null || true
  [ -n "$agent_pid" ] && wait "$agent_pid" 2>/dev/null || true
  [ -n "$double_pid" ] && kill -TERM "$double_pid" 2>/dev/null || true
  [ -n "$double_pid" ] && wait "$double_pid" 2>/dev/null || true
  # The cue display ends by itself once the agent has ended.
  [ -n "$show_pid" ] && wait "$show_pid" 2>/dev/null || true
  agent_pid="" double_pid="" show_pid="" peer_pid=""
  if [ "$keep_root" = 0 ]; then rm -rf "$host_root"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# The demo's addresses, all on loopback: the tip set lists tip_address (a
# listener of the peer), and the peer touches the honey ports from
# honey_source; neither is on a whitelist (those hold 127.0.0.1 and 127.0.1.1).
tip_address=127.0.2.1 honey_source=127.0.3.1
tip_source=/api/tips/demo

# The double: a fresh server token, settings that shorten the heartbeat,
# and the demo tip set.
token=$(od -An -tx1 -N16 /dev/urandom | tr -d ' \n')
printf '{"qor.Application.Heartbeat.TimeoutSeconds": 10.0}\n' >"$run_dir/double-settings.json"
printf '["%s"]\n' "$tip_address" >"$run_dir/demo-tip-set.json"
: >"$run_dir/double.out"
(umask 077; : >"$run_dir/double-requests.jsonl")  # it holds the tokens
"$double" --port "$port" --server-token "$token" --settings "$run_dir/double-settings.json" \
  --dev-trust "$build/trust" --request-log "$run_dir/double-requests.jsonl" \
  --tip-set "$tip_source=$run_dir/demo-tip-set.json" \
  >"$run_dir/double.out" 2>"$run_dir/double.err" &
double_pid=$!
listening=""
for _ in $(seq 1 100); do
  listening=$(grep -m1 -o 'Listening on 127\.0\.0\.1:[0-9]*' "$run_dir/double.out" || true)
  [ -n "$listening" ] && break
  kill -0 "$double_pid" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$listening" ]; then
  if [ "$port" != 0 ]; then where=" on 127.0.0.1:$port (is the port taken?)"; else where=""; fi
  echo "run-agent.sh: the server double did not start$where:" >&2
  sed 's/^/  /' "$run_dir/double.err" >&2
  exit 1
fi
port=${listening##*:}
echo "Server double listening on 127.0.0.1:$port"

# The enrolment record names the double (the token file is private).
data_dir="$host_root/Library/Application Support/OrmsteadWorks/Obelon/Agent"
(umask 077; printf '{"fqdn": "127.0.0.1:%s", "token": "%s", "asset_groups": ["Demo"]}\n' "$port" "$token" \
  >"$data_dir/enrolment.json")

# The demo's settings, in force from the override watcher's first pass:
# the seeds' short delayed begin (it holds the agent's start-up) and the
# loopback address only, a short honey-port report interval, and the demo
# tip set as the only tip-set source (downloaded at start-up).
"$override_file" --dev-trust "$build/trust" --overrides \
  '{"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
    "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0,
    "qor.Honeyport.ConnectionAttempt.Aggregation.BatchIntervalSeconds": 10,
    "qor.TipSets.Sources": [{"ident": "demo_tip_set", "name": "Demo Tip Set", "source": "'"$tip_source"'"}]}' \
  "$data_dir/run-agent.also"

logs_dir="$host_root/Library/Logs/OrmsteadWorks/Obelon/Agent"
echo "Agent log (every line): $logs_dir/owk-obelon-agent.log"
if [ "$console_option" = --log-to-console ]; then
  echo "Console: the cues the double receives and every line of the agent"
else
  echo "Console: the cues the double receives and the agent's lines of WARNING and above (--full-console: all)"
fi
QOR_HOST_ROOT=$host_root "$agent" "$console_option" &
agent_pid=$!

# The peer, a child of this script: its connection to the tip-set address
# is reported as a process branch by the outbound audit (every 15 s), and
# its touches of the honey ports as one honey-port cue. Once the honey
# ports listen it prints the "Demo:" line: what to watch for, and the ports.
if command -v python3 >/dev/null; then
  python3 "$here/scripts/demo-peer.py" "$agent_pid" "$tip_address" "$honey_source" &
  peer_pid=$!
else
  echo "run-agent.sh: python3 is missing: the demo's peer does not run (no honey-port or process-branch cue)" >&2
fi

# One line per cue the double receives, for as long as the agent runs.
tail --pid="$agent_pid" -n +1 -F "$run_dir/double.out" 2>/dev/null | grep --line-buffered 'Received Cue' |
  sed -u 's/^/double: /' &
show_pid=$!

status=0
if [ -n "$seconds" ]; then
  for _ in $(seq 1 "$seconds"); do
    kill -0 "$agent_pid" 2>/dev/null || break
    sleep 1
  done
  kill -TERM "$agent_pid" 2>/dev/null || true
fi
wait "$agent_pid" || status=$?
agent_pid=""
exit "$status"
