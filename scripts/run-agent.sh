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
exec "$here/build/plain/owk-obelon-agent" "$@"
