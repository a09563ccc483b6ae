// The whole agent stopped with SIGTERM while peers keep touching its honey
// ports from two threads, each touch from a source address of its own: a
// touch counts as taken when the agent closed the connection (the toucher
// reads the end of the stream: the listener's handler has informed the
// aggregator). The batch interval is four minutes, so every attempt waits
// for the stop's last report. A second run delivers the backlog; every pair
// (source address, honey port) taken in the first run must then be at the
// server, exactly once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "support/qor_raw_peers.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kTouchServerToken = "touch-test-server-token";

// A connection from `source` to 127.0.0.1:`port`: -1 when refused or
// failed (errno set), else whether the agent closed it (0: it ended the
// stream, 1: it was reset).
int touch_honey_port(const std::string& source, int port) {
  const int fd = connect_from(source, port);
  if (fd < 0) return -1;
  char byte;
  const ssize_t got = ::read(fd, &byte, 1);
  ::close(fd);
  return got == 0 ? 0 : 1;
}

// How often the double accepted each (remote address, honey port) pair in
// a honey-port cue.
std::map<std::pair<std::string, int>, int> touch_pairs_at_server(const std::filesystem::path& request_log) {
  std::map<std::pair<std::string, int>, int> pairs;
  for (const Json& entry : read_request_log(request_log)) {
    if (entry.at("target") != "/api/collection/v2/data" || entry.at("status") != 200) continue;
    for (const Json& cue : json_loads(entry.at("body").get<std::string>())) {
      if (cue.at("facility") != "qor.Honeyport.ConnectionAttempt.Aggregation") continue;
      for (const Json& attempt : cue.at("data").at("attempts")) {
        ++pairs[{attempt.at("remote").at("address").get<std::string>(), attempt.at("local").at("port").get<int>()}];
      }
    }
  }
  return pairs;
}

TEST(AgentHoneyPortStop, EveryTouchTheAgentClosedDuringTheStopReachesTheServer) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  const AgentRunFolders folders;
  const TempDir& dir = folders.dir;
  DoubleChild server(dir.path(), kTouchServerToken, {"--request-log", folders.request_log.string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(folders.root, port, kTouchServerToken, "Touch");
  const ReservedPort reserved_a, reserved_b;
  const int ports[] = {reserved_a.port(), reserved_b.port()};
  write_overrides(folders.root, R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
      "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0,
      "qor.Honeyport.RangeBlacklist": [],
      "qor.Honeyport.RangeTupleList": [[)" + std::to_string(ports[0]) + ", " + std::to_string(ports[0]) + "], [" +
                                    std::to_string(ports[1]) + ", " + std::to_string(ports[1]) + "]]}");
  const std::vector<std::string> agent_env{"QOR_HOST_ROOT=" + folders.root.string()};

  ChildProcess agent({kAgentProgram.string()}, agent_env, dir / "run-1.out", dir / "run-1.err");
  // 127.0.0.1 is on the built-in whitelist: the probes leave no attempt.
  ASSERT_TRUE(wait_until(
      [&] {
        return (touch_honey_port("127.0.0.1", ports[0]) == 0 && touch_honey_port("127.0.0.1", ports[1]) == 0) ||
               agent.finished();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20)) &&
              !agent.finished())
      << "the honey ports never listened\n" << text_of(dir / "run-1.err").substr(0, 4000);

  constexpr int kTouchers = 2;
  std::atomic<int> next{0};
  std::atomic<int> taken{0};
  std::atomic<bool> agent_ended{false};
  std::vector<std::pair<std::string, int>> closed[kTouchers];
  std::vector<std::thread> touchers;
  for (int t = 0; t < kTouchers; ++t) {
    touchers.emplace_back([&, t] {
      // Until both ports refuse (the listeners are gone) or the agent ended.
      for (int refused = 0; refused < 2 && !agent_ended.load();) {
        const int n = next.fetch_add(1);
        if (n >= 250 * 250) break;
        const std::string source = "127.1." + std::to_string(n / 250) + "." + std::to_string(n % 250 + 1);
        const int honey_port = ports[n % 2];
        const int outcome = touch_honey_port(source, honey_port);
        if (outcome == -1 && errno == ECONNREFUSED) {
          refused = touch_honey_port("127.0.0.1", ports[0]) == -1 && touch_honey_port("127.0.0.1", ports[1]) == -1
                        ? 2
                        : 0;
          continue;
        }
        if (outcome != 0) continue;
        closed[t].emplace_back(source, honey_port);
        taken.fetch_add(1);
      }
    });
  }
  // Touches under way before the stop and through it.
  wait_until([&] { return taken.load() >= 300; }, std::chrono::seconds(60), std::chrono::milliseconds(1));
  const int taken_before_stop = taken.load();
  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(60));
  const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  agent_ended.store(true);
  for (auto& th : touchers) th.join();
  ASSERT_EQ(status, std::optional<int>(0)) << text_of(dir / "run-1.err").substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-1.err")), "");
  const std::size_t count_lines = count_in_file(folders.agent_log, "StopDelivery for ObelonServerInterface could not store") +
                                  count_in_file(folders.agent_log, "Cue(s) may not be stored");

  std::vector<std::pair<std::string, int>> all_closed;
  for (const auto& pairs : closed) all_closed.insert(all_closed.end(), pairs.begin(), pairs.end());
  ChildProcess again({kAgentProgram.string()}, agent_env, dir / "run-2.out", dir / "run-2.err");
  const auto all_arrived = [&] {
    const auto at_server = touch_pairs_at_server(folders.request_log);
    for (const auto& pair : all_closed) {
      if (!at_server.count(pair)) return false;
    }
    return true;
  };
  wait_until([&] { return all_arrived() || again.finished(); }, std::chrono::seconds(180),
             std::chrono::milliseconds(50));
  again.signal(SIGTERM);
  EXPECT_EQ(again.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
      << text_of(dir / "run-2.err").substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-2.err")), "");

  const auto at_server = touch_pairs_at_server(folders.request_log);
  std::size_t lost = 0, doubled = 0;
  std::string first_lost;
  for (const auto& pair : all_closed) {
    const auto found = at_server.find(pair);
    if (found == at_server.end()) {
      if (lost++ == 0) first_lost = pair.first + " -> " + std::to_string(pair.second);
      continue;
    }
    doubled += found->second > 1 ? 1 : 0;
  }
  std::cout << "AgentHoneyPortStop: stop " << stop_seconds << " s; touches closed by the agent " << all_closed.size()
            << " (" << taken_before_stop << " before the SIGTERM), at the server " << at_server.size() << ", lost "
            << lost << ", twice " << doubled << "; the first stop's lines counting cues " << count_lines << "\n";
  if (std::getenv("QOR_STOP_KEEP")) {
    std::filesystem::copy(dir.path(), std::getenv("QOR_STOP_KEEP"), std::filesystem::copy_options::recursive);
  }
  EXPECT_EQ(lost, 0u) << "first lost: " << first_lost;
  EXPECT_EQ(doubled, 0u);
  EXPECT_EQ(at_server.size(), all_closed.size()) << "pairs at the server that no touch closed";
}

}  // namespace
}  // namespace qor::test
