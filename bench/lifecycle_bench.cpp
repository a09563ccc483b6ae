// The agent run from its first step to "Initialization Complete" (and its
// teardown), in this process, on a stand-in macOS host root laid with
// tools/fake-macos/lay-host-root.sh: settings, the logging manager, the
// certificate bundle file, the current-state log, the override watcher,
// the resolution of 127.0.0.1, the exporter, the server interface and the
// instrument manager with the registry. A teardown is requested as soon as
// the manager has started, so the main wait is passed at once; the request
// is cleared before the next run. The
// honey-port seeds begin at once, so the manager's wait for delayed begins
// (up to about 1 s) is part of every run.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "app/qor_AgentRun.hpp"
#include "app/qor_TeardownRequest.hpp"

namespace {

using SteadyClock = std::chrono::steady_clock;

// Notes when the product line "Initialization Complete" passes the root log.
class MilestoneHandler : public qor::LogHandler {
 public:
  SteadyClock::time_point reached{};

 protected:
  void emit(const qor::LogRecord& record) override {
    if (record.message.find("Initialization Complete.") != std::string::npos) reached = SteadyClock::now();
  }
};

std::string lay_host_root() {
  namespace fs = std::filesystem;
  static const std::string root = [] {
    char pattern[] = "/tmp/owk-lifecycle-bench.XXXXXX";
    const std::string dir = mkdtemp(pattern);
    const fs::path source = fs::path(__FILE__).parent_path().parent_path();
    const std::string command = "bash '" + (source / "tools/fake-macos/lay-host-root.sh").string() + "' '" + dir +
                                "' >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::abort();
    const fs::path data = fs::path(dir) / "Library/Application Support/OrmsteadWorks/Obelon/Agent";
    std::ofstream(data / "enrolment.json") << R"({"fqdn": "127.0.0.1:9", "token": "bench-token"})" << "\n";
    return dir;
  }();
  return root;
}

void BM_AgentStartToInitializationComplete(benchmark::State& state) {
  setenv("QOR_HOST_ROOT", lay_host_root().c_str(), 1);
  auto milestone = std::make_shared<MilestoneHandler>();
  qor::root_logger().add_handler(milestone);
  for (auto _ : state) {
    qor::application::AgentRunDeps deps = qor::application::AgentRunDeps::standard({"bench"}, true);
    // The honey-port seeds' delayed begin (120 s by default) holds the
    // start-up: the shortest one, on the loopback address only.
    const auto make_settings = deps.services.settings;
    deps.services.settings = [make_settings] {
      auto settings = make_settings();
      settings->set("qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds", qor::Json(0.0));
      settings->set("qor.Honeyport.ConnectionAttempt.Listener.HostAddress", qor::Json("127.0.0.1"));
      return settings;
    };
    const auto manager_begin = deps.manager_begin;
    deps.manager_begin = [manager_begin](const qor::application::ManagerBeginArgs& args) {
      auto cleanup = manager_begin(args);
      qor::application::cease();
      return cleanup;
    };
    // The run below requests its teardown, and a request stays recorded:
    // the next run would skip its whole start.
    qor::application::clear_application_state_for_testing();
    milestone->reached = {};
    const auto start = SteadyClock::now();
    const int code = qor::application::begin(deps, true);
    if (code != 0) {
      state.SkipWithError("the agent run failed");
      break;
    }
    if (milestone->reached < start) {
      state.SkipWithError("the agent run did not reach Initialization Complete");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(milestone->reached - start).count());
  }
  qor::application::clear_application_state_for_testing();
  qor::root_logger().remove_handler(milestone);
}
BENCHMARK(BM_AgentStartToInitializationComplete)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
