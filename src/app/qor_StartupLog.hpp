// The start-up log "owk-obelon-agent-apphost.log" in the site log directory:
// a small append-only file that records what happens before the agent's own
// logging exists and at the very end of a run (the start line, the loading
// steps, unexpected failures, the exit line).
//
// Every entry opens the file (O_APPEND | O_CREAT | O_NOFOLLOW, created
// 0600; the directory is never created), writes the entry in one write and
// closes it. When that fails for any reason the message alone goes to
// standard output. Written by the main program on the main thread only;
// no lock.
#pragma once

#include <string>
#include <string_view>

#include "settings/qor_SettingsSitePaths.hpp"

namespace qor::application {

inline constexpr std::string_view kStartupLogName = kStartupLogFileName;

// The file as the host sees it (through host_path()).
std::string startup_log_path();
// "2024-03-05 14:07:09 -/- " of the current local time.
std::string startup_log_timestamp();

// Appends [time stamp prefix] + message + end; on failure prints the
// message and a line feed on standard output.
void _write_log(std::string_view message, bool timestamp = true, std::string_view end = "\n");
// Appends the exception being handled, one entry per line of its report
// ("TypeName: text" for each failure of the chain, earliest first, with the
// "During handling ..." line between two); nothing when none is being
// handled. The report's blank lines and its "Traceback (most recent call
// last):" headers are left out: a C++ failure carries no frames to follow
// them.
void _write_log_exception();

}  // namespace qor::application
