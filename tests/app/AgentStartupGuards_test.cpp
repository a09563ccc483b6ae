// The real agent at start-up: a SIGTERM after each start-up step ends it
// (in a clean teardown, exit 0), and a second agent on a host where one
// runs refuses to start, naming the running one, before it touches
// anything of the first; the lock dies with its process, however it ends.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kGuardServerToken = "guard-test-server-token";

// A laid host root enrolled with a running server double, the seeds'
// override in place.
struct GuardHost {
  GuardHost() {
    const std::string port = server.wait_until_listening();
    if (port.empty()) throw std::runtime_error("the server double did not listen: " + server.error_text());
    write_enrolment(folders.root, port, kGuardServerToken, "Guard");
    write_seed_overrides(folders.root);
  }
  std::filesystem::path startup_log() const { return site_logs_dir(folders.root) / "owk-obelon-agent-apphost.log"; }
  std::unique_ptr<ChildProcess> start(const std::string& tag) const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kAgentProgram.string()},
                                          std::vector<std::string>{"QOR_HOST_ROOT=" + folders.root.string()},
                                          folders.dir / (tag + ".out"), folders.dir / (tag + ".err"));
  }
  std::string out(const std::string& tag) const { return text_of(folders.dir / (tag + ".out")); }
  std::string err(const std::string& tag) const { return text_of(folders.dir / (tag + ".err")); }
  bool wait_ready(ChildProcess& agent, const std::string& tag) const {
    return wait_until([&] { return out(tag).find("Ready!\n") != std::string::npos || agent.finished(); },
                      std::chrono::minutes(3)) &&
           !agent.finished();
  }

  AgentRunFolders folders;
  DoubleChild server{folders.dir.path(), kGuardServerToken, {}};
};

// A start-up step: the `occurrence`-th line holding `needle` in the
// start-up log or the agent log.
struct StartupStep {
  const char* name;
  bool startup_log;
  const char* needle;
  std::size_t occurrence;
  friend void PrintTo(const StartupStep& s, std::ostream* os) { *os << s.name; }
};

class AgentStartupSignal : public ::testing::TestWithParam<StartupStep> {};

TEST_P(AgentStartupSignal, ASigtermAfterTheStepEndsTheAgent) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const StartupStep& step = GetParam();
  GuardHost host;
  const std::filesystem::path log = step.startup_log ? host.startup_log() : host.folders.agent_log;
  const std::unique_ptr<ChildProcess> agent = host.start("agent");
  ASSERT_TRUE(wait_until([&] { return count_in_file(log, step.needle) >= step.occurrence || agent->finished(); },
                         std::chrono::minutes(3), std::chrono::milliseconds(1)) &&
              !agent->finished())
      << "waited for line " << step.occurrence << " with '" << step.needle << "'\n" << host.err("agent");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(90)), std::optional<int>(0))
      << "still running (or killed) after a SIGTERM at step '" << step.name << "'; it printed: " << host.out("agent");
  EXPECT_EQ(sanitizer_report_line(host.err("agent")), "");
  EXPECT_NE(text_of(host.startup_log()).find("Exiting(0)."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AgentStartupSignal,
    ::testing::Values(
        StartupStep{"signal_handling_enabled", true, "Signal Handling Enabled.", 1},
        StartupStep{"initialization_progressing", false, "Initialization Progressing.", 1},
        StartupStep{"override_watcher", false, "Initializing for ObelonAgentLocalSettingsOverrideAuditing Progressing.",
                    1},
        StartupStep{"exporter", false, "Exporter Initialized: ", 1},
        StartupStep{"first_instrument", false, "Register Instrument with Facility(", 1},
        StartupStep{"sixth_instrument", false, "Register Instrument with Facility(", 6},
        StartupStep{"sixteenth_instrument", false, "Register Instrument with Facility(", 16},
        StartupStep{"initialization_complete", false, "Initialization Complete.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentOnePerHost, ASecondStartRefusesAndTheLockEndsWithItsProcess) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  GuardHost host;
  const std::unique_ptr<ChildProcess> first = host.start("first");
  ASSERT_TRUE(host.wait_ready(*first, "first")) << host.err("first");
  const std::uintmax_t backlog_entries = std::filesystem::exists(host.folders.backlog)
                                             ? std::distance(std::filesystem::directory_iterator(host.folders.backlog),
                                                             std::filesystem::directory_iterator())
                                             : 0;
  const std::string startup_before = text_of(host.startup_log());

  // The second start: a non-zero exit and one line naming the first's pid.
  const std::unique_ptr<ChildProcess> second = host.start("second");
  const std::optional<int> refused = second->wait_exit(std::chrono::minutes(2));
  ASSERT_TRUE(refused.has_value()) << "the second agent runs beside the first";
  EXPECT_NE(*refused, 0);
  const std::vector<std::string> err = complete_lines(host.err("second"));
  ASSERT_EQ(err.size(), 1u) << host.err("second");
  EXPECT_NE(err[0].find("Another agent (pid " + std::to_string(first->pid()) + ") runs on this host"),
            std::string::npos)
      << err[0];
  EXPECT_EQ(host.out("second"), "") << "no Ready! from the second";
  // It took nothing of the first's: the log files hold only the first's
  // records (the second wrote its refusal to the start-up log alone).
  EXPECT_EQ(count_in_file(host.folders.agent_log, "Initialization Progressing."), 1u);
  EXPECT_NE(text_of(host.startup_log()).substr(startup_before.size()).find("Another agent (pid "), std::string::npos);
  EXPECT_FALSE(first->finished()) << "the first agent ended";
  if (std::filesystem::exists(host.folders.backlog)) {
    EXPECT_EQ(static_cast<std::uintmax_t>(std::distance(std::filesystem::directory_iterator(host.folders.backlog),
                                                        std::filesystem::directory_iterator())),
              backlog_entries);
  }

  // Stopped cleanly, the first frees the host; a killed agent does too.
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("first");
  const std::unique_ptr<ChildProcess> third = host.start("third");
  ASSERT_TRUE(host.wait_ready(*third, "third")) << host.err("third");
  third->kill_group();
  ASSERT_TRUE(third->wait_exit(std::chrono::seconds(90)).has_value());
  const std::unique_ptr<ChildProcess> fourth = host.start("fourth");
  ASSERT_TRUE(host.wait_ready(*fourth, "fourth")) << host.err("fourth");
  fourth->signal(SIGTERM);
  EXPECT_EQ(fourth->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("fourth");
  for (const char* tag : {"first", "second", "third", "fourth"}) {
    EXPECT_EQ(sanitizer_report_line(host.err(tag)), "") << tag;
  }
}

}  // namespace
}  // namespace qor::test
