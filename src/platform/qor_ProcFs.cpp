/*
 * Wraps raw system calls into whole-file, line, link and pid-list readers. The file and link
 * readers return nullopt and leave the cause in errno, whereas the pid listing throws.
 */
#include "platform/qor_ProcFs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include "platform/qor_ProcessTable.hpp"

namespace qor::procfs {

std::optional<std::string> read_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // close may overwrite errno, which callers inspect for the cause.
      int err = errno;
      ::close(fd);
      errno = err;
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

std::vector<std::string_view> lines(std::string_view text) {
  std::vector<std::string_view> out;
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    out.push_back(text.substr(pos, end - pos));
    // "a\n\nb" gives "a", "" and "b"; "a\n" gives just "a", as pos then equals the size.
    pos = end + 1;
  }
  return out;
}

std::optional<std::string> read_link(const std::string& path) {
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // A completely filled buffer may hold a cut target, so a 256-byte result is read again with
    // 512.
    if (static_cast<std::size_t>(n) < buf.size()) {
      buf.resize(static_cast<std::size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::vector<int> list_pids(const std::string& proc_root) {
  std::vector<int> pids;
  DIR* d = ::opendir(proc_root.c_str());
  if (!d) {
    int err = errno;
    if (err == EACCES || err == EPERM)
      throw AccessDenied(std::nullopt, std::nullopt, "cannot list " + proc_root);
    throw ProcessTableError("cannot list " + proc_root + ": " + std::strerror(err));
  }
  while (dirent* e = ::readdir(d)) {
    int pid = 0;
    std::string_view n(e->d_name);
    auto r = std::from_chars(n.data(), n.data() + n.size(), pid);
    // The whole name must parse: "12a" stops early, "self" fails and "0" is dropped.
    if (r.ec == std::errc() && r.ptr == n.data() + n.size() && pid > 0) pids.push_back(pid);
  }
  ::closedir(d);
  // readdir promises no order, and LinuxProcessTable::read_all binary-searches this list.
  std::sort(pids.begin(), pids.end());
  return pids;
}

}  // namespace qor::procfs
