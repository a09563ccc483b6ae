// The local settings override watcher as the agent start-up needs it: a
// thread that the start-up starts and the teardown ceases. In this form the
// thread only waits for its stop event; looking for override files and
// applying them is added to `run` later.
//
// Ownership: the start-up holds it in a shared_ptr until the process ends.
// Thread-safety: `start` and `cease` may be called from any thread; `cease`
// sets the stop event and joins the thread for at most `join_timeout`
// seconds (a thread that outlasts it keeps its state alive).
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "common/qor_logtools.hpp"
#include "core/qor_threadingtools.hpp"

namespace qor {

class ObelonAgentSettings;

class ObelonAgentLocalSettingsOverrideAuditing : public LoggingClass {
 public:
  QOR_CLASS_NAME(ObelonAgentLocalSettingsOverrideAuditing)
  static constexpr std::string_view kThreadName = "ObelonAgentLocalSettingsOverrideAuditing-Thread";

  // Constructing starts nothing.
  ObelonAgentLocalSettingsOverrideAuditing(ObelonAgentSettings& settings, double join_timeout);
  ~ObelonAgentLocalSettingsOverrideAuditing() override;

  void start();
  void cease();

  double join_timeout() const { return join_timeout_; }
  bool is_alive() const;

 private:
  class Worker;

  ObelonAgentSettings& settings_;
  const double join_timeout_;
  std::shared_ptr<Worker> worker_;
};

}  // namespace qor
