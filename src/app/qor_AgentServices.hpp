// The services the agent run and the instrument report build, as factories
// the application calls in its fixed order. The defaults build the real
// services; tests replace any of them to record calls or inject failures.
//
// The exporter and the server interface reach the instrument manager only as
// post-register hook providers, so the application holds them in this
// neutral form. A build without the persistence or server module gets a
// placeholder in their place that does nothing in its hook and names itself
// "PendingExporter" or "PendingServerInterface".
#pragma once

#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "common/qor_LoggingManager.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_server_enrolment.hpp"

namespace qor::application {

// A built service: its hook provider, kept alive by `hook`, and its text form.
struct AgentService {
  std::shared_ptr<PostRegisterHookProvider> hook;
  std::function<std::string()> repr;
  // Run once the run is over, right before the process ends with `_exit`
  // (`before_exit`), with the moment the stop's budget ends: it waits for
  // nothing beyond it. None when empty.
  std::function<void(std::chrono::steady_clock::time_point deadline)> at_exit = {};
};

struct ServiceFactories {
  std::function<std::unique_ptr<ObelonAgentSettings>()> settings;
  // The logging manager over the settings (the console writer goes to stderr).
  std::function<std::unique_ptr<LoggingManager>(ObelonAgentSettings&)> logging_manager;
  // The enrolment record present at start-up.
  std::function<ServerEnrolment()> enrolment;
  std::function<AgentService(ObelonAgentSettings&)> exporter;
  std::function<AgentService(ObelonAgentSettings&, const ServerEnrolment&, const AgentService& exporter)>
      server_interface;

  // The factories of this build.
  static ServiceFactories standard();
};

}  // namespace qor::application
