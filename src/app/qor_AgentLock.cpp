#include "app/qor_AgentLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <thread>

#include "app/qor_StartupLog.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor::application {
namespace {

// How often the file at the lock path may turn out replaced between its
// look-up, its open and its lock before the start gives up.
constexpr int kMostLockTries = 8;

// The pid a holder wrote into the file, or "unknown" while it has not yet.
std::string holder_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

// Why what `st` describes is not a lock file of the agent's own (a regular
// file of this user with one name); empty when it is one.
std::string not_own_lock_file(const struct stat& st) {
  if (S_ISLNK(st.st_mode)) return "a link";
  if (S_ISFIFO(st.st_mode)) return "a FIFO";
  if (S_ISSOCK(st.st_mode)) return "a socket";
  if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)) return "a device";
  if (!S_ISREG(st.st_mode)) return "not a regular file";
  if (st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if (st.st_nlink != 1) return "a file with " + std::to_string(st.st_nlink) + " links";
  return "";
}

// Whether the open `fd` is the agent's own lock file and still the file at
// `path` (no rename put another one there since it was opened).
bool still_the_own_file_at(int fd, const std::string& path) {
  struct stat open_file {};
  struct stat at_path {};
  return ::fstat(fd, &open_file) == 0 && not_own_lock_file(open_file).empty() && ::lstat(path.c_str(), &at_path) == 0 &&
         open_file.st_dev == at_path.st_dev && open_file.st_ino == at_path.st_ino;
}

// The longest wait for the data folder's lock while another start replaces
// the lock file (a matter of microseconds for an agent).
constexpr auto kFolderLockWait = std::chrono::seconds(10);

// An exclusive flock on the site data folder for the time it lives. Starts
// that find a lock file not of the agent's own take it before they look
// again and replace it: only what is no agent's file is ever replaced, so
// no start replaces the file that another start has just locked.
class FolderLock {
 public:
  explicit FolderLock(const std::string& folder, const std::string& path) {
    fd_ = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd_ < 0) throw OSError("Cannot open the agent lock's Folder(" + folder + "): " + std::strerror(errno));
    const auto deadline = std::chrono::steady_clock::now() + kFolderLockWait;
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
      const int error = errno;
      if ((error != EWOULDBLOCK && error != EINTR) || std::chrono::steady_clock::now() >= deadline) {
        ::close(fd_);
        throw OSError("Cannot replace the agent lock File(" + path + "): its folder stays locked by another process");
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ~FolderLock() { ::close(fd_); }
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  int fd_ = -1;
};

// Puts a fresh empty file of the agent's own at `path` in place of what
// stands there when that is still not the agent's own, under the folder's
// lock. The rename replaces the name only: a link's target, another name of
// a linked file, or a file another user holds a lock on keeps its bytes,
// and such a lock no longer stands for the agent's.
void replace_unless_own(const std::string& folder, const std::string& path) {
  const FolderLock serial(folder, path);
  struct stat at_path {};
  if (::lstat(path.c_str(), &at_path) != 0 || S_ISDIR(at_path.st_mode)) return;
  const std::string why = not_own_lock_file(at_path);
  if (why.empty()) return;
  try {
    storagefiles::write_file_atomically(path, "");
  } catch (const OSError& error) {
    throw OSError("Cannot replace the agent lock File(" + path + "), " + why + ": " + error.what());
  }
  _write_log("Replaced the agent lock File(" + path + "), " + why + ", with a file of the agent's own.");
}

}  // namespace

void hold_agent_lock() {
  static std::mutex mutex;
  static std::set<std::string> held;  // the files this process holds
  const std::string path = host_path(get_site_data_path(kAgentLockFileName));
  std::lock_guard<std::mutex> lock(mutex);
  if (held.count(path) != 0) return;
  const std::string folder = host_path(get_site_data_path());
  storagefiles::make_directories(folder);
  for (int attempt = 0; attempt < kMostLockTries; ++attempt) {
    struct stat at_path {};
    if (::lstat(path.c_str(), &at_path) == 0) {
      // A folder may hold what the agent did not put there: it stays, and
      // the start ends with the line of a lock that cannot be opened.
      if (S_ISDIR(at_path.st_mode)) {
        throw OSError("Cannot open the agent lock File(" + path + "): " + std::strerror(EISDIR));
      }
      if (!not_own_lock_file(at_path).empty()) replace_unless_own(folder, path);
    }
    // Not blocking and no terminal: something laid there since the look-up
    // is only looked at, then replaced at the next try.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0600);
    if (fd < 0) {
      const int error = errno;
      if (error == ELOOP || error == ENXIO || error == EISDIR) continue;
      throw OSError("Cannot open the agent lock File(" + path + "): " + std::strerror(error));
    }
    const int locked = ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 0 : errno;
    // Only a lock on the file that stands at the path counts, whoever took
    // it: a start that replaced the file meanwhile tries again on the new one.
    if (!still_the_own_file_at(fd, path)) {
      ::close(fd);
      continue;
    }
    if (locked != 0) {
      const std::string pid = locked == EWOULDBLOCK ? holder_pid(fd) : std::string();
      ::close(fd);
      if (locked == EWOULDBLOCK) throw RuntimeError("Another agent (pid " + pid + ") runs on this host");
      throw OSError("Cannot lock the agent lock File(" + path + "): " + std::strerror(locked));
    }
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
      // The lock holds all the same; only the second start's line lacks the pid.
    }
    held.insert(path);
    // The descriptor stays open to the process's end: the lock is the process's.
    return;
  }
  throw OSError("Cannot take the agent lock File(" + path + "): it was replaced at each of " +
                std::to_string(kMostLockTries) + " tries");
}

}  // namespace qor::application
