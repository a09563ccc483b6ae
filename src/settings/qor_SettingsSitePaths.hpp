// Where the agent keeps its files on the host, and the module constants of
// the settings: the platform name, the log file name, the begin delay of
// the honey-port listeners and the decoy file's contents. The directories
// follow the platform the agent runs on (platform_facts().system: "Darwin",
// "Linux" or "Windows"); an unknown platform raises RuntimeError "Unable to
// assign paths for platform: <name>". The functions only form logical path
// text and never touch the disk (first-existing-file selection apart, which
// tests candidates through host_path()). Thread-safe.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_pytext.hpp"

namespace qor {

inline constexpr int TwoMinutes_InSeconds = 120;

// The host's system name: "Darwin" on macOS.
std::string PLATFORM_SYSTEM();
// "owk-obelon-agent.log".
const std::string& LOG_FILE_FULLNAME();
// 48 space-separated groups of eight binary digits (431 characters), each
// group the code of one printable ASCII character.
const std::string& HONEYFILE_CONTENTS_RAW();

// The platform's join of path components: a component that begins with the
// separator replaces what came before; an empty one adds a trailing
// separator; nothing is normalised.
std::string site_path_join(std::string_view first, const std::vector<std::string>& more, char separator = '/');
// Everything before the last "/", trailing "/" removed unless only "/"
// remain; "" for a path without "/".
std::string path_directory_part(std::string_view path);

std::string get_site_data_path_of(const std::vector<std::string>& parts);
std::string get_site_logs_path_of(const std::vector<std::string>& parts);
std::string get_site_debug_logs_path_of(const std::vector<std::string>& parts);
std::string get_sys_executable_directory();
std::string get_sys_executable_directory_path_of(const std::vector<std::string>& parts);

// The data, log and debug-log directories joined with the given parts;
// with none, the directory itself. On macOS:
// "/Library/Application Support/OrmsteadWorks/Obelon/Agent",
// "/Library/Logs/OrmsteadWorks/Obelon/Agent" and the data directory + "Debug".
template <class... P>
std::string get_site_data_path(const P&... parts) { return get_site_data_path_of({std::string(parts)...}); }
template <class... P>
std::string get_site_logs_path(const P&... parts) { return get_site_logs_path_of({std::string(parts)...}); }
template <class... P>
std::string get_site_debug_logs_path(const P&... parts) { return get_site_debug_logs_path_of({std::string(parts)...}); }
template <class... P>
std::string get_sys_executable_directory_path(const P&... parts) {
  return get_sys_executable_directory_path_of({std::string(parts)...});
}

// The first entry that names an existing regular file (links followed, a
// directory does not count), tested afresh on each call; else `default_value`.
Json try_select_first_existing_file(const std::vector<std::string>& file_list, const Json& default_value = nullptr);

// Whether a logical path lies inside the data or the log directory: absolute,
// no ".." segment, no control character (a NUL would end the path that the
// file system sees before the text ends), and (after resolving links on the
// host) below one of them.
bool is_confined_to_site_directories(std::string_view logical_path);

// Whether two absolute logical paths name the same file or folder on the
// host: equal once lexically normal (no "." segment, no doubled or trailing
// "/"), equal once the links on the host are resolved, or one existing file
// (the same device and inode: a hard link, or another spelling that a
// case-insensitive volume takes for the same name).
bool names_same_host_path(std::string_view first, std::string_view second);

}  // namespace qor
