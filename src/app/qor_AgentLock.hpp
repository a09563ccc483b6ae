// One agent per host: the run holds an exclusive lock (flock) on
// "owk-obelon-agent.lock" in the site data directory for the life of the
// process, taken before the agent touches its log, backlog, honey ports or
// containment. The file holds the holder's pid for the line a second start
// prints. The lock ends with the process (its descriptor is never closed;
// close-on-exec keeps it from the processes the agent starts), so a killed
// agent leaves nothing that stops the next start.
//
// Only a regular file of the agent's own user with one name is taken as
// the lock file. Anything else at the path (a link, a FIFO, a socket or
// device, another user's file, a file with more names) is replaced by a
// fresh file through a rename, which never writes into, truncates or
// follows what stood there, and the start-up log says so: another user's
// lock on a file of theirs does not stop the agent. A folder there is not
// removed: the start fails with its line. Each lock is checked to be on the
// file the path names after it was taken, so two starts that replace the
// file at once end with one holder.
//
// Blocks on the file system only; the main thread calls it, once.
#pragma once

#include <string>

#include "common/qor_errors.hpp"

namespace qor::application {

// Takes the lock on `<data dir>/owk-obelon-agent.lock` (the directory is
// made when missing) and writes this process's pid into it. Throws
// RuntimeError("Another agent (pid N) runs on this host") when another
// process holds it, OSError when the file cannot be opened, replaced or
// locked (a folder at the path among them). A second call in a process that
// holds it already for the same file returns at once.
void hold_agent_lock();

}  // namespace qor::application
