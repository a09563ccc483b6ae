// Helpers shared by the settings tests: a platform switch and a fake UTC clock.
#pragma once

#include <atomic>
#include <chrono>
#include <string>

#include "platform/qor_PlatformFacts.hpp"

namespace qor::test {

// Installs platform facts with the given system name (and executable path)
// for the scope.
class ScopedPlatform {
 public:
  explicit ScopedPlatform(const std::string& system,
                          const std::string& executable = "/opt/owk/bin/owk-obelon-agent") {
    PlatformFacts facts = platform_facts();
    facts.system = system;
    facts.executable = executable;
    set_platform_facts_for_testing(facts);
  }
  ~ScopedPlatform() { set_platform_facts_for_testing(std::nullopt); }
  ScopedPlatform(const ScopedPlatform&) = delete;
  ScopedPlatform& operator=(const ScopedPlatform&) = delete;
};

// A UTC clock that moves only when told.
class FakeUtcClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  explicit FakeUtcClock(time_point start = time_point(std::chrono::hours(24 * 365 * 57)))
      : now_(start.time_since_epoch().count()) {}
  time_point now() const { return time_point(time_point::duration(now_.load())); }
  void advance(std::chrono::system_clock::duration d) { now_ += d.count(); }
  auto as_function() { return [this] { return now(); }; }

 private:
  std::atomic<time_point::rep> now_;
};

}  // namespace qor::test
