#!/bin/sh
# The guard of the host's own folders around every CTest test: no test,
# tool or benchmark writes outside its temporary folders and the build
# tree. `before` (a fixture set-up, run first) notes which of the agent's
# host folders do not exist; `after` (the fixture's clean-up, run once
# every test is done) fails, naming what is there, when one of them exists
# now. A folder that existed before the tests is not watched, so a
# developer machine that has one passes.
#   host_paths_guard.sh before|after STATE_FILE
set -eu
# The site folders of the macOS agent, and those of the Linux defaults.
watched="/Library /var/lib/owk-obelon-agent /var/log/owk-obelon-agent"
mode=${1:?before or after} state=${2:?state file}
case "$mode" in
  before)
    : >"$state"
    for path in $watched; do
      [ -e "$path" ] || [ -L "$path" ] || echo "$path" >>"$state"
    done
    ;;
  after)
    [ -f "$state" ] || { echo "host_paths_guard.sh: no $state; the before step did not run" >&2; exit 1; }
    status=0
    while IFS= read -r path; do
      [ -e "$path" ] || [ -L "$path" ] || continue
      echo "$path did not exist before the tests and exists after them: a test wrote outside its" \
        "temporary folders (every agent run needs a temporary QOR_HOST_ROOT). It holds:"
      find "$path" -maxdepth 6 2>/dev/null | head -n 40 | sed 's/^/  /'
      echo "Remove it (rm -rf '$path') once the writer is found, or later runs cannot see it."
      status=1
    done <"$state"
    exit "$status"
    ;;
  *) echo "host_paths_guard.sh: before or after, not $mode" >&2; exit 2 ;;
esac
