// The file operations the disk queue and the exporter share: OSError with
// Python's texts, private directories (0700) and files (0600, O_NOFOLLOW,
// close-on-exec), whole writes, appends in one write, new-only files and
// replacement through a temporary file.
//
// Stateless; any thread may call. Every operation blocks on the file system
// and raises OSError (FileNotFoundError, FileExistsError, PermissionError)
// on failure.
#pragma once

#include <fcntl.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "common/qor_filetools.hpp"

namespace qor::storagefiles {

// Open flags every storage file gets: no link followed, closed on exec.
inline constexpr int kOpenFlags = O_NOFOLLOW | O_CLOEXEC;

using qor::raise_os_error;

// os.path.join of two parts.
inline std::string join(std::string_view directory, std::string_view name) { return path_join(directory, name); }

// Whether something exists at `path` (links not followed).
bool lexists(const std::string& path);

// Creates `path` and its missing parents, each new directory 0700. An
// existing directory is no failure; an existing non-directory is
// FileExistsError.
void make_directories(const std::string& path);

// Writes all of `data` to `fd`, retrying interrupted and partial writes.
void write_all(int fd, std::string_view data, const std::string& path);

// Appends `data` to `path` (created 0600) in one write on an O_APPEND
// descriptor, so records of concurrent callers never mix.
void append_file(const std::string& path, std::string_view data);

// Creates `path` as a new file (FileExistsError when something is there)
// holding `data`.
void create_new_file(const std::string& path, std::string_view data);

// How `write_file_atomically` creates the new file.
struct AtomicWriteOptions {
  // Mode of the new file (the umask does not apply).
  mode_t mode = 0600;
  // Where a file already stands at the path, the new one takes its owner,
  // group and mode instead (a host file such as "/etc/hosts").
  bool keep_owner_and_mode = false;
  // The temporary file; empty: `temporary_path_for(path)`.
  std::string temp_path;
};

// The temporary file `write_file_atomically` uses by default: the target's
// name with ".tmp" appended, in the same directory.
std::string temporary_path_for(const std::string& path);

// The one way to replace a file that must survive a crash or a power cut.
// Writes `data` to a temporary file in the target's directory (a leftover
// of an interrupted write is removed first; then O_EXCL|O_NOFOLLOW|
// O_CLOEXEC), fsyncs it, renames it over `path` and fsyncs the directory.
// Afterwards the path holds either its old bytes or all of the new ones;
// on failure the temporary file is removed and OSError names `path`.
void write_file_atomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// Removes a temporary file an interrupted atomic write of `path` left.
void remove_stale_temporary(const std::string& path, const std::string& temp_path = {});

// write_file_atomically with an explicit temporary file, mode 0600.
void replace_file(const std::string& path, const std::string& temp_path, std::string_view data);

// Whether outside text can name one file in a directory: not empty, no "/"
// and no NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace qor::storagefiles
