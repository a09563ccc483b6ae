// Answers about the platform the agent runs on. The product build answers
// system name "Darwin" (CMake option QOR_PLATFORM_SYSTEM), so the macOS
// branches run on this Linux host; the other facts come from uname(2) and
// /proc/self/exe. Tests may install facts of their own ("Linux", "Windows",
// unknown names). Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace qor {

struct PlatformFacts {
  std::string system;      // "Darwin", "Linux", "Windows", ...
  std::string release;     // kernel release
  std::string version;     // kernel version text (the build banner)
  std::string machine;     // "x86_64"
  std::string node;        // host name as uname gives it
  std::string executable;  // absolute path of the running program
  int pointer_bits = 64;
};

// The facts of this process, read once.
PlatformFacts platform_facts();
// Test hook: replace the facts (std::nullopt restores the real ones).
void set_platform_facts_for_testing(std::optional<PlatformFacts> facts);

// A logical absolute host path ("/etc/hosts") as the file system sees it:
// prefixed with $QOR_HOST_ROOT when that is set and not empty. Settings and
// messages keep showing the logical path.
std::string host_path(std::string_view logical_path);

}  // namespace qor
