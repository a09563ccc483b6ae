// Crash points: the wrapped libc file calls and the copies they take.
#include "support/qor_crash_points.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

struct Recorder {
  std::mutex mutex;  // held while a copy is taken and while the call it precedes runs
  std::atomic<bool> armed{false};
  std::string watched;
  fs::path copies;
  std::vector<qor::test::CrashCopy>* out = nullptr;
};

Recorder& recorder() {
  static Recorder r;
  return r;
}

// Set while this thread takes a copy: the copy's own file calls pass through.
thread_local bool in_copy = false;

std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

std::string resolve(int dirfd, const char* path) {
  if (path == nullptr) return {};
  std::string p(path);
  if (p.empty()) return fd_path(dirfd);
  if (p[0] != '/') {
    std::string base;
    if (dirfd == AT_FDCWD) {
      char cwd[PATH_MAX];
      if (::getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
    } else {
      base = fd_path(dirfd);
    }
    p = base + "/" + p;
  }
  std::string normal = fs::path(p).lexically_normal().string();
  while (normal.size() > 1 && normal.back() == '/') normal.pop_back();
  return normal;
}

bool below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

void take_copy(Recorder& r, const char* call, const std::string& path) {
  char name[16];
  std::snprintf(name, sizeof name, "%04zu", r.out->size());
  qor::test::CrashCopy copy{r.copies / name, call, path};
  std::error_code ec;
  if (fs::exists(r.watched, ec)) {
    fs::copy(r.watched, copy.folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) copy.call += " (copy failed: " + ec.message() + ")";
  }
  r.out->push_back(std::move(copy));
}

// Runs `real` after a copy when it changes something below the watched
// folder; the paths are resolved only while recording.
template <class Paths, class Real>
auto around(const char* call, Paths paths, Real real) {
  Recorder& r = recorder();
  if (!r.armed.load(std::memory_order_acquire) || in_copy) return real();
  std::string hit;
  for (const std::string& p : paths()) {
    if (!p.empty() && below(p, r.watched)) hit = p;
  }
  if (hit.empty()) return real();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.armed.load(std::memory_order_relaxed) && r.out != nullptr) {
    in_copy = true;
    take_copy(r, call, hit);
    in_copy = false;
  }
  return real();
}

template <class F>
F real_call(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

#define QOR_REAL(name) static const auto real = real_call<decltype(&::name)>(#name)

bool changes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }
bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_at(const char* call, int (*real)(int, const char*, int, ...), int dirfd, const char* path, int flags,
            mode_t mode) {
  if (!changes(flags)) return real(dirfd, path, flags, mode);
  return around(
      call, [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
      [&] { return real(dirfd, path, flags, mode); });
}

std::vector<std::string> of_fd(int fd) { return {fd_path(fd)}; }

}  // namespace

namespace qor::test {

CrashPoints::CrashPoints(fs::path watched, fs::path copies) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.armed.load()) throw std::logic_error("one CrashPoints at a time");
  fs::create_directories(copies);
  r.watched = fs::weakly_canonical(watched).lexically_normal().string();
  while (r.watched.size() > 1 && r.watched.back() == '/') r.watched.pop_back();
  const std::string copies_path = fs::weakly_canonical(copies).string();
  if (below(copies_path, r.watched)) throw std::logic_error("the copies must lie outside the watched folder");
  r.copies = copies;
  r.out = &copies_;
  r.armed.store(true, std::memory_order_release);
}

CrashPoints::~CrashPoints() {
  if (finished_) return;
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.armed.store(false);
  r.out = nullptr;
}

const std::vector<CrashCopy>& CrashPoints::finish() {
  if (finished_) return copies_;
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.armed.store(false);
  in_copy = true;
  take_copy(r, "end", "");
  in_copy = false;
  r.out = nullptr;
  finished_ = true;
  return copies_;
}

std::string describe(const std::vector<CrashCopy>& copies) {
  std::ostringstream out;
  for (const CrashCopy& c : copies) out << c.folder.filename().string() << ' ' << c.call << ' ' << c.path << '\n';
  return out.str();
}

}  // namespace qor::test

// The wrapped calls. Each one is the libc call it names, preceded by a
// copy while a CrashPoints records and the call changes the watched folder.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = has_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  va_end(ap);
  QOR_REAL(openat);
  return open_at("open", real, AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  const mode_t mode = has_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  va_end(ap);
  QOR_REAL(openat);
  return open_at("open", real, dirfd, path, flags, mode);
}

// The 64-bit names are the same calls on this platform.
int open64(const char* path, int flags, ...) __attribute__((alias("open")));
int openat64(int dirfd, const char* path, int flags, ...) __attribute__((alias("openat")));

int creat(const char* path, mode_t mode) {
  QOR_REAL(openat);
  return open_at("open", real, AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

ssize_t write(int fd, const void* data, size_t size) {
  QOR_REAL(write);
  return around("write", [&] { return of_fd(fd); }, [&] { return real(fd, data, size); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  QOR_REAL(pwrite);
  return around("write", [&] { return of_fd(fd); }, [&] { return real(fd, data, size, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  QOR_REAL(pwrite64);
  return around("write", [&] { return of_fd(fd); }, [&] { return real(fd, data, size, offset); });
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  QOR_REAL(writev);
  return around("write", [&] { return of_fd(fd); }, [&] { return real(fd, iov, count); });
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  QOR_REAL(pwritev);
  return around("write", [&] { return of_fd(fd); }, [&] { return real(fd, iov, count, offset); });
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  QOR_REAL(sendfile);
  return around("write", [&] { return of_fd(out_fd); }, [&] { return real(out_fd, in_fd, offset, count); });
}

ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset, size_t count,
                        unsigned int flags) {
  QOR_REAL(copy_file_range);
  return around("write", [&] { return of_fd(out_fd); },
                [&] { return real(in_fd, in_offset, out_fd, out_offset, count, flags); });
}

int ftruncate(int fd, off_t length) noexcept {
  QOR_REAL(ftruncate);
  return around("ftruncate", [&] { return of_fd(fd); }, [&] { return real(fd, length); });
}

int truncate(const char* path, off_t length) noexcept {
  QOR_REAL(truncate);
  return around("ftruncate", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path, length); });
}

int fsync(int fd) {
  QOR_REAL(fsync);
  return around("fsync", [&] { return of_fd(fd); }, [&] { return real(fd); });
}

int fdatasync(int fd) {
  QOR_REAL(fdatasync);
  return around("fsync", [&] { return of_fd(fd); }, [&] { return real(fd); });
}

int rename(const char* from, const char* to) noexcept {
  QOR_REAL(rename);
  return around("rename", [&] { return std::vector<std::string>{resolve(AT_FDCWD, from), resolve(AT_FDCWD, to)}; },
                [&] { return real(from, to); });
}

int renameat(int from_dir, const char* from, int to_dir, const char* to) noexcept {
  QOR_REAL(renameat);
  return around("rename", [&] { return std::vector<std::string>{resolve(from_dir, from), resolve(to_dir, to)}; },
                [&] { return real(from_dir, from, to_dir, to); });
}

int renameat2(int from_dir, const char* from, int to_dir, const char* to, unsigned int flags) noexcept {
  QOR_REAL(renameat2);
  return around("rename", [&] { return std::vector<std::string>{resolve(from_dir, from), resolve(to_dir, to)}; },
                [&] { return real(from_dir, from, to_dir, to, flags); });
}

int unlink(const char* path) noexcept {
  QOR_REAL(unlink);
  return around("unlink", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path); });
}

int unlinkat(int dirfd, const char* path, int flags) noexcept {
  QOR_REAL(unlinkat);
  return around((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink",
                [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
                [&] { return real(dirfd, path, flags); });
}

int remove(const char* path) noexcept {
  QOR_REAL(remove);
  return around("unlink", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode) noexcept {
  QOR_REAL(mkdir);
  return around("mkdir", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path, mode); });
}

int mkdirat(int dirfd, const char* path, mode_t mode) noexcept {
  QOR_REAL(mkdirat);
  return around("mkdir", [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
                [&] { return real(dirfd, path, mode); });
}

int rmdir(const char* path) noexcept {
  QOR_REAL(rmdir);
  return around("rmdir", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path); });
}

int link(const char* from, const char* to) noexcept {
  QOR_REAL(link);
  return around("link", [&] { return std::vector<std::string>{resolve(AT_FDCWD, to)}; },
                [&] { return real(from, to); });
}

int linkat(int from_dir, const char* from, int to_dir, const char* to, int flags) noexcept {
  QOR_REAL(linkat);
  return around("link", [&] { return std::vector<std::string>{resolve(to_dir, to)}; },
                [&] { return real(from_dir, from, to_dir, to, flags); });
}

int symlink(const char* target, const char* path) noexcept {
  QOR_REAL(symlink);
  return around("link", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) noexcept {
  QOR_REAL(symlinkat);
  return around("link", [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
                [&] { return real(target, dirfd, path); });
}

}  // extern "C"
