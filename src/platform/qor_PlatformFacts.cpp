/*
 * Answers platform questions from one snapshot taken on first use and kept under a mutex; an
 * installed override hides that snapshot without discarding it, while host_path holds no state and
 * reads the environment on each call.
 */
#include "platform/qor_PlatformFacts.hpp"

#include <sys/utsname.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <mutex>

namespace qor {
namespace {

std::mutex g_mutex;
std::optional<PlatformFacts> g_real;
std::optional<PlatformFacts> g_override;

PlatformFacts read_real_facts() {
  PlatformFacts facts;
  facts.system = QOR_PLATFORM_SYSTEM;
  struct utsname u {};
  if (uname(&u) == 0) {
    facts.release = u.release;
    facts.version = u.version;
    facts.machine = u.machine;
    facts.node = u.nodename;
  }
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so its returned length bounds the string; on failure the
  // path stays empty.
  ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n > 0) facts.executable.assign(buf, static_cast<size_t>(n));
  facts.pointer_bits = static_cast<int>(sizeof(void*) * CHAR_BIT);
  return facts;
}

}  // namespace

PlatformFacts platform_facts() {
  std::lock_guard lock(g_mutex);
  if (g_override) return *g_override;
  if (!g_real) g_real = read_real_facts();
  return *g_real;
}

void set_platform_facts_for_testing(std::optional<PlatformFacts> facts) {
  std::lock_guard lock(g_mutex);
  g_override = std::move(facts);
}

std::string host_path(std::string_view logical_path) {
  const char* root = std::getenv("QOR_HOST_ROOT");
  if (root == nullptr || *root == '\0') return std::string(logical_path);
  // Trailing slashes are dropped so that "/mnt/" and "/etc/hosts" join as "/mnt/etc/hosts".
  std::string prefix(root);
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  if (!logical_path.empty() && logical_path.front() != '/') prefix.push_back('/');
  return prefix + std::string(logical_path);
}

}  // namespace qor
