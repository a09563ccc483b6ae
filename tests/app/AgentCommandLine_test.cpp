// The real agent's command line against an empty host root: a mistake (an
// unknown option, a typo of each option, a level that is no level) ends
// with exit 2 and one line on standard error, "--help" prints the usage;
// neither writes anything below the root (no start-up log, lock, log or
// folder), which also means no enrolment was read and no server asked.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "app/qor_CommandLine.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

struct CommandLineCase {
  std::vector<std::string> args;
  int status;
  std::string err;  // standard error's text
  std::string out;  // standard output's text
};

std::string unknown(const std::string& argument) {
  return "owk-obelon-agent: Unknown option '" + argument +
         "'; the options are --help, --instrument-report, --log-to-console and --log-to-console=LEVEL.\n";
}

TEST(AgentCommandLine, AMistakeOrHelpEndsBeforeAnythingIsWritten) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const std::string& usage = application::command_line_usage();
  const std::vector<CommandLineCase> cases{
      {{"--instrument-reports"}, 2, unknown("--instrument-reports"), ""},
      {{"--Instrument-Report"}, 2, unknown("--Instrument-Report"), ""},
      {{"--instrument-report=1"}, 2, unknown("--instrument-report=1"), ""},
      {{"--log-to-consol"}, 2, unknown("--log-to-consol"), ""},
      {{"--log-to-console-WARNING"}, 2, unknown("--log-to-console-WARNING"), ""},
      {{"--log-to-console=LOUD"}, 2, "owk-obelon-agent: Exception: Unknown level: 'LOUD'.\n", ""},
      {{"--log-to-console="}, 2, "owk-obelon-agent: Exception: Unknown level: ''.\n", ""},
      {{"--hlep"}, 2, unknown("--hlep"), ""},
      {{"-h"}, 2, unknown("-h"), ""},
      {{"help"}, 2, unknown("help"), ""},
      {{"--help=all"}, 2, unknown("--help=all"), ""},
      {{"--qor-worker-helper=3x"}, 2, unknown("--qor-worker-helper=3x"), ""},
      {{""}, 2, unknown(""), ""},
      {{"--log-to-console", "--instrument-report", "--bogus", "--other"}, 2, unknown("--bogus"), ""},
      {{"--help"}, 0, "", usage},
      {{"--log-to-console=WARNING", "--help"}, 0, "", usage},
  };
  for (const CommandLineCase& c : cases) {
    std::string shown;
    for (const std::string& arg : c.args) shown += " '" + arg + "'";
    SCOPED_TRACE("owk-obelon-agent" + shown);
    TempDir dir;
    const std::filesystem::path root = dir / "host";
    std::filesystem::create_directory(root);
    std::vector<std::string> argv{kAgentProgram.string()};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess agent(argv, {"QOR_HOST_ROOT=" + root.string()}, dir / "out", dir / "err");
    EXPECT_EQ(agent.wait_exit(std::chrono::minutes(2)), std::optional<int>(c.status));
    EXPECT_EQ(text_of(dir / "err"), c.err);
    EXPECT_EQ(text_of(dir / "out"), c.out);
    EXPECT_TRUE(std::filesystem::is_empty(root)) << "written below the host root";
  }
}

}  // namespace
}  // namespace qor::test
