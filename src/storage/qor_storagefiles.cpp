/*
 * Performs blocking POSIX file work and turns failed calls into OSError naming a path. Its centre
 * is a replace sequence: a temporary file is created beside the target, filled, synced, closed and
 * renamed over it, after which the directory is synced so the new name lasts too. Both steps use
 * one open directory descriptor, so they act in the same directory even if its path is renamed
 * meanwhile. Temporary names carry the writer's pid, which lets later writes tell abandoned files
 * from ones in use. Plain appends and new-only creation take a shorter path through one shared
 * open, write and close helper.
 */
#include "storage/qor_storagefiles.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <optional>
#include <random>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"

namespace qor::storagefiles {

// Any lstat failure counts as absent, a denied parent directory included; a dangling link counts
// as present.
bool lexists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

// Grows the path one slash at a time: "/a/b" gives "" (skipped), "/a", then "/a/b". EEXIST is
// accepted at every step, so a directory another process makes meanwhile does no harm.
void make_directories(const std::string& path) {
  if (path.empty()) raise_os_error(ENOENT, path);
  std::size_t pos = 0;
  while (pos <= path.size()) {
    std::size_t next = path.find('/', pos);
    if (next == std::string::npos) next = path.size();
    const std::string partial = path.substr(0, next);
    pos = next + 1;
    if (partial.empty() || partial == "." || partial == "..") continue;
    if (::mkdir(partial.c_str(), 0700) != 0 && errno != EEXIST) raise_os_error(errno, partial);
  }
  struct stat st {};
  // EEXIST above does not tell a directory from a file, so the final path is checked here. stat
  // follows links, so a link to a directory passes.
  if (::stat(path.c_str(), &st) != 0) raise_os_error(errno, path);
  if (!S_ISDIR(st.st_mode)) raise_os_error(EEXIST, path);
}

void write_all(int fd, std::string_view data, const std::string& path) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t w = ::write(fd, data.data() + done, data.size() - done);
    if (w < 0) {
      if (errno == EINTR) continue;
      raise_os_error(errno, path);
    }
    done += static_cast<std::size_t>(w);
  }
}

namespace {

void write_new(const std::string& path, int flags, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags | kOpenFlags, 0600);
  if (fd < 0) raise_os_error(errno, path);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    throw;
  }
  // Some file systems report a delayed write error only at close, so its result counts as part of
  // the write.
  if (::close(fd) != 0) raise_os_error(errno, path);
}

}  // namespace

void append_file(const std::string& path, std::string_view data) { write_new(path, O_APPEND, data); }

void create_new_file(const std::string& path, std::string_view data) { write_new(path, O_EXCL, data); }

namespace {

const LoggingModule& storagefiles_logger() {
  static const LoggingModule logger("qor_storagefiles");
  return logger;
}

// Null selects fsync. Atomic, because a test may set it while other threads commit.
std::atomic<int (*)(int)> directory_sync_for_testing{nullptr};

// The sync that reaches the medium: on macOS fsync leaves the bytes in the
// drive's cache, F_FULLFSYNC flushes them.
int sync_file(int fd) {
#ifdef F_FULLFSYNC
  // A file system may refuse this request; the plain fsync below then decides the result.
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

// Purely textual: "a/b" gives "a", "/hosts" gives "/", and "x" gives ".", so the result can always
// be opened as a directory.
std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

// A path ending in a slash gives an empty name, which the writer's constructor then refuses
// through is_plain_file_name.
std::string base_name_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool is_digits(std::string_view text) {
  return !text.empty() && text.find_first_not_of("0123456789") == std::string_view::npos;
}

constexpr std::string_view kTemporaryInfix = ".tmp-";

// The writer's pid a default temporary name carries; none when it is not
// such a name or the number is no pid.
std::optional<pid_t> temporary_writer_pid(std::string_view name, std::string_view target_name) {
  if (!is_temporary_name_for(name, target_name)) return std::nullopt;
  const std::string_view rest = name.substr(target_name.size() + kTemporaryInfix.size());
  const std::string_view digits = rest.substr(0, rest.find('-'));
  pid_t pid = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (error != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

std::string unique_temporary_name(std::string_view target_name) {
  // One generator per thread needs no lock. Names may still collide, which O_EXCL in
  // open_temporary detects.
  static thread_local std::mt19937_64 random{std::random_device{}()};
  return std::string(target_name) + std::string(kTemporaryInfix) + std::to_string(::getpid()) + "-" +
         std::to_string(random() % 1000000000ULL);
}

// Calls `visit` with the name of every entry of the directory open at
// `directory_fd`; raises OSError naming `shown`.
template <class Visit>
void for_each_entry(int directory_fd, const std::string& shown, Visit visit) {
  // closedir closes the descriptor it was given, so a duplicate is handed over and the caller's
  // stays open. Duplicates share one read position, hence the rewind before reading.
  const int fd = ::dup(directory_fd);
  if (fd < 0) raise_os_error(errno, shown);
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(fd);
    raise_os_error(err, shown);
  }
  ::rewinddir(dir);
  // Names are gathered first, so a visitor may delete entries without disturbing the listing, and
  // may throw with the stream already closed.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) names.emplace_back(entry->d_name);
  ::closedir(dir);
  for (const std::string& name : names) visit(name);
}

// Removes what writes of `target_name` left when their process ended before
// the rename: a temporary file of a live process (this one included) may
// be in use and stays.
void remove_leftovers_of_ended_writers(int directory_fd, const std::string& target_name, const std::string& shown) {
  for_each_entry(directory_fd, shown, [&](const std::string& name) {
    const std::optional<pid_t> pid = temporary_writer_pid(name, target_name);
    // Another thread of this process may still be writing under this pid.
    if (!pid || *pid == ::getpid()) return;
    // Signal 0 only probes. Success or EPERM means the process exists; ESRCH alone proves it has
    // ended.
    if (::kill(*pid, 0) == 0 || errno != ESRCH) return;
    struct stat st {};
    if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
    ::unlinkat(directory_fd, name.c_str(), 0);
  });
}

}  // namespace

// Needs exactly two digit groups: for "q", "q.tmp-12-34" matches, while "q.tmp-12" and
// "q.tmp-1-2-3" do not.
bool is_temporary_name_for(std::string_view name, std::string_view target_name) {
  if (target_name.empty() || !name.starts_with(target_name)) return false;
  std::string_view rest = name.substr(target_name.size());
  if (!rest.starts_with(kTemporaryInfix)) return false;
  rest.remove_prefix(kTemporaryInfix.size());
  const std::size_t dash = rest.find('-');
  return dash != std::string_view::npos && is_digits(rest.substr(0, dash)) && is_digits(rest.substr(dash + 1));
}

// Unlike the constructor's tidying, this does not ask whether the writer still lives, so calling
// it during a write of the same path would delete the file in use.
std::size_t remove_stale_temporaries(const std::string& path) {
  const std::string directory = directory_of(path);
  const std::string target_name = base_name_of(path);
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd < 0) {
    if (errno == ENOENT) return 0;
    raise_os_error(errno, directory);
  }
  std::size_t removed = 0;
  try {
    for_each_entry(directory_fd, directory, [&](const std::string& name) {
      if (!is_temporary_name_for(name, target_name)) return;
      struct stat st {};
      if (::fstatat(directory_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) return;
      if (::unlinkat(directory_fd, name.c_str(), 0) != 0) {
        // Someone else removed it first; it is not counted.
        if (errno == ENOENT) return;
        raise_os_error(errno, join(directory, name));
      }
      ++removed;
    });
  } catch (...) {
    ::close(directory_fd);
    throw;
  }
  ::close(directory_fd);
  return removed;
}

// ---------------------------------------------------------------------------

AtomicFileWriter::AtomicFileWriter(const std::string& path, const AtomicWriteOptions& options)
    : name_(base_name_of(path)), shown_(path) {
  const std::string directory = directory_of(path);
  if (!is_plain_file_name(name_)) raise_os_error(EISDIR, path);
  own_directory_fd_ = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (own_directory_fd_ < 0) raise_os_error(errno, path);
  directory_fd_ = own_directory_fd_;
  try {
    struct stat old {};
    // The target is examined without following links: a missing file, a link or anything else that
    // is not a regular file leaves the mode from the options in force.
    const bool keep = options.keep_owner_and_mode &&
                      ::fstatat(directory_fd_, name_.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(old.st_mode);
    if (options.temp_path.empty()) {
      try {
        remove_leftovers_of_ended_writers(directory_fd_, name_, directory);
      } catch (const std::exception&) {
        // Tidying only: the write does not depend on it.
      }
      open_temporary({}, options.mode, keep ? &old : nullptr);
    } else {
      // Rename cannot cross file systems, and both names are resolved in one open directory. The
      // comparison is textual, so another spelling of the same directory is refused.
      if (directory_of(options.temp_path) != directory || !is_plain_file_name(base_name_of(options.temp_path))) {
        throw ValueError("the temporary file " + py_str_repr(options.temp_path) + " is not beside " +
                         py_str_repr(path));
      }
      const std::string temp_name = base_name_of(options.temp_path);
      // The name is fixed, so a leftover would make the O_EXCL creation below fail every time.
      if (::unlinkat(directory_fd_, temp_name.c_str(), 0) != 0 && errno != ENOENT) {
        raise_os_error(errno, options.temp_path);
      }
      open_temporary(temp_name, options.mode, keep ? &old : nullptr);
    }
  } catch (...) {
    ::close(own_directory_fd_);
    // A destructor does not run for an object whose constructor threw, so the descriptor is closed
    // by hand.
    throw;
  }
}

// Leaves own_directory_fd_ at -1, so the destructor does not close the caller's descriptor. No
// leftovers are tidied here.
AtomicFileWriter::AtomicFileWriter(int directory_fd, std::string name, std::string shown, mode_t mode)
    : directory_fd_(directory_fd), name_(std::move(name)), shown_(std::move(shown)) {
  if (!is_plain_file_name(name_)) raise_os_error(EISDIR, shown_);
  open_temporary({}, mode, nullptr);
}

AtomicFileWriter::~AtomicFileWriter() {
  discard();
  if (own_directory_fd_ >= 0) ::close(own_directory_fd_);
}

void AtomicFileWriter::open_temporary(const std::string& temp_name, mode_t mode, const struct stat* keep) {
  for (int attempt = 0;; ++attempt) {
    const std::string candidate = temp_name.empty() ? unique_temporary_name(name_) : temp_name;
    // Starts at 0600 so nobody else can open the file before its final owner and mode are set.
    fd_ = ::openat(directory_fd_, candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
    if (fd_ >= 0) {
      temp_name_ = candidate;
      break;
    }
    // Another write's name, as unlikely as it is: draw again.
    if (errno == EEXIST && temp_name.empty() && attempt < 16) continue;
    raise_os_error(errno, shown_);
  }
  // Takes the error as an argument because discard makes calls that can overwrite errno.
  const auto fail = [this](int err) {
    discard();
    raise_os_error(err, shown_);
  };
  // An unprivileged process may not give files away; EPERM is accepted and the file keeps its
  // present owner and group.
  if (keep != nullptr && ::fchown(fd_, keep->st_uid, keep->st_gid) != 0 && errno != EPERM) fail(errno);
  // Must follow fchown, which can clear set-id bits. The mask drops the file type: 0100644 becomes
  // 0644.
  if (::fchmod(fd_, keep != nullptr ? (keep->st_mode & 07777) : mode) != 0) fail(errno);
}

void AtomicFileWriter::write(std::string_view data) {
  if (fd_ < 0) throw ValueError("write to a closed file");
  write_all(fd_, data, shown_);
}

// The order matters: syncing before the rename keeps a crash from leaving the new name on
// incomplete bytes. A failure up to and including the rename discards the temporary file, and the
// target is untouched.
void AtomicFileWriter::commit(bool sync_directory) {
  if (fd_ < 0) throw ValueError("commit of a closed file");
  if (sync_file(fd_) != 0) {
    const int err = errno;
    discard();
    raise_os_error(err, shown_);
  }
  const int fd = fd_;
  // Cleared before close, so a failed close is not followed by a second one in discard, which
  // could hit a descriptor another thread has just received.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int err = errno;
    discard();
    raise_os_error(err, shown_);
  }
  if (::renameat(directory_fd_, temp_name_.c_str(), directory_fd_, name_.c_str()) != 0) {
    const int err = errno;
    discard();
    raise_os_error(err, shown_);
  }
  // The name now belongs to the target; clearing it leaves the destructor nothing to unlink.
  temp_name_.clear();
  if (sync_directory) sync_directory_after_rename(directory_fd_, directory_of(shown_));
}

// Safe to repeat, since both fields are reset; errno may change, so callers save it first.
void AtomicFileWriter::discard() noexcept {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!temp_name_.empty()) {
    ::unlinkat(directory_fd_, temp_name_.c_str(), 0);
    temp_name_.clear();
  }
}

void sync_directory_after_rename(int directory_fd, const std::string& shown) {
  // Loaded once, so the pointer tested is the pointer called even if the hook changes meanwhile.
  int (*const sync)(int) = directory_sync_for_testing.load();
  if ((sync != nullptr ? sync(directory_fd) : ::fsync(directory_fd)) == 0) return;
  const int err = errno;
  // Some file systems cannot sync a directory; the rename stands anyway.
  if (err == EINVAL || err == EROFS) return;
  try {
    // Raised and caught on the spot to log the same text a raised error would carry.
    raise_os_error(err, shown);
  } catch (const OSError& error) {
    storagefiles_logger().debug("SyncDirectory after Rename resulted in Failure with Exception(%s).",
                                std::string(error.what()));
  }
}

void set_directory_sync_for_testing(int (*sync)(int fd)) { directory_sync_for_testing.store(sync); }

// If write throws, the writer's destructor removes the temporary file.
void write_file_atomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  AtomicFileWriter file(path, options);
  file.write(data);
  file.commit();
}

void replace_file(const std::string& path, const std::string& temp_path, std::string_view data) {
  write_file_atomically(path, data, AtomicWriteOptions{0600, false, temp_path});
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor::storagefiles
