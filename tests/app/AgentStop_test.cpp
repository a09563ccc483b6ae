// The whole agent stopped cleanly again and again: the server double
// accepts every cue and its settings change the heartbeat's timeout, so
// every run produces a second beat when the setting arrives with the reply
// to its first cue post (the heartbeat restarts and beats), and more on its
// 4-second timer. Each run is stopped with SIGTERM within a second of that
// beat, while it still waits in the cue sender's queue (one cue every 3 s);
// the stop must keep it in the disk backlog, and a later start must deliver
// it. After ten stops one more run delivers what is left; every beat whose
// production the agent logged must then have reached the double (or, for
// the very last stop, be kept in the backlog): none is lost. A beat reaches
// it twice only when its post was in flight at a stop, which keeps it in
// the backlog in case the server never gets it: at most one per stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr int kStops = 10;
constexpr const char* kStopServerToken = "stop-test-server-token";
constexpr const char* kStopCuesTarget = "/api/collection/v2/data";
constexpr const char* kBeatProduced = "Sending Heartbeat for ";

// How often the double accepted each heartbeat cue, by cue id.
std::map<std::string, int> stop_accepted_beats(const std::filesystem::path& request_log) {
  std::map<std::string, int> accepted;
  for (const Json& entry : read_request_log(request_log)) {
    if (entry.at("target") != kStopCuesTarget || entry.at("status") != 200) continue;
    const Json cue = json_loads(entry.at("body").get<std::string>()).at(0);
    if (cue.at("facility") == "qor.Heartbeat") ++accepted[cue.at("id").get<std::string>()];
  }
  return accepted;
}

// The heartbeat cue ids the backlog holds, read from a copy of its folder.
std::vector<std::string> stop_backlogged_beats(const std::filesystem::path& backlog, const std::filesystem::path& copy) {
  std::vector<std::string> ids;
  std::filesystem::remove_all(copy);
  if (!std::filesystem::exists(backlog)) return ids;
  std::filesystem::copy(backlog, copy, std::filesystem::copy_options::recursive);
  FifoDiskQueue queue(copy.string(), 130, 10000);
  const std::int64_t held = queue.size();
  for (std::int64_t i = 0; i < held; ++i) {
    const Json cue = json_loads(queue.pop()).at(0);
    if (cue.at("facility") == "qor.Heartbeat") ids.push_back(cue.at("id").get<std::string>());
  }
  queue.close();
  std::filesystem::remove_all(copy);
  return ids;
}

TEST(AgentStop, NoCueIsLostAcrossCleanStops) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  const auto test_started = std::chrono::steady_clock::now();
  std::mt19937_64 random(std::random_device{}());

  const AgentRunFolders folders;
  // Named one by one: lambdas below capture them (clang 14 cannot
  // capture a structured binding).
  const TempDir& dir = folders.dir;
  const std::filesystem::path& root = folders.root;
  const std::filesystem::path& request_log = folders.request_log;
  const std::filesystem::path& backlog = folders.backlog;
  const std::filesystem::path& agent_log = folders.agent_log;
  write_file(dir / "double-settings.json", "{\"qor.Application.Heartbeat.TimeoutSeconds\": 4.0}\n");

  DoubleChild server(dir.path(), kStopServerToken,
                     {"--settings", (dir / "double-settings.json").string(), "--request-log", request_log.string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(root, port, kStopServerToken, "Stop");
  write_seed_overrides(root);
  const std::vector<std::string> agent_env{"QOR_HOST_ROOT=" + root.string()};

  std::size_t stops_with_backlog = 0, most_backlogged = 0;
  for (int run = 0; run < kStops; ++run) {
    const std::string tag = "run-" + std::to_string(run);
    const std::uintmax_t log_from = file_size_or_zero(agent_log);
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / (tag + ".out"), dir / (tag + ".err"));
    // The start-up beat, then the beat of the heartbeat's restart.
    ASSERT_TRUE(wait_until([&] { return count_in_file(agent_log, kBeatProduced, log_from) >= 2 || agent.finished(); },
                           std::chrono::seconds(120), std::chrono::milliseconds(1)) &&
                !agent.finished())
        << tag << ": no timer beat\n" << text_of(dir / (tag + ".err")).substr(0, 4000);
    // The sender takes one cue every 3 seconds: the beat still waits.
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(0, 1000)(random)));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
        << tag << "\n" << text_of(dir / (tag + ".err")).substr(0, 4000);
    EXPECT_EQ(sanitizer_report_line(text_of(dir / (tag + ".err"))), "") << tag;
    const std::size_t backlogged = stop_backlogged_beats(backlog, dir / "backlog-copy").size();
    std::cout << tag << ": beats produced " << count_in_file(agent_log, kBeatProduced, log_from) << ", in the backlog "
              << backlogged << ", delivered so far " << stop_accepted_beats(request_log).size() << ", at "
              << std::chrono::duration<double>(std::chrono::steady_clock::now() - test_started).count() << " s\n";
    stops_with_backlog += backlogged > 0 ? 1 : 0;
    most_backlogged = std::max(most_backlogged, backlogged);
  }

  // One more start delivers the backlog; it runs until every beat logged so
  // far arrived, then stops cleanly too.
  ChildProcess last({kAgentProgram.string()}, agent_env, dir / "last.out", dir / "last.err");
  const bool caught_up = wait_until(
      [&] {
        return stop_accepted_beats(request_log).size() >= count_in_file(agent_log, kBeatProduced) &&
               !std::filesystem::exists(backlog);
      },
      std::chrono::seconds(180), std::chrono::milliseconds(20));
  last.signal(SIGTERM);
  ASSERT_EQ(last.wait_exit(std::chrono::seconds(60)), std::optional<int>(0)) << text_of(dir / "last.err").substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "last.err")), "");
  EXPECT_TRUE(caught_up) << "the beats logged were not all delivered";

  const std::size_t produced = count_in_file(agent_log, kBeatProduced);
  const std::map<std::string, int> accepted = stop_accepted_beats(request_log);
  const std::vector<std::string> kept = stop_backlogged_beats(backlog, dir / "backlog-copy");
  std::size_t duplicated = 0;
  for (const auto& [id, times] : accepted) {
    EXPECT_LE(times, 2) << "beat " << id << " delivered " << times << " times";
    duplicated += times > 1 ? 1 : 0;
  }
  std::size_t kept_and_delivered = 0;
  for (const std::string& id : kept) kept_and_delivered += accepted.count(id);
  EXPECT_LE(kept_and_delivered, 1u) << "beats kept by the last stop and delivered";
  EXPECT_LE(duplicated, static_cast<std::size_t>(kStops)) << "more beats delivered twice than stops";
  const long long lost = static_cast<long long>(produced) -
                        static_cast<long long>(accepted.size() + kept.size() - kept_and_delivered);
  std::cout << "AgentStop: stops " << kStops + 1 << ", beats produced " << produced << ", delivered "
            << accepted.size() << ", kept by the last stop " << kept.size() << ", duplicated " << duplicated
            << ", lost " << lost << "; stops that left beats in the backlog " << stops_with_backlog
            << " (at most " << most_backlogged << " at once), "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - test_started).count() << " s\n";
  EXPECT_EQ(lost, 0);
  EXPECT_GT(stops_with_backlog, 0u) << "no stop found a beat still queued";
  EXPECT_EQ(count_in_file(agent_log, "will be wasted"), 0u);
  if (::testing::Test::HasFailure() && std::getenv("QOR_STOP_KEEP")) {
    std::filesystem::copy(dir.path(), std::getenv("QOR_STOP_KEEP"), std::filesystem::copy_options::recursive);
  }
}

// The prefilter claims every heartbeat for a file destination, and the
// heartbeat's timeout (1 s) is shorter than the sender's period (3 s), so
// claimed beats wait in the sender's queue. A stop keeps them in the disk
// backlog without asking the prefilter; after the restart the backlog's
// drain offers them to the prefilter, which sends them to their
// destination. No heartbeat may reach the server in either run, and every
// beat the agent logged must be in the destination file or, after the
// second stop, in the backlog.
TEST(AgentStop, ClaimedCuesKeptAtAStopReachTheirDestinationAfterTheRestart) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  const AgentRunFolders folders;
  // Named one by one: lambdas below capture them (clang 14 cannot
  // capture a structured binding).
  const TempDir& dir = folders.dir;
  const std::filesystem::path& root = folders.root;
  const std::filesystem::path& request_log = folders.request_log;
  const std::filesystem::path& backlog = folders.backlog;
  const std::filesystem::path& agent_log = folders.agent_log;
  const std::string destination_path = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/Prefiltered/beats.jsonl";
  const std::filesystem::path destination = root.string() + destination_path;
  write_file(dir / "double-settings.json", "{\"qor.Application.Heartbeat.TimeoutSeconds\": 1.0}\n");
  write_file(dir / "prefilter.json",
             json_dumps(Json::array({Json{{"Id", "claim-beats"},
                                          {"FriendlyName", "every heartbeat"},
                                          {"Enabled", true},
                                          {"EventType", "qor.Heartbeat"},
                                          {"Groups", Json::array({Json{{"JsonPath", "$.Hostname"}, {"Regexes", ""}}})}}})));
  DoubleChild server(dir.path(), kStopServerToken,
                     {"--settings", (dir / "double-settings.json").string(), "--prefilter",
                      (dir / "prefilter.json").string(), "--request-log", request_log.string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(root, port, kStopServerToken, "Claimed");
  write_overrides(root, R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
      "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0,
      "qor.Application.CuePrefiltering.Destinations": ["file://)" + destination_path + R"("]})");
  const std::vector<std::string> agent_env{"QOR_HOST_ROOT=" + root.string()};

  // The heartbeat ids in the destination file, in order.
  const auto delivered_beats = [&] {
    std::vector<std::string> ids;
    for (const std::string& line : complete_lines(text_of(destination))) {
      const Json cue = json_loads(line);
      if (cue.at("facility") == "qor.Heartbeat") ids.push_back(cue.at("id").get<std::string>());
    }
    return ids;
  };
  const auto posted_beats = [&] {
    std::size_t posted = 0;
    for (const Json& entry : read_request_log(request_log)) {
      if (entry.at("target") != kStopCuesTarget) continue;
      posted += json_loads(entry.at("body").get<std::string>()).at(0).at("facility") == "qor.Heartbeat" ? 1 : 0;
    }
    return posted;
  };

  // Run 1: beats pile up behind the sender, then the stop keeps them.
  std::vector<std::string> kept_at_first_stop;
  {
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / "run-1.out", dir / "run-1.err");
    ASSERT_TRUE(wait_until(
                    [&] {
                      return (!delivered_beats().empty() &&
                              count_in_file(agent_log, kBeatProduced) >= delivered_beats().size() + 8) ||
                             agent.finished();
                    },
                    std::chrono::seconds(180), std::chrono::milliseconds(20)) &&
                !agent.finished())
        << "no claimed beats queued\n" << text_of(dir / "run-1.err").substr(0, 4000);
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
        << text_of(dir / "run-1.err").substr(0, 4000);
    EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-1.err")), "");
    kept_at_first_stop = stop_backlogged_beats(backlog, dir / "backlog-copy");
  }
  const std::size_t delivered_in_run_1 = delivered_beats().size();
  ASSERT_FALSE(kept_at_first_stop.empty()) << "the stop kept no claimed beat";

  // Run 2: the drain sends the kept beats to the destination.
  {
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / "run-2.out", dir / "run-2.err");
    const bool routed = wait_until(
        [&] {
          const std::vector<std::string> ids = delivered_beats();
          const std::set<std::string> seen(ids.begin(), ids.end());
          return std::all_of(kept_at_first_stop.begin(), kept_at_first_stop.end(),
                             [&](const std::string& id) { return seen.count(id) > 0; }) ||
                 agent.finished();
        },
        std::chrono::seconds(180), std::chrono::milliseconds(20));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
        << text_of(dir / "run-2.err").substr(0, 4000);
    EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-2.err")), "");
    EXPECT_TRUE(routed) << "the kept beats did not reach their destination";
  }

  const std::vector<std::string> delivered = delivered_beats();
  const std::vector<std::string> kept_at_last_stop = stop_backlogged_beats(backlog, dir / "backlog-copy");
  std::map<std::string, int> times;
  for (const std::string& id : delivered) ++times[id];
  std::size_t doubled = 0;
  for (const auto& [id, count] : times) doubled += count > 1 ? 1 : 0;
  std::set<std::string> accounted(delivered.begin(), delivered.end());
  accounted.insert(kept_at_last_stop.begin(), kept_at_last_stop.end());
  const std::size_t produced = count_in_file(agent_log, kBeatProduced);
  std::cout << "AgentStop claimed: beats produced " << produced << ", to the destination in run 1 "
            << delivered_in_run_1 << ", kept at the first stop " << kept_at_first_stop.size()
            << ", to the destination in all " << delivered.size() << " (" << doubled << " twice), kept at the last stop "
            << kept_at_last_stop.size() << ", posted to the server " << posted_beats() << "\n";
  EXPECT_EQ(posted_beats(), 0u) << "a claimed beat reached the server";
  EXPECT_EQ(accounted.size(), produced) << "beats were lost";
  EXPECT_LE(doubled, 2u) << "more than one beat per stop reached the destination twice";
  EXPECT_EQ(count_in_file(agent_log, "will be wasted"), 0u);
}

}  // namespace
}  // namespace qor::test
