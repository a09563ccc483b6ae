// Crash points: the wrapped libc file calls and the copies they take.
#include "support/qor_crash_points.hpp"

#include <dlfcn.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace fs = std::filesystem;

namespace {

// The one state behind both CrashPoints and FailingCalls, which is why only one of them can be
// armed at a time; `failing` tells which.
struct Recorder {
  std::mutex mutex;  // held while a copy is taken and while the call it precedes runs
  // Set last when arming, with release order, so a call that reads it as true with acquire order
  // also sees the other fields. Calls test it without the mutex and again once they hold it.
  std::atomic<bool> armed{false};
  // Absolute, normalised and without a trailing slash, the form that below() compares against.
  std::string watched;
  // Copying (CrashPoints).
  fs::path copies;
  // Points into the CrashPoints that is recording, and is null otherwise.
  std::vector<qor::test::CrashCopy>* out = nullptr;
  // Failing (FailingCalls); guarded by the mutex.
  bool failing = false;
  bool reads = false;
  // False for a FailingCalls that only counts.
  bool has_plan = false;
  qor::test::FailPlan plan;
  bool recovered = false;
  bool fired = false;
  std::string cut_path;          // a short write's file: its next write fails
  bool pending_rollback = false;  // the next watched call fails with EIO
  std::vector<qor::test::FileCall> calls;
};

// Built on first use, because a wrapped call can come from another file's static initialisation.
Recorder& recorder() {
  static Recorder r;
  return r;
}

// The hanging syncs of a HangingSyncs (one object for the process's life,
// so a sync that read `armed` never meets a freed one).
struct SyncHang {
  // Separate from the Recorder's mutex, so a held sync does not block other file calls.
  std::mutex mutex;
  std::condition_variable changed;
  bool armed = false;
  std::string watched;
  // Empty means that a sync is held until the release.
  std::optional<std::chrono::milliseconds> delay;
  std::size_t waiting = 0;
  // Counts the syncs held since arming and does not fall when they leave, unlike `waiting`.
  std::size_t begun = 0;
};

SyncHang& sync_hang() {
  static SyncHang h;
  return h;
}

bool below(const std::string& path, const std::string& folder);
std::string fd_path(int fd);

// Waits while a HangingSyncs holds the syncs of files below its folder.
void hang_if_watched(int fd) {
  SyncHang& h = sync_hang();
  {
    std::lock_guard<std::mutex> lock(h.mutex);
    if (!h.armed) return;
  }
  // The path is looked up without the lock, so a release may happen meanwhile; that is why `armed`
  // is tested again below.
  const std::string path = fd_path(fd);
  std::unique_lock<std::mutex> lock(h.mutex);
  if (!h.armed || path.empty() || !below(path, h.watched)) return;
  ++h.waiting;
  ++h.begun;
  h.changed.notify_all();
  if (h.delay) {
    // Ends at the delay or at the release, whichever comes first; the predicate ignores spurious
    // wakeups.
    h.changed.wait_for(lock, *h.delay, [&] { return !h.armed; });
  } else {
    h.changed.wait(lock, [&] { return !h.armed; });
  }
  --h.waiting;
  // The destructor of HangingSyncs waits for `waiting` to reach zero.
  h.changed.notify_all();
}

// Set while this thread takes a copy: the copy's own file calls pass through.
thread_local bool in_copy = false;

// Asks the kernel for the path behind a descriptor. readlink adds no terminator, so the returned
// length is used. A failure gives an empty string, which counts as not watched, and a pipe gives a
// name like "pipe:[123]" that lies below no folder.
std::string fd_path(int fd) {
  char link[64];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  char target[PATH_MAX];
  const ssize_t n = ::readlink(link, target, sizeof target);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// Makes a call's path absolute by text alone, so a link is judged by where it lies and not by its
// target. In "/t/w" the path "../x/./a/" becomes "/t/x/a". A null path gives an empty string, so
// the real call gets to handle it.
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

// The folder itself counts, so syncing the directory is seen too. The slash after the prefix
// matters: "/t/state" covers "/t/state/a" but not "/t/state2/a".
bool below(const std::string& path, const std::string& folder) {
  return path == folder ||
         (path.size() > folder.size() && path.compare(0, folder.size(), folder) == 0 && path[folder.size()] == '/');
}

// The caller holds the mutex and has set `in_copy`; without that flag the copy's own file calls
// would enter the wrappers and lock the same mutex again.
void take_copy(Recorder& r, const char* call, const std::string& path) {
  char name[16];
  // The name is the copy's index in the list: "0000", "0001" and so on.
  std::snprintf(name, sizeof name, "%04zu", r.out->size());
  qor::test::CrashCopy copy{r.copies / name, call, path};
  std::error_code ec;
  // A watched folder that does not exist yields an entry without a folder on disk. Errors go into
  // the call's text, because an exception here would pass through a C function.
  if (fs::exists(r.watched, ec)) {
    fs::copy(r.watched, copy.folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
    if (ec) copy.call += " (copy failed: " + ec.message() + ")";
  }
  r.out->push_back(std::move(copy));
}

// `fail` returns an error without running the call; `cut` runs it with half of its bytes.
enum class Verdict { run, fail, cut };

// Counts one watched call and decides what becomes of it (mutex held).
Verdict decide(Recorder& r, const char* call, const std::string& path, bool is_read, std::size_t write_size,
               int& error) {
  qor::test::FileCall c{call, path, is_read, 0, false};
  // The number of calls counted so far, so a plan's `call` starts at zero.
  const std::size_t index = r.calls.size();
  Verdict v = Verdict::run;
  if (r.has_plan && !r.recovered) {
    const qor::test::FailPlan& plan = r.plan;
    // The order of these branches makes the sequence. With {1, ENOSPC, true, true}, the open runs,
    // a write of 10 is cut to 5, the next write to that file fails with ENOSPC, the truncate after
    // it fails with EIO, and the later calls run.
    if (r.pending_rollback) {
      r.pending_rollback = false;
      c.error = EIO;
    } else if (!r.cut_path.empty() && write_size > 0 && path == r.cut_path) {
      r.cut_path.clear();
      c.error = plan.error;
      r.pending_rollback = plan.rollback_fails;
    } else if (index == plan.call) {
      r.fired = true;
      // The process dies before the planned call runs, so the disk stays as the earlier calls left
      // it.
      if (plan.kill) ::raise(SIGKILL);
      // Half of one byte would be a write of nothing, so a one-byte write fails outright instead.
      if (plan.short_write && write_size > 1) {
        c.cut = true;
        r.cut_path = path;
      } else {
        c.error = plan.error;
        r.pending_rollback = plan.rollback_fails;
      }
    } else if (plan.until_recovered && r.fired) {
      c.error = plan.error;
    }
  }
  if (c.error != 0) {
    v = Verdict::fail;
    error = c.error;
  } else if (c.cut) {
    v = Verdict::cut;
  }
  // Failed calls are listed too, so they also advance the index.
  r.calls.push_back(std::move(c));
  return v;
}

// Runs `real` after a copy when it changes something below the watched
// folder, or fails it or cuts it short (`cut`) as a FailingCalls plans; the
// paths are resolved only while watching. A read is watched only by a
// FailingCalls that asks for reads; `write_size` is a write's byte count.
template <class Paths, class Real, class Cut>
auto watch_call(const char* call, bool is_read, std::size_t write_size, Paths paths, Real real, Cut cut) {
  Recorder& r = recorder();
  // The common way out while nothing is watched, and the way the copy's own calls pass through.
  if (!r.armed.load(std::memory_order_acquire) || in_copy) return real();
  std::string hit;
  // The last path below the folder is the one reported: a rename inside it shows the destination,
  // a rename out of it the source.
  for (const std::string& p : paths()) {
    if (!p.empty() && below(p, r.watched)) hit = p;
  }
  if (hit.empty()) return real();
  std::unique_lock<std::mutex> lock(r.mutex);
  // The recorder may have been disarmed while this thread waited for the mutex.
  if (!r.armed.load(std::memory_order_relaxed)) return real();
  if (!r.failing) {
    if (is_read) return real();
    if (r.out != nullptr) {
      in_copy = true;
      take_copy(r, call, hit);
      in_copy = false;
    }
    // The lock is held until the real call returns, so no other watched change slips in between a
    // copy and its call.
    return real();
  }
  if (is_read && !r.reads) return real();
  int error = 0;
  const Verdict v = decide(r, call, hit, is_read, write_size, error);
  // Released before the real call, so a slow one does not hold up others. Calls on different
  // threads are therefore numbered in the order of the decisions, not of their completion.
  lock.unlock();
  if (v == Verdict::fail) {
    // Set directly before returning, so that nothing in between overwrites what the caller reads.
    errno = error;
    return static_cast<decltype(real())>(-1);
  }
  return v == Verdict::cut ? cut() : real();
}

// Size 0 means that the call is never cut and never taken for the next write after a short one, so
// `real` can stand in for the cut.
template <class Paths, class Real>
auto around(const char* call, Paths paths, Real real) {
  return watch_call(call, false, 0, paths, real, real);
}

template <class Real>
auto around_read(int fd, Real real) {
  if (!recorder().armed.load(std::memory_order_acquire)) return real();
  return watch_call("read", true, 0, [&] { return std::vector<std::string>{fd_path(fd)}; }, real, real);
}

// `size` is the requested byte count; `cut` must issue the same write with half of it.
template <class Real, class Cut>
auto around_write(int fd, std::size_t size, Real real, Cut cut) {
  return watch_call("write", false, size, [&] { return std::vector<std::string>{fd_path(fd)}; }, real, cut);
}

// The first half of the bytes `iov` holds, as a shorter vector.
std::vector<iovec> first_half(const struct iovec* iov, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  // Pieces of 2 and 6 bytes give a half of 4: the first piece whole and 2 bytes of the second. The
  // result points into the caller's buffers.
  std::size_t left = total / 2;
  std::vector<iovec> out;
  for (int i = 0; i < count && left > 0; ++i) {
    const std::size_t n = std::min(left, iov[i].iov_len);
    out.push_back({iov[i].iov_base, n});
    left -= n;
  }
  return out;
}

std::size_t iov_bytes(const struct iovec* iov, int count) {
  std::size_t total = 0;
  for (int i = 0; i < count; ++i) total += iov[i].iov_len;
  return total;
}

// RTLD_NEXT finds the definition after this one, which is libc's; an ordinary lookup could return
// the wrapper and recurse. Without a real function there is nothing to fall back on, hence the
// abort.
template <class F>
F real_call(const char* name) {
  void* f = ::dlsym(RTLD_NEXT, name);
  if (f == nullptr) std::abort();
  return reinterpret_cast<F>(f);
}

// Looks the function up once, at the wrapper's first call, and gives it the type of its
// declaration.
#define QOR_REAL(name) static const auto real = real_call<decltype(&::name)>(#name)

// O_RDONLY is 0 on Linux, so a plain read-only open has none of these bits; one with O_CREAT or
// O_TRUNC still counts as a change.
bool changes(int flags) { return (flags & (O_WRONLY | O_RDWR | O_CREAT | O_TRUNC)) != 0; }
// O_TMPFILE includes the O_DIRECTORY bit, so the whole mask is compared. Otherwise opening a
// directory would look as if it passed a mode.
bool has_mode(int flags) { return (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE; }

int open_at(const char* call, int (*real)(int, const char*, int, ...), int dirfd, const char* path, int flags,
            mode_t mode) {
  // An open that changes nothing is treated as a read: it takes no copy and is counted only when
  // reads are watched.
  if (!changes(flags)) {
    if (!recorder().armed.load(std::memory_order_acquire)) return real(dirfd, path, flags, mode);
    const auto run = [&] { return real(dirfd, path, flags, mode); };
    return watch_call(
        call, true, 0, [&] { return std::vector<std::string>{resolve(dirfd, path)}; }, run, run);
  }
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
  // Arming twice would overwrite the state that the first object still uses.
  if (r.armed.load()) throw std::logic_error("one CrashPoints or FailingCalls at a time");
  r.failing = false;
  // Done before arming: the wrapped mkdir then passes straight through instead of locking the
  // mutex held here.
  fs::create_directories(copies);
  // Links are resolved because the paths behind descriptors come back resolved as well.
  r.watched = fs::weakly_canonical(watched).lexically_normal().string();
  while (r.watched.size() > 1 && r.watched.back() == '/') r.watched.pop_back();
  const std::string copies_path = fs::weakly_canonical(copies).string();
  // Copies inside the watched folder would become part of each later copy.
  if (below(copies_path, r.watched)) throw std::logic_error("the copies must lie outside the watched folder");
  r.copies = copies;
  r.out = &copies_;
  r.armed.store(true, std::memory_order_release);
}

// Without finish() the recording just ends, with no final copy.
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
  // Disarmed first, so calls waiting for the mutex run without a copy. The "end" entry then shows
  // the state after the last recorded call, which makes one recorded unlink give two entries.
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

namespace {

// A null plan means counting only. The plan is copied, so the pointer need only last for this
// call, and all progress of an earlier object is reset before arming.
void arm_failing(const fs::path& watched, const FailPlan* plan, Watch what) {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  if (r.armed.load()) throw std::logic_error("one CrashPoints or FailingCalls at a time");
  r.watched = fs::weakly_canonical(watched).lexically_normal().string();
  while (r.watched.size() > 1 && r.watched.back() == '/') r.watched.pop_back();
  r.failing = true;
  r.reads = what == Watch::changes_and_reads;
  r.has_plan = plan != nullptr;
  r.plan = plan != nullptr ? *plan : FailPlan{};
  r.recovered = false;
  r.fired = false;
  r.cut_path.clear();
  r.pending_rollback = false;
  r.calls.clear();
  r.armed.store(true, std::memory_order_release);
}

}  // namespace

FailingCalls::FailingCalls(fs::path watched, Watch what) { arm_failing(watched, nullptr, what); }

FailingCalls::FailingCalls(fs::path watched, FailPlan plan, Watch what) { arm_failing(watched, &plan, what); }

// The list is dropped here, but what calls() returned earlier is a copy and stays valid.
FailingCalls::~FailingCalls() {
  stop();
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.failing = false;
  r.calls.clear();
}

void FailingCalls::recover() {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Ends the failures but not the counting: later calls are still listed, with error 0.
  r.recovered = true;
}

// Ends the watching but keeps the results readable until destruction. Repeating it does nothing,
// so the destructor can call it too.
void FailingCalls::stop() {
  if (stopped_) return;
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.armed.store(false);
  stopped_ = true;
}

std::vector<FileCall> FailingCalls::calls() const {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  // Copied under the lock, because other threads may still be adding calls.
  return r.calls;
}

std::size_t FailingCalls::count() const {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.calls.size();
}

// Stays false when the sequence is shorter than the plan: six calls have the indexes 0 to 5, so a
// plan for call 6 does not fire.
bool FailingCalls::fired() const {
  Recorder& r = recorder();
  std::lock_guard<std::mutex> lock(r.mutex);
  return r.fired;
}

// Uses its own state, so it can be combined with a CrashPoints or a FailingCalls.
HangingSyncs::HangingSyncs(fs::path watched, std::optional<std::chrono::milliseconds> delay) {
  SyncHang& h = sync_hang();
  std::lock_guard<std::mutex> lock(h.mutex);
  h.watched = fs::absolute(watched).lexically_normal().string();
  while (h.watched.size() > 1 && h.watched.back() == '/') h.watched.pop_back();
  h.delay = delay;
  h.begun = 0;
  h.armed = true;
}

HangingSyncs::~HangingSyncs() {
  release();
  SyncHang& h = sync_hang();
  std::unique_lock<std::mutex> lock(h.mutex);
  // Waits until each held sync has left. One still waiting when the next object arms would find
  // `armed` true again and stay held.
  h.changed.wait(lock, [&] { return h.waiting == 0; });
}

bool HangingSyncs::wait_until_hanging(std::size_t count, std::chrono::milliseconds timeout) {
  SyncHang& h = sync_hang();
  std::unique_lock<std::mutex> lock(h.mutex);
  // Tests `begun`, so a delayed sync that has already moved on still counts. Returns false on a
  // timeout.
  return h.changed.wait_for(lock, timeout, [&] { return h.begun >= count; });
}

std::size_t HangingSyncs::hanging() const {
  SyncHang& h = sync_hang();
  std::lock_guard<std::mutex> lock(h.mutex);
  return h.waiting;
}

void HangingSyncs::release() {
  SyncHang& h = sync_hang();
  std::lock_guard<std::mutex> lock(h.mutex);
  // Changed under the lock, so a sync about to wait cannot miss it.
  h.armed = false;
  h.changed.notify_all();
}

// Each error comes with and without a failing rollback: a read gives 2 plans, a write 6 and other
// changes 4. `k` is the zero-based index of `call` in a counting run.
std::vector<FailPlan> sweep_plans(std::size_t k, const FileCall& call) {
  std::vector<FailPlan> plans;
  const auto add = [&](int error, bool short_write) {
    plans.push_back({k, error, short_write, false, false});
    plans.push_back({k, error, short_write, true, false});
  };
  if (call.read) {
    add(EIO, false);
    return plans;
  }
  add(ENOSPC, false);
  add(EIO, false);
  // Writes are the calls that can be cut short.
  if (call.call == "write") add(ENOSPC, true);
  return plans;
}

std::string describe(const std::vector<FileCall>& calls) {
  std::ostringstream out;
  for (std::size_t i = 0; i < calls.size(); ++i) {
    const FileCall& c = calls[i];
    out << i << ' ' << c.call << (c.read ? " (read) " : " ") << c.path;
    if (c.cut) out << " [cut short]";
    if (c.error != 0) out << " [" << std::strerror(c.error) << ']';
    out << '\n';
  }
  return out.str();
}

}  // namespace qor::test

// The wrapped calls. Each one is the libc call it names, preceded by a
// copy while a CrashPoints records and the call changes the watched folder.
extern "C" {

int open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  // The mode is read only when the flags say it was passed; fetching a missing variadic argument
  // is undefined.
  const mode_t mode = has_mode(flags) ? static_cast<mode_t>(va_arg(ap, int)) : 0;
  va_end(ap);
  // Goes through openat with AT_FDCWD, which means the same and lets every kind of open share
  // open_at.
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
  // A cut write of 10 bytes really writes 5 and returns 5, as a short write from the kernel would.
  return around_write(
      fd, size, [&] { return real(fd, data, size); }, [&] { return real(fd, data, size / 2); });
}

ssize_t pwrite(int fd, const void* data, size_t size, off_t offset) {
  QOR_REAL(pwrite);
  // The offset stays the same, so a cut leaves the first half in place at the start of the range.
  return around_write(
      fd, size, [&] { return real(fd, data, size, offset); }, [&] { return real(fd, data, size / 2, offset); });
}

ssize_t pwrite64(int fd, const void* data, size_t size, off64_t offset) {
  QOR_REAL(pwrite64);
  return around_write(
      fd, size, [&] { return real(fd, data, size, offset); }, [&] { return real(fd, data, size / 2, offset); });
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
  QOR_REAL(writev);
  return around_write(
      fd, iov_bytes(iov, count), [&] { return real(fd, iov, count); },
      [&] {
        // The shortened vector must live until the real call returns.
        const std::vector<iovec> half = first_half(iov, count);
        return real(fd, half.data(), static_cast<int>(half.size()));
      });
}

ssize_t pwritev(int fd, const struct iovec* iov, int count, off_t offset) {
  QOR_REAL(pwritev);
  return around_write(
      fd, iov_bytes(iov, count), [&] { return real(fd, iov, count, offset); },
      [&] {
        const std::vector<iovec> half = first_half(iov, count);
        return real(fd, half.data(), static_cast<int>(half.size()), offset);
      });
}

ssize_t sendfile(int out_fd, int in_fd, off_t* offset, size_t count) noexcept {
  QOR_REAL(sendfile);
  // Judged by the output file alone; reading the input is not counted.
  return around_write(
      out_fd, count, [&] { return real(out_fd, in_fd, offset, count); },
      [&] { return real(out_fd, in_fd, offset, count / 2); });
}

ssize_t copy_file_range(int in_fd, off64_t* in_offset, int out_fd, off64_t* out_offset, size_t count,
                        unsigned int flags) {
  QOR_REAL(copy_file_range);
  return around_write(
      out_fd, count, [&] { return real(in_fd, in_offset, out_fd, out_offset, count, flags); },
      [&] { return real(in_fd, in_offset, out_fd, out_offset, count / 2, flags); });
}

// Reads are watched only by a FailingCalls that asks for them.
ssize_t read(int fd, void* data, size_t size) {
  QOR_REAL(read);
  return around_read(fd, [&] { return real(fd, data, size); });
}

ssize_t pread(int fd, void* data, size_t size, off_t offset) {
  QOR_REAL(pread);
  return around_read(fd, [&] { return real(fd, data, size, offset); });
}

ssize_t pread64(int fd, void* data, size_t size, off64_t offset) {
  QOR_REAL(pread64);
  return around_read(fd, [&] { return real(fd, data, size, offset); });
}

ssize_t readv(int fd, const struct iovec* iov, int count) {
  QOR_REAL(readv);
  return around_read(fd, [&] { return real(fd, iov, count); });
}

ssize_t preadv(int fd, const struct iovec* iov, int count, off_t offset) {
  QOR_REAL(preadv);
  return around_read(fd, [&] { return real(fd, iov, count, offset); });
}

// noexcept here and below repeats libc's own declarations, which a redefinition has to match.
int ftruncate(int fd, off_t length) noexcept {
  QOR_REAL(ftruncate);
  return around("ftruncate", [&] { return of_fd(fd); }, [&] { return real(fd, length); });
}

int truncate(const char* path, off_t length) noexcept {
  QOR_REAL(truncate);
  // Listed under the same name as ftruncate, so plans and lists treat both as one kind of call.
  return around("ftruncate", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path, length); });
}

int fsync(int fd) {
  QOR_REAL(fsync);
  // Comes before the watching, so a held sync is neither counted nor copied until it is let go,
  // and the copy shows the folder at that moment.
  hang_if_watched(fd);
  return around("fsync", [&] { return of_fd(fd); }, [&] { return real(fd); });
}

int fdatasync(int fd) {
  QOR_REAL(fdatasync);
  hang_if_watched(fd);
  // Listed as "fsync" as well.
  return around("fsync", [&] { return of_fd(fd); }, [&] { return real(fd); });
}

int rename(const char* from, const char* to) noexcept {
  QOR_REAL(rename);
  // Both ends are given, so a move into the folder and a move out of it are each seen.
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
  // With AT_REMOVEDIR the same call removes a directory, so it is listed as rmdir.
  return around((flags & AT_REMOVEDIR) != 0 ? "rmdir" : "unlink",
                [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
                [&] { return real(dirfd, path, flags); });
}

int remove(const char* path) noexcept {
  QOR_REAL(remove);
  // Listed as unlink even when the path is an empty directory.
  return around("unlink", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(path); });
}

int mkdir(const char* path, mode_t mode) noexcept {
  QOR_REAL(mkdir);
  // The copy comes before the call and regardless of its result, so a mkdir of an existing folder
  // takes one too.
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
  // Only the new name is judged, since that is where a directory entry appears.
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
  // The target is just text stored in the link, so it is not resolved. Symbolic links are listed
  // as "link" too.
  return around("link", [&] { return std::vector<std::string>{resolve(AT_FDCWD, path)}; },
                [&] { return real(target, path); });
}

int symlinkat(const char* target, int dirfd, const char* path) noexcept {
  QOR_REAL(symlinkat);
  return around("link", [&] { return std::vector<std::string>{resolve(dirfd, path)}; },
                [&] { return real(target, dirfd, path); });
}

}  // extern "C"
