#include "storage/qor_storagefiles.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"

namespace qor::storagefiles {

bool lexists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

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
  if (::close(fd) != 0) raise_os_error(errno, path);
}

}  // namespace

void append_file(const std::string& path, std::string_view data) { write_new(path, O_APPEND, data); }

void create_new_file(const std::string& path, std::string_view data) { write_new(path, O_EXCL, data); }

std::string temporary_path_for(const std::string& path) { return path + ".tmp"; }

void remove_stale_temporary(const std::string& path, const std::string& temp_path) {
  const std::string temp = temp_path.empty() ? temporary_path_for(path) : temp_path;
  if (::unlink(temp.c_str()) != 0 && errno != ENOENT) raise_os_error(errno, temp);
}

namespace {

std::string directory_of(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? std::string("/") : path.substr(0, slash);
}

void sync_directory(const std::string& directory) {
  const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) raise_os_error(errno, directory);
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  // Some file systems cannot sync a directory; the rename stands anyway.
  if (rc != 0 && err != EINVAL && err != EROFS) raise_os_error(err, directory);
}

}  // namespace

void write_file_atomically(const std::string& path, std::string_view data, const AtomicWriteOptions& options) {
  const std::string temp = options.temp_path.empty() ? temporary_path_for(path) : options.temp_path;
  mode_t mode = options.mode;
  bool chown_wanted = false;
  struct stat old {};
  if (options.keep_owner_and_mode && ::lstat(path.c_str(), &old) == 0 && S_ISREG(old.st_mode)) {
    mode = old.st_mode & 07777;
    chown_wanted = true;
  }
  remove_stale_temporary(path, temp);
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | kOpenFlags, 0600);
  if (fd < 0) raise_os_error(errno, path);
  auto fail = [&](int err) {
    ::close(fd);
    ::unlink(temp.c_str());
    raise_os_error(err, path);
  };
  if (chown_wanted && ::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) fail(errno);
  if (::fchmod(fd, mode) != 0) fail(errno);
  try {
    write_all(fd, data, path);
  } catch (...) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw;
  }
  if (::fsync(fd) != 0) fail(errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    raise_os_error(err, path);
  }
  // rename replaces a link standing at the path and never writes through it.
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    raise_os_error(err, path);
  }
  sync_directory(directory_of(path));
}

void replace_file(const std::string& path, const std::string& temp_path, std::string_view data) {
  write_file_atomically(path, data, AtomicWriteOptions{0600, false, temp_path});
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor::storagefiles
