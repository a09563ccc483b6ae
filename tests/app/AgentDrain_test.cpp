// The whole agent stopped in the middle of a long backlog drain. The disk
// backlog holds 300 records before the start (laid with the real disk
// queue), the server double answers every cue post only after 100 ms, and
// SIGTERM comes once the double has received a given number of those
// records. A second run against a quick double then drains what is left.
// Across both runs no record may be lost, at most one (the one in flight at
// the stop) may arrive twice, every record arrives byte for byte as it was
// pushed and in the order it was pushed, the drain posts no record after
// the stop but the one in flight, and the folder the stop saved opens
// without repair. Each stop point is its own test case, so
// CTest runs them side by side.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "cues/qor_CueSchema.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr int kDrainRecords = 300;
constexpr const char* kDrainServerToken = "drain-test-server-token";
constexpr const char* kDrainFacility = "qor.Test.Backlog";

// The backlog records the double received, in arrival order: (cue id, body).
std::vector<std::pair<std::string, std::string>> drain_received(const std::filesystem::path& request_log) {
  std::vector<std::pair<std::string, std::string>> received;
  for (const Json& entry : read_request_log(request_log)) {
    if (entry.at("target") != ServerDouble::kCuesPath) continue;
    const std::string body = entry.at("body").get<std::string>();
    const Json cue = json_loads(body).at(0);
    if (cue.at("facility") == kDrainFacility) received.emplace_back(cue.at("id").get<std::string>(), body);
  }
  return received;
}

// A double on a port of its own, and the enrolment that points the agent at it.
class DrainDouble {
 public:
  DrainDouble(const std::filesystem::path& dir, const std::filesystem::path& root, const std::string& name,
              std::optional<int> cue_delay_ms)
      : request_log_(dir / (name + ".jsonl")) {
    std::vector<std::string> argv{QOR_SERVER_DOUBLE_PROGRAM, "--dev-trust", kDevTrustDir.string(), "--server-token",
                                  kDrainServerToken, "--request-log", request_log_.string()};
    if (cue_delay_ms) {
      argv.push_back("--cue-delay-ms");
      argv.push_back(std::to_string(*cue_delay_ms));
    }
    process_.emplace(argv, std::vector<std::string>{}, dir / (name + ".out"), dir / (name + ".err"));
    std::smatch listening;
    const std::regex listening_line(R"(Listening on 127\.0\.0\.1:(\d+))");
    std::string out;
    const bool up = wait_until(
        [&] {
          out = text_of(dir / (name + ".out"));
          return std::regex_search(out, listening, listening_line) || process_->finished();
        },
        std::chrono::seconds(60));
    if (!up || listening.empty()) throw std::runtime_error("no double: " + text_of(dir / (name + ".err")));
    write_file(site_data_dir(root) / "enrolment.json", "{\"fqdn\": \"127.0.0.1:" + listening[1].str() +
                                                           "\", \"token\": \"" + kDrainServerToken +
                                                           "\", \"asset_groups\": [\"Drain\"]}\n");
    std::filesystem::permissions(site_data_dir(root) / "enrolment.json",
                                 std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  ~DrainDouble() { stop(); }
  void stop() {
    if (!process_ || process_->finished()) return;
    process_->signal(SIGTERM);
    process_->wait_exit(std::chrono::seconds(30));
  }
  const std::filesystem::path& request_log() const { return request_log_; }

 private:
  std::filesystem::path request_log_;
  std::optional<ChildProcess> process_;
};

class AgentDrain : public ::testing::TestWithParam<int> {};

TEST_P(AgentDrain, AStopMidDrainLosesNoRecordAndSendsAtMostOneTwice) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  const int stop_after = GetParam();
  const auto test_started = std::chrono::steady_clock::now();

  TempDir dir;
  const std::filesystem::path root = dir / "host";
  lay_fake_host_root(root);
  write_seed_overrides(root);
  const std::filesystem::path backlog = site_data_dir(root) / "Cues";
  const std::vector<std::string> agent_env{"QOR_HOST_ROOT=" + root.string()};

  // The backlog an earlier run left: the agent's chunk size and limits.
  std::vector<std::string> ids;
  std::map<std::string, std::string> pushed;
  {
    FifoDiskQueue queue(backlog.string(), 130, 10000);
    for (int i = 0; i < kDrainRecords; ++i) {
      const std::string text(static_cast<std::size_t>(i % 97), 'x');
      const CueSchema cue(kDrainFacility, 1, Json{{"n", i}, {"text", text}});
      ids.push_back(cue.id);
      pushed[cue.id] = cue.as_binary();
      queue.push(pushed[cue.id]);
    }
    queue.close();
  }

  // Run 1: a slow server, SIGTERM once `stop_after` records have arrived.
  std::size_t received_at_signal = 0, received_at_stop = 0, received_in_run_1 = 0;
  std::filesystem::path slow_log;
  {
    DrainDouble slow(dir.path(), root, "slow", 100);
    slow_log = slow.request_log();
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / "run-1.out", dir / "run-1.err");
    ASSERT_TRUE(wait_until(
        [&] {
          return drain_received(slow_log).size() >= static_cast<std::size_t>(stop_after) || agent.finished();
        },
        std::chrono::seconds(180), std::chrono::milliseconds(2)) &&
                !agent.finished())
        << "the drain did not reach " << stop_after << "\n" << text_of(dir / "run-1.err").substr(0, 4000);
    received_at_signal = drain_received(slow_log).size();
    agent.signal(SIGTERM);
    // The stop takes effect at the sender's cease_support, which the agent
    // logs: what has arrived by then is what the drain posted before it.
    const std::filesystem::path agent_log = site_logs_dir(root) / "owk-obelon-agent.log";
    const std::regex stopped(R"(CeaseSupport for CueSendingInstrumentSupport\[[^\]\n]*\] is Complete\.)");
    wait_until(
        [&] { return std::regex_search(text_of(agent_log), stopped) || agent.finished(); },
        std::chrono::seconds(60), std::chrono::milliseconds(10));
    received_at_stop = drain_received(slow_log).size();
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
        << text_of(dir / "run-1.err").substr(0, 4000);
    EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-1.err")), "");
    received_in_run_1 = drain_received(slow_log).size();
  }
  // The drain stops at the stop: the post in flight may still arrive, no
  // further one.
  EXPECT_LE(received_in_run_1, received_at_stop + 1) << "the drain went on posting after the stop";

  // What the stop saved: every record not yet answered, oldest first, in a
  // folder that needs no repair: the format's other reader, which repairs
  // nothing, reads the same records.
  std::vector<std::string> kept;
  {
    const std::filesystem::path copy = dir / "backlog-copy";
    std::filesystem::copy(backlog, copy, std::filesystem::copy_options::recursive);
    std::vector<std::string> strictly;
    EXPECT_NO_THROW(strictly = read_queue_folder_strictly(copy));
    FifoDiskQueue queue(copy.string(), 130, 10000);
    EXPECT_FALSE(queue.repaired()) << ::testing::PrintToString(queue.repairs());
    std::vector<std::string> records;
    while (!queue.empty()) {
      records.push_back(queue.pop());
      const Json cue = json_loads(records.back()).at(0);
      if (cue.at("facility") == kDrainFacility) kept.push_back(cue.at("id").get<std::string>());
    }
    EXPECT_EQ(strictly, records);
  }
  ASSERT_FALSE(kept.empty());
  const std::vector<std::string> unanswered(ids.end() - static_cast<std::ptrdiff_t>(kept.size()), ids.end());
  EXPECT_EQ(kept, unanswered) << "the saved backlog is not the tail of the records";

  // Run 2: a quick server drains the rest. The client token of the first
  // double means nothing to the second: the agent enrols again.
  std::filesystem::remove(site_data_dir(root) / "tbf");
  std::filesystem::path quick_log;
  {
    DrainDouble quick(dir.path(), root, "quick", std::nullopt);
    quick_log = quick.request_log();
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / "run-2.out", dir / "run-2.err");
    const bool drained = wait_until(
        [&] { return drain_received(quick_log).size() >= kept.size() || agent.finished(); },
        std::chrono::seconds(180), std::chrono::milliseconds(20));
    agent.signal(SIGTERM);
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(0))
        << text_of(dir / "run-2.err").substr(0, 4000);
    EXPECT_EQ(sanitizer_report_line(text_of(dir / "run-2.err")), "");
    EXPECT_TRUE(drained) << "the second run did not drain the backlog";
  }

  std::map<std::string, int> times;
  std::vector<std::string> order;
  for (const auto& log : {slow_log, quick_log}) {
    for (const auto& [id, body] : drain_received(log)) {
      ASSERT_TRUE(pushed.count(id)) << "an unknown record " << id;
      EXPECT_EQ(body, pushed[id]) << "record " << id << " changed on its way";
      if (++times[id] == 1) order.push_back(id);
    }
  }
  int lost = 0, doubled = 0;
  for (const std::string& id : ids) {
    lost += times[id] == 0 ? 1 : 0;
    doubled += times[id] > 1 ? 1 : 0;
    EXPECT_LE(times[id], 2) << "record " << id;
  }
  EXPECT_EQ(order, ids) << "the records did not arrive oldest first";
  std::cout << "AgentDrain stop after " << stop_after << ": received at the signal " << received_at_signal
            << ", at the stop " << received_at_stop
            << ", in run 1 " << received_in_run_1 << ", kept " << kept.size() << ", lost " << lost << ", doubled "
            << doubled << ", "
            << std::chrono::duration<double>(std::chrono::steady_clock::now() - test_started).count() << " s\n";
  RecordProperty("lost", lost);
  RecordProperty("doubled", doubled);
  EXPECT_EQ(lost, 0);
  EXPECT_LE(doubled, 1);
}

INSTANTIATE_TEST_SUITE_P(StopPoints, AgentDrain, ::testing::Values(1, 15, 60, 135, 250),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return "After" + std::to_string(info.param);
                         });

}  // namespace
}  // namespace qor::test
