// The whole agent stops within its budget while a server exchange hangs,
// during its start (the enrolment, the tip-set downloads and the containment
// check-in all run on the main thread while the instruments register) and
// once it runs (the cue post): the server double misbehaves on the one
// path, and the agent gets SIGTERM as soon as the double has the request.
// The time-out is a minute, so only the stop request can end the exchange in
// time. The agent must exit 0 well inside a generous bound, and every cue it
// held (a backlog an earlier run left, the cue of the post under way) is
// kept in its disk backlog or was accepted before the stop. A stop during
// the settings query that follows an accepted post (silent, trickling or
// answered) keeps no cue the server accepted.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "cues/qor_CueSchema.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kHangServerToken = "hang-test-server-token";
constexpr int kSeededCues = 3;

struct HangCase {
  const char* label;
  const char* mode;    // the double's --misbehave mode
  const char* path;    // the path it misbehaves on
  bool cue_post;       // the post under way carries a cue the backlog must keep
  // The double holds a setting whose hash the agent's lacks, so an accepted
  // post's reply calls for the settings query.
  bool setting_to_query = false;
};

void PrintTo(const HangCase& c, std::ostream* out) { *out << c.label; }

// The cue ids the backlog folder holds, read from a copy.
std::multiset<std::string> backlogged_ids(const std::filesystem::path& backlog, const std::filesystem::path& copy) {
  std::multiset<std::string> ids;
  if (!std::filesystem::exists(backlog)) return ids;
  std::filesystem::copy(backlog, copy, std::filesystem::copy_options::recursive);
  FifoDiskQueue queue(copy.string(), 130, 10000);
  while (!queue.empty()) {
    for (const Json& cue : json_loads(queue.pop())) ids.insert(cue.at("id").get<std::string>());
  }
  queue.close();
  return ids;
}

// The ids of the cues in the bodies of the cue posts of the request log;
// with `accepted`, only of those the double answered in full (a
// misbehaving reply logs no reply body).
std::set<std::string> posted_ids(const std::vector<Json>& requests, bool accepted) {
  std::set<std::string> ids;
  for (const Json& entry : requests) {
    if (entry.at("target") != "/api/collection/v2/data") continue;
    if (accepted && (entry.at("status") != 200 || entry.at("reply") == "")) continue;
    try {
      for (const Json& cue : json_loads(entry.at("body").get<std::string>())) ids.insert(cue.at("id").get<std::string>());
    } catch (const std::exception&) {
    }
  }
  return ids;
}

// The ids of the cues whose accepting reply the agent logged before the
// teardown request's line.
std::set<std::string> accepted_before_the_request(const std::string& agent_log) {
  static const std::regex accepted(R"(Emit with CueId\(([^)]*)\) and Facility\(.*resulted in Success)");
  std::set<std::string> ids;
  std::istringstream lines(agent_log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find("Submit Teardown Request Progressing.") != std::string::npos) break;
    std::smatch m;
    if (std::regex_search(line, m, accepted)) ids.insert(m[1]);
  }
  return ids;
}

class AgentStopDuringExchange : public ::testing::TestWithParam<HangCase> {};

TEST_P(AgentStopDuringExchange, ExitsZeroWithinTheBudgetAndKeepsTheCues) {
  const HangCase& c = GetParam();
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  AgentRunFolders folders;
  write_overrides(folders.root, R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
      "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0,
      "qor.Application.Http.TimeoutSeconds": 60})");

  // The backlog an earlier run left.
  std::vector<std::string> seeded;
  {
    FifoDiskQueue queue(folders.backlog.string(), 130, 10000);
    for (int i = 0; i < kSeededCues; ++i) {
      const CueSchema cue("qor.Test.Seeded", 1, Json{{"n", i}});
      seeded.push_back(cue.id);
      queue.push(cue.as_binary());
    }
    queue.close();
  }

  std::vector<std::string> double_options{"--request-log", folders.request_log.string(), "--misbehave",
                                          std::string(c.mode) + ":" + c.path, "--misbehave-interval-ms", "100"};
  if (c.setting_to_query) {
    write_file(folders.dir / "double-settings.json", R"({"qor.Application.Cues.Dismissed.MaxInBytes": 100000000})");
    double_options.insert(double_options.end(), {"--settings", (folders.dir / "double-settings.json").string()});
  }
  DoubleChild server(folders.dir.path(), kHangServerToken, double_options);
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(folders.root, port, kHangServerToken, "Hang");

  ChildProcess agent({kAgentProgram.string()}, {"QOR_HOST_ROOT=" + folders.root.string()}, folders.dir / "agent.out",
                     folders.dir / "agent.err");
  const std::string prefix = std::string(c.path).back() == '*' ? std::string(c.path, std::strlen(c.path) - 1) : c.path;
  std::optional<Json> hanging;
  wait_until(
      [&] {
        for (const Json& entry : read_request_log(folders.request_log)) {
          if (entry.at("target").get<std::string>().starts_with(prefix)) hanging = entry;
        }
        return hanging || agent.finished();
      },
      std::chrono::seconds(60), std::chrono::milliseconds(20));
  ASSERT_TRUE(hanging && !agent.finished()) << text_of(folders.dir / "agent.err").substr(0, 4000);

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  // The old agent waited out every start-up exchange (or for ever, with a
  // peer that kept its reply going). The bound is generous for a slow
  // machine and still short of the exchange's minute.
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(40));
  const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  std::cout << "AgentStopDuringExchange " << c.label << ": exit " << (status ? std::to_string(*status) : "none")
            << " after " << stop_seconds << " s\n";
  EXPECT_EQ(status, std::optional<int>(0)) << text_of(folders.dir / "agent.err").substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(text_of(folders.dir / "agent.err")), "");

  const std::vector<Json> requests = read_request_log(folders.request_log);
  const std::multiset<std::string> kept = backlogged_ids(folders.backlog, folders.dir / "backlog-copy");
  const std::set<std::string> accepted = posted_ids(requests, true);
  for (const std::string& id : seeded) {
    EXPECT_TRUE(kept.count(id) || accepted.count(id)) << "the seeded cue " << id << " was lost";
  }
  // A cue whose accepting reply the agent read before the teardown request
  // has left the backlog for good, whatever exchange followed it (the
  // settings query its reply called for among them): the next run would
  // post it again. (A post the request cut is kept, answered or not.)
  for (const std::string& id : accepted_before_the_request(text_of(folders.agent_log))) {
    EXPECT_EQ(kept.count(id), 0u) << "the accepted cue " << id << " was kept";
  }
  if (c.cue_post) {
    const std::set<std::string> in_flight = posted_ids({*hanging}, false);
    EXPECT_FALSE(in_flight.empty()) << "no cue in the post under way";
    // A reply whose head said 200 accepted the cue even though its body was
    // cut, and the stop may come before that head or after it. The stop
    // stores the cue of the exchange under way before its reply tells, so an
    // accepted cue may also be kept: it is then sent once more, as the cut
    // post of a drain is. It is never lost, and never kept twice.
    std::istringstream log_lines(text_of(folders.agent_log));
    std::set<std::string> accepted_by_head;
    for (std::string line; std::getline(log_lines, line);) {
      for (const std::string& id : in_flight) {
        if (line.find("Emit with CueId(" + id + ")") != std::string::npos &&
            line.find("resulted in Success") != std::string::npos)
          accepted_by_head.insert(id);
      }
    }
    for (const std::string& id : in_flight) {
      EXPECT_LE(kept.count(id), 1u) << "the cue of the post under way, " << id << ", was kept twice";
      EXPECT_GE(kept.count(id) + accepted_by_head.count(id), 1u)
          << "the cue of the post under way, " << id << ", was neither kept nor accepted by the reply's head";
    }
  }
  EXPECT_EQ(count_in_file(folders.agent_log, "will be wasted"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Hangs, AgentStopDuringExchange,
    ::testing::Values(HangCase{"EnrolmentTrickledHeaders", "trickle-headers", "/api/authorize", false},
                      HangCase{"TipSetTrickledBody", "trickle-body", "/api/tips/*", false},
                      HangCase{"TipSetSilent", "silent", "/api/tips/*", false},
                      HangCase{"ContainmentEndlessInterim", "endless-interim", "/api/containment", false},
                      HangCase{"CuePostSilent", "silent", "/api/collection/v2/data", true},
                      HangCase{"CuePostTrickledBody", "trickle-body", "/api/collection/v2/data", true},
                      HangCase{"CuePostEndlessInterim", "endless-interim", "/api/collection/v2/data", true},
                      HangCase{"CuePostTrickledHeaders", "trickle-headers", "/api/collection/v2/data", true},
                      HangCase{"SettingsQuerySilent", "silent", "/api/collection/settings*", false, true},
                      HangCase{"SettingsQueryTrickledBody", "trickle-body", "/api/collection/settings*", false, true},
                      HangCase{"SettingsQueryAnswered", "none", "/api/collection/settings*", false, true}),
    [](const ::testing::TestParamInfo<HangCase>& info) { return std::string(info.param.label); });

}  // namespace
}  // namespace qor::test
