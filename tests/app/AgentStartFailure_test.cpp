// The agent executable as a newcomer starts it on a freshly laid host root:
// a start that cannot go on says why on standard error (the agent's own
// log never saw it) and in a clean start-up log line, and the instrument
// report works where the agent has never run, or fails with a non-zero
// status and one line saying what is missing.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

const std::string kStartFailureRecord = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/enrolment.json";

struct StartFailureRun {
  std::optional<int> status;
  std::vector<std::string> out;
  std::vector<std::string> err;
  std::vector<std::string> startup_log;  // without the time stamps
  bool bundle_written = false;
};

// Runs the agent with `options` on a fresh host root whose enrolment record
// holds `record` (none when empty).
StartFailureRun start_failure_run(const std::vector<std::string>& options, const std::string& record) {
  AgentRunFolders folders;
  if (!record.empty()) {
    const std::filesystem::path file = site_data_dir(folders.root) / "enrolment.json";
    write_file(file, record);
    std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  std::vector<std::string> argv{kAgentProgram.string()};
  argv.insert(argv.end(), options.begin(), options.end());
  StartFailureRun result;
  {
    ChildProcess agent(argv, {"QOR_HOST_ROOT=" + folders.root.string()}, folders.dir / "out", folders.dir / "err");
    result.status = agent.wait_exit(std::chrono::minutes(2));
  }
  result.out = complete_lines(text_of(folders.dir / "out"));
  result.err = complete_lines(text_of(folders.dir / "err"));
  static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -/- )");
  for (const std::string& line :
       complete_lines(text_of(site_logs_dir(folders.root) / "owk-obelon-agent-apphost.log"))) {
    result.startup_log.push_back(std::regex_replace(line, prefix, ""));
  }
  result.bundle_written = std::filesystem::exists(site_data_dir(folders.root) / "crt");
  return result;
}

std::string start_failure_text(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\n";
  return text;
}

bool start_failure_holds(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

struct RefusedStart {
  const char* name;
  std::vector<std::string> options;
  std::string record;
  std::string reason;  // the failure's line, as the start-up log holds it
  std::string type_line;
  friend void PrintTo(const RefusedStart& c, std::ostream* os) { *os << c.name; }
};

class AgentStartFailure : public ::testing::TestWithParam<RefusedStart> {};

TEST_P(AgentStartFailure, SaysWhyOnStandardErrorAndInTheStartupLog) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const RefusedStart& c = GetParam();
  const StartFailureRun r = start_failure_run(c.options, c.record);
  ASSERT_EQ(r.status, std::optional<int>(2));
  EXPECT_TRUE(start_failure_holds(r.err, "owk-obelon-agent: " + c.reason)) << start_failure_text(r.err);
  const std::vector<std::string> tail(r.startup_log.end() - std::min<std::size_t>(5, r.startup_log.size()),
                                      r.startup_log.end());
  EXPECT_EQ(tail, (std::vector<std::string>{"Exception Occurred.", c.reason, c.type_line, "Exiting(2).", ""}));
  EXPECT_EQ(r.out, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Table, AgentStartFailure,
    ::testing::Values(
        RefusedStart{"no_record_with_the_console_log",
                     {"--log-to-console"},
                     "",
                     "Exception: Enrolment File(" + kStartFailureRecord + ") does not exist.",
                     "FileNotFoundError: Enrolment File(" + kStartFailureRecord + ") does not exist."},
        RefusedStart{"a_record_without_token",
                     {},
                     R"({"fqdn": "127.0.0.1:8443"})",
                     "Exception: Enrolment File(" + kStartFailureRecord + ") needs \"token\" as a non-empty text.",
                     "ValueError: Enrolment File(" + kStartFailureRecord + ") needs \"token\" as a non-empty text."},
        RefusedStart{"the_report_without_a_record",
                     {"--instrument-report"},
                     "",
                     "Exception: Enrolment File(" + kStartFailureRecord + ") does not exist.",
                     "FileNotFoundError: Enrolment File(" + kStartFailureRecord + ") does not exist."}),
    [](const auto& info) { return std::string(info.param.name); });

// Enrolled, never run: the report lists the instruments and writes no
// certificate bundle.
TEST(AgentInstrumentReport, WorksOnAFreshlyInstalledHost) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const StartFailureRun r = start_failure_run({"--instrument-report"}, R"({"fqdn": "127.0.0.1:8443", "token": "secret"})");
  ASSERT_EQ(r.status, std::optional<int>(0)) << start_failure_text(r.out) << start_failure_text(r.err);
  ASSERT_GT(r.out.size(), 2u) << start_failure_text(r.out);
  EXPECT_EQ(r.out[0], "Instrument Report");
  EXPECT_TRUE(r.out[1].starts_with("OWK-Obelon-Agent/4.23.0 ")) << r.out[1];
  // The whole report is on standard output, so `> report.txt` keeps it.
  EXPECT_TRUE(start_failure_holds(r.out, "Obelon Agent Heartbeat is Supported.")) << start_failure_text(r.out);
  EXPECT_TRUE(start_failure_holds(r.out, "Tip Set Provider is Supported.")) << start_failure_text(r.out);
  EXPECT_FALSE(start_failure_holds(r.err, "Tip Set Provider is Supported.")) << start_failure_text(r.err);
  EXPECT_EQ(sanitizer_report_line(start_failure_text(r.err)), "");
  EXPECT_FALSE(r.bundle_written);
  EXPECT_FALSE(start_failure_holds(r.startup_log, "Exception Occurred."));
}

}  // namespace
}  // namespace qor::test
