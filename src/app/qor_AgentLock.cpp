#include "app/qor_AgentLock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>

#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_SettingsSitePaths.hpp"
#include "storage/qor_storagefiles.hpp"

namespace qor::application {
namespace {

// The pid a holder wrote into the file, or "unknown" while it has not yet.
std::string holder_pid(int fd) {
  char buffer[32] = {};
  const ssize_t n = ::pread(fd, buffer, sizeof buffer - 1, 0);
  std::string text = n > 0 ? std::string(buffer, static_cast<std::size_t>(n)) : std::string();
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return text;
}

}  // namespace

void hold_agent_lock() {
  static std::mutex mutex;
  static std::set<std::string> held;  // the files this process holds
  const std::string path = host_path(get_site_data_path(kAgentLockFileName));
  std::lock_guard<std::mutex> lock(mutex);
  if (held.count(path) != 0) return;
  storagefiles::make_directories(host_path(get_site_data_path()));
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw OSError("Cannot open the agent lock File(" + path + "): " + std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    const std::string pid = error == EWOULDBLOCK ? holder_pid(fd) : std::string();
    ::close(fd);
    if (error == EWOULDBLOCK) throw RuntimeError("Another agent (pid " + pid + ") runs on this host");
    throw OSError("Cannot lock the agent lock File(" + path + "): " + std::strerror(error));
  }
  const std::string pid = std::to_string(::getpid()) + "\n";
  if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size())) {
    // The lock holds all the same; only the second start's line lacks the pid.
  }
  held.insert(path);
  // The descriptor stays open to the process's end: the lock is the process's.
}

}  // namespace qor::application
