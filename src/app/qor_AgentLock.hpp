// One agent per host: the run holds an exclusive lock (flock) on
// "owk-obelon-agent.lock" in the site data directory for the life of the
// process, taken before the agent touches its log, backlog, honey ports or
// containment. The file holds the holder's pid for the line a second start
// prints. The lock ends with the process (its descriptor is never closed;
// close-on-exec keeps it from the processes the agent starts), so a killed
// agent leaves nothing that stops the next start.
#pragma once

#include <string>

#include "common/qor_errors.hpp"

namespace qor::application {


// Takes the lock on `<data dir>/owk-obelon-agent.lock` (the directory is
// made when missing) and writes this process's pid into it. Throws
// RuntimeError("Another agent (pid N) runs on this host") when another
// process holds it, OSError when the file cannot be opened or locked. A second call in a process that holds it already for
// the same file returns at once.
void hold_agent_lock();

}  // namespace qor::application
