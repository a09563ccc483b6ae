// The file operations the disk queue and the exporter share: OSError with
// Python's texts, private directories (0700) and files (0600, O_NOFOLLOW,
// close-on-exec), whole writes, appends in one write, new-only files and
// replacement through a temporary file, whole or streamed.
//
// Stateless apart from the directory-sync test hook; any thread may call. Every operation blocks on the file system
// and raises OSError (FileNotFoundError, FileExistsError, PermissionError)
// on failure.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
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
  // A fixed temporary file in the target's directory, for a path that only
  // one writer at a time replaces (a leftover there is removed first).
  // Empty: a name of this write's own, `<name>.tmp-<pid>-<random>`, so
  // concurrent writers of one path never touch each other's files.
  std::string temp_path;
};

// Whether `name` is one of the temporary names writes of the file named
// `target_name` use by default: `<target_name>.tmp-<digits>-<digits>`.
bool is_temporary_name_for(std::string_view name, std::string_view target_name);

// Removes every file of the default temporary pattern beside `path` (what
// writes interrupted by a crash left), whichever process wrote it; for an
// owner to call at start, before it writes `path` itself. A missing
// directory is nothing to remove. The number removed; raises OSError.
std::size_t remove_stale_temporaries(const std::string& path);

// A file written in pieces that appears at its path only whole: the bytes go
// to a temporary file beside the target (created O_EXCL|O_NOFOLLOW|O_CLOEXEC),
// and `commit` syncs it, renames it over the target (a link standing there is
// replaced, never written through) and syncs the directory. Dropped without a
// commit (a failure, an exception), it removes its temporary file and the
// target keeps its old bytes. Leftovers of the default pattern whose writer
// process has ended are removed when it is made. One thread uses an object.
class AtomicFileWriter {
 public:
  // Beside `path`, whose directory must exist; errors name `path`.
  explicit AtomicFileWriter(const std::string& path, const AtomicWriteOptions& options = {});
  // `name` (a plain file name) inside the directory open at `directory_fd`,
  // which the caller keeps open until the writer is gone; errors name
  // `shown`.
  AtomicFileWriter(int directory_fd, std::string name, std::string shown, mode_t mode = 0600);
  ~AtomicFileWriter();
  AtomicFileWriter(const AtomicFileWriter&) = delete;
  AtomicFileWriter& operator=(const AtomicFileWriter&) = delete;

  void write(std::string_view data);
  // Syncs the file and renames it over the target. Then, unless the caller
  // syncs the directory itself later (many files in one directory), the
  // directory is synced: a failure of that last step is logged, not raised,
  // since the file is in place by then.
  void commit(bool sync_directory = true);

 private:
  void open_temporary(const std::string& temp_name, mode_t mode, const struct stat* keep);
  void discard() noexcept;

  int own_directory_fd_ = -1;  // opened by the path constructor
  int directory_fd_ = -1;
  std::string name_;
  std::string temp_name_;
  std::string shown_;
  int fd_ = -1;
};

// Syncs the directory open at `directory_fd` after renames into it; a
// failure is logged with `shown`, not raised (the renames stand).
void sync_directory_after_rename(int directory_fd, const std::string& shown);

// The one way to replace a file that must survive a crash or a power cut:
// an `AtomicFileWriter` given all of `data` at once. Afterwards the path
// holds either its old bytes or all of the new ones; on failure OSError names
// `path` and nothing is left behind. Once the rename is done the write has
// succeeded, whatever the directory sync says.
void write_file_atomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options = {});

// write_file_atomically with an explicit temporary file, mode 0600.
void replace_file(const std::string& path, const std::string& temp_path, std::string_view data);

// Test hook: the call that syncs a directory (fsync by default); none puts
// the default back.
void set_directory_sync_for_testing(int (*sync)(int fd));

// Whether outside text can name one file in a directory: not empty, no "/"
// and no NUL, not "." or "..".
bool is_plain_file_name(std::string_view name);

}  // namespace qor::storagefiles
