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
// The start-up log's name in the site log directory.
inline constexpr std::string_view kStartupLogFileName = "owk-obelon-agent-apphost.log";
// The one-agent lock's name in the site data directory.
inline constexpr std::string_view kAgentLockFileName = "owk-obelon-agent.lock";
// Appended to a containment state path: where a file there that does not
// load as containment state is moved aside.
inline constexpr std::string_view kContainmentAsideSuffix = ".unloadable";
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

// How one path stands to another: the same file or folder, inside it, or
// holding it inside.
enum class PathRelation { kUnrelated, kSame, kInside, kHolds };

// A name as a volume that ignores case and Unicode normalisation (macOS's
// by default) compares it: NFKC with Unicode case folding, so that an
// upper-case or decomposed letter, a Kelvin sign for "k" or a long s for
// "s" fold to one text. The fold takes a few more spellings for one than
// such a volume does (compatibility forms, ignorable characters), which
// only makes a comparison that refuses a name refuse more; bytes that are
// not UTF-8 fold to the replacement character.
std::string fold_as_volume_name(std::string_view text);

// How two absolute logical paths stand to each other as texts: lexically
// normal (no "." segment, no doubled or trailing "/") and folded by
// `fold_as_volume_name`.
PathRelation lexical_path_relation(std::string_view first, std::string_view second);

// An absolute logical path as the host comparisons see it, read from the
// host once: lexically normal and folded by `fold_as_volume_name`, with the
// host's links resolved, and the identity (device, inode) of the file it
// names.
class HostPath {
 public:
  explicit HostPath(std::string_view logical_path);
  // How this path stands to `other` on the host: the same when lexically the
  // same, when the host's links resolve both to one path, or when both are
  // one existing file (a hard link, or a spelling that the volume takes for
  // the same name); else inside or holding, lexically or with the links
  // resolved; else unrelated. An empty path is unrelated to any.
  PathRelation relation_to(const HostPath& other) const;

 private:
  std::string lexical_;
  std::string resolved_;  // empty when the host could not resolve it
  bool exists_ = false;
  unsigned long long device_ = 0, inode_ = 0;
};

// HostPath(first).relation_to(HostPath(second)).
PathRelation host_path_relation(std::string_view first, std::string_view second);

// Whether two absolute logical paths name the same file or folder on the
// host (host_path_relation gives kSame).
bool names_same_host_path(std::string_view first, std::string_view second);

}  // namespace qor
