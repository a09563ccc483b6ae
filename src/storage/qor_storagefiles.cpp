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

void replace_file(const std::string& path, const std::string& temp_path, std::string_view data) {
  try {
    write_new(temp_path, O_TRUNC, data);
    if (::rename(temp_path.c_str(), path.c_str()) != 0) raise_os_error(errno, temp_path);
  } catch (...) {
    ::unlink(temp_path.c_str());
    throw;
  }
}

bool is_plain_file_name(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

}  // namespace qor::storagefiles
