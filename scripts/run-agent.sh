#!/usr/bin/env bash
# Sets up, builds and runs the agent on this machine against a demo host
# root (stand-in macOS commands and site directories under build/demo-host).
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bash "$here/scripts/setup.sh"
bash "$here/scripts/build.sh" plain
export QOR_HOST_ROOT=${QOR_HOST_ROOT:-$here/build/demo-host}
if [ -x "$here/tools/fake-macos/lay-host-root.sh" ]; then
  bash "$here/tools/fake-macos/lay-host-root.sh" "$QOR_HOST_ROOT"
fi
# The demo enrolment: the management server is the local test double.
data_dir="$QOR_HOST_ROOT/Library/Application Support/OrmsteadWorks/Obelon/Agent"
if [ -d "$data_dir" ] && [ ! -e "$data_dir/enrolment.json" ]; then
  (umask 077; printf '{"fqdn": "127.0.0.1:8443", "token": "demo-server-token", "asset_groups": ["Demo"]}\n' \
    >"$data_dir/enrolment.json")
fi
echo "Agent log: $QOR_HOST_ROOT/Library/Logs/OrmsteadWorks/Obelon/Agent/owk-obelon-agent.log (Ctrl-C stops the agent)"
exec "$here/build/plain/owk-obelon-agent" "$@"
