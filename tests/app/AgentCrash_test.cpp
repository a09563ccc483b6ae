// The whole agent killed again and again: the server double refuses every
// cue post (500), so the cues of each start pile up in the disk backlog;
// the agent is killed with SIGKILL at seeded random moments and started
// again on the same host root; then the double accepts, and every cue in
// the backlog must arrive, byte for byte as first posted, and the backlog
// must end empty.
//
// The cue sender takes its first cue (the start-up beat) one tick, three
// seconds, after it began, and a refused cue goes to the backlog right
// after the refusal. The first run measures its start-up and, from the
// sender's start line in the agent log, when the refused post reaches the
// double and when the push is logged; it is killed just after the push.
// Every other run is then killed at a random moment around the latest post
// and push seen, measured from its own sender's start (before the post,
// while the refusal comes back, during or after the push); the runs
// between are killed at a random moment of their start-up (the enrolment
// record, the token, the prefilter definitions and the settings being read
// and written). After each kill the backlog, opened from a copy, holds no
// record twice, each record as its cue was posted, and every cue whose
// push the agent logged so far.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <iostream>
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

constexpr int kCrashKills = 20;
constexpr const char* kCrashServerToken = "crash-test-server-token";
constexpr const char* kCrashCuesTarget = "/api/collection/v2/data";

using CrashClock = std::chrono::steady_clock;

double crash_seconds_since(CrashClock::time_point start) {
  return std::chrono::duration<double>(CrashClock::now() - start).count();
}

void crash_sleep_until(CrashClock::time_point start, double seconds) {
  std::this_thread::sleep_until(
      start + std::chrono::duration_cast<CrashClock::duration>(std::chrono::duration<double>(seconds)));
}

std::size_t crash_cue_post_count(const std::filesystem::path& request_log) {
  return count_in_file(request_log, std::string("\"target\": \"") + kCrashCuesTarget + "\"");
}

// The cue posts of the double's request log by cue id, in arrival order.
struct CrashPost {
  int status = 0;
  std::string body;
};
std::map<std::string, std::vector<CrashPost>> crash_posts_by_id(const std::filesystem::path& request_log) {
  std::map<std::string, std::vector<CrashPost>> posts;
  for (const Json& entry : read_request_log(request_log)) {
    if (entry.at("target") != kCrashCuesTarget) continue;
    const std::string body = entry.at("body").get<std::string>();
    const std::string id = json_loads(body).at(0).at("id").get<std::string>();
    posts[id].push_back({entry.at("status").get<int>(), body});
  }
  return posts;
}

// The backlog as the agent's next start finds it: a copy of its folder is
// opened (opening repairs, and the agent must see what the kill left) and
// every record read. Each record must be a cue list.
struct CrashBacklogReading {
  std::vector<std::string> records;
  std::vector<std::string> ids;
  std::vector<std::string> repairs;
  std::string failure;
};

CrashBacklogReading crash_read_backlog_copy(const std::filesystem::path& backlog, const std::filesystem::path& copy) {
  CrashBacklogReading reading;
  std::filesystem::remove_all(copy);
  if (!std::filesystem::exists(backlog)) return reading;
  try {
    std::filesystem::copy(backlog, copy, std::filesystem::copy_options::recursive);
    FifoDiskQueue queue(copy.string(), 130, 10000);
    reading.repairs = queue.repairs();
    const std::int64_t held = queue.size();
    for (std::int64_t i = 0; i < held; ++i) {
      std::string record = queue.pop();
      const Json parsed = json_loads(record);
      if (!parsed.is_array() || parsed.size() != 1 || !parsed.at(0).contains("id")) {
        reading.failure = "a record that is no cue list: " + record.substr(0, 200);
        break;
      }
      reading.ids.push_back(parsed.at(0).at("id").get<std::string>());
      reading.records.push_back(std::move(record));
    }
    if (reading.failure.empty() && !queue.empty()) reading.failure = "records left after reading all it holds";
    queue.close();
  } catch (const std::exception& error) {
    reading.failure = error.what();
  }
  std::filesystem::remove_all(copy);
  return reading;
}

// The ids of the cues whose push to the backlog the agent logged: on the
// sender's thread, the only one that posts cues, each push line follows
// the refused post of its cue.
std::set<std::string> crash_logged_backlog_pushes(const std::string& agent_log) {
  static const std::regex refused_post(R"(Emit with CueId\(([^)]*)\) and Facility\(.* resulted in Failure with)");
  std::set<std::string> pushed;
  std::optional<std::string> last_refused;
  for (const std::string& line : complete_lines(agent_log)) {
    std::smatch match;
    if (line.find("Initialization Progressing.") != std::string::npos) last_refused.reset();
    if (std::regex_search(line, match, refused_post)) last_refused = match[1].str();
    if (line.find("QueueCue for ") != std::string::npos &&
        line.find("State(DeepQueueChanged::True) and State(Push::") != std::string::npos && last_refused) {
      pushed.insert(*last_refused);
      last_refused.reset();
    }
  }
  return pushed;
}

constexpr const char* kCrashPushNeedle = "State(DeepQueueChanged::True) and State(Push::";
constexpr const char* kCrashSenderBegun = "ThreadedBegin for CueSendingInstrumentSupport";

std::uint64_t crash_seed() {
  if (const char* given = std::getenv("QOR_CRASH_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

TEST(AgentCrash, BacklogSurvivesKillsAndIsDeliveredWhole) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  ASSERT_TRUE(std::filesystem::exists(kDevTrustDir / "leaf-127.0.0.1.pem")) << kDevTrustDir;
  const auto test_started = CrashClock::now();
  const std::uint64_t seed = crash_seed();
  std::cout << "AgentCrash seed " << seed << " (QOR_CRASH_SEED=" << seed << " repeats the kill moments)\n";
  RecordProperty("seed", std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto uniform = [&random](double low, double high) {
    return std::uniform_real_distribution<double>(low, high)(random);
  };

  const AgentRunFolders folders;
  // Named one by one: lambdas below capture them (clang 14 cannot
  // capture a structured binding).
  const TempDir& dir = folders.dir;
  const std::filesystem::path& root = folders.root;
  const std::filesystem::path& request_log = folders.request_log;
  const std::filesystem::path& backlog = folders.backlog;
  const std::filesystem::path& agent_log = folders.agent_log;

  DoubleChild server(dir.path(), kCrashServerToken, {"--refuse-cues", "500", "--request-log", request_log.string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(root, port, kCrashServerToken, "Crash");
  write_seed_overrides(root);
  const std::vector<std::string> agent_env{"QOR_HOST_ROOT=" + root.string()};
  // Measured by the first run: the start-up, and the times from the cue
  // sender's start to the double's record of the refused post and to the
  // agent's line about its push.
  double startup_seconds = 0.0, post_after_begin = 0.0, push_after_begin = 0.0;
  std::vector<std::string> last_ids;
  int kills = 0, startup_kills = 0, kills_before_post = 0, kills_after_post = 0, kills_after_push = 0;
  std::size_t most_records = 0;
  std::set<std::string> repairs_seen;
  for (int run = 0; run < kCrashKills; ++run) {
    const std::string tag = "run-" + std::to_string(run);
    const std::size_t posts_before = crash_cue_post_count(request_log);
    const std::uintmax_t log_from = file_size_or_zero(agent_log);
    ChildProcess agent({kAgentProgram.string()}, agent_env, dir / (tag + ".out"), dir / (tag + ".err"));
    const auto spawned = CrashClock::now();
    const auto agent_failure = [&] {
      return tag + ": the agent " + (agent.finished() ? "ended by itself" : "still runs") + "\n" +
             text_of(dir / (tag + ".err")).substr(0, 4000);
    };
    const auto logged = [&](const std::string& needle) { return count_in_file(agent_log, needle, log_from) > 0; };
    const auto posted = [&] { return crash_cue_post_count(request_log) > posts_before; };
    // Waits until `condition` holds or the agent ended; the seconds since
    // the start, or none.
    const auto seconds_when = [&](const std::function<bool()>& condition) -> std::optional<double> {
      if (!wait_until([&] { return condition() || agent.finished(); }, std::chrono::seconds(120),
                      std::chrono::milliseconds(1)) ||
          agent.finished())
        return std::nullopt;
      return crash_seconds_since(spawned);
    };

    if (run % 2 == 1) {
      crash_sleep_until(spawned, uniform(0.005, 2.0 * startup_seconds + 0.1));
      ++startup_kills;
    } else {
      const std::optional<double> begun = seconds_when([&] { return logged(kCrashSenderBegun); });
      ASSERT_TRUE(begun) << "the cue sender did not start\n" << agent_failure();
      if (run == 0) {
        const std::optional<double> ready = seconds_when([&] { return logged("Initialization Complete."); });
        const std::optional<double> post = seconds_when(posted);
        const std::optional<double> push = seconds_when([&] { return logged(kCrashPushNeedle); });
        ASSERT_TRUE(ready && post && push) << "no start-up, refused post and push\n" << agent_failure();
        startup_seconds = *ready;
        post_after_begin = *post - *begun;
        push_after_begin = *push - *begun;
        std::cout << "start-up " << startup_seconds << " s; after the cue sender began: the refused post "
                  << post_after_begin << " s, its push logged " << push_after_begin << " s\n";
        crash_sleep_until(spawned, *push + uniform(0.0, 0.1));
      } else {
        // Close to the latest post and push seen: before the post, while
        // the refusal comes back, during or after the push. Both seen
        // before the kill replace the times for the next run (the first
        // run's post waited for the enrolment, later ones come sooner).
        const double moment = *begun + uniform(post_after_begin - 0.02, push_after_begin + 0.02);
        std::optional<double> post, push;
        for (double now = crash_seconds_since(spawned); now < moment; now = crash_seconds_since(spawned)) {
          if (!post && posted()) post = now;
          if (post && !push && logged(kCrashPushNeedle)) push = now;
          crash_sleep_until(spawned, std::min(moment, now + 0.001));
        }
        if (post && push) {
          post_after_begin = *post - *begun;
          push_after_begin = *push - *begun;
        }
      }
    }
    ASSERT_FALSE(agent.finished()) << agent_failure();
    agent.kill_group();
    ASSERT_EQ(agent.wait_exit(std::chrono::seconds(60)), std::optional<int>(128 + SIGKILL)) << tag;
    ++kills;
    EXPECT_EQ(sanitizer_report_line(text_of(dir / (tag + ".err"))), "") << tag;
    if (run % 2 == 0) {
      if (logged(kCrashPushNeedle)) ++kills_after_push;
      else if (posted()) ++kills_after_post;
      else ++kills_before_post;
    }

    // The backlog as the next start finds it.
    const CrashBacklogReading reading = crash_read_backlog_copy(backlog, dir / "backlog-copy");
    ASSERT_EQ(reading.failure, "") << "the backlog does not open after kill " << kills;
    repairs_seen.insert(reading.repairs.begin(), reading.repairs.end());
    most_records = std::max(most_records, reading.records.size());
    const auto posts = crash_posts_by_id(request_log);
    std::set<std::string> held;
    for (std::size_t i = 0; i < reading.records.size(); ++i) {
      const std::string& id = reading.ids[i];
      EXPECT_TRUE(held.insert(id).second) << "cue " << id << " twice in the backlog after kill " << kills;
      const auto it = posts.find(id);
      ASSERT_TRUE(it != posts.end()) << "cue " << id << " in the backlog was never posted";
      EXPECT_EQ(it->second.front().status, 500);
      EXPECT_EQ(reading.records[i], it->second.front().body) << "cue " << id << " changed in the backlog";
    }
    for (const std::string& id : crash_logged_backlog_pushes(text_of(agent_log))) {
      EXPECT_TRUE(held.count(id)) << "cue " << id << " lost from the backlog by kill " << kills;
    }
    last_ids = reading.ids;
  }
  const std::set<std::string> logged = crash_logged_backlog_pushes(text_of(agent_log));
  ASSERT_FALSE(last_ids.empty()) << "no kill left a cue in the backlog";

  // The double accepts from now on; one more start drains the backlog.
  server.process().signal(SIGUSR1);
  ASSERT_TRUE(wait_until([&] { return text_of(dir / "double.out").find("Accepting Cues") != std::string::npos; },
                         std::chrono::seconds(60)));
  ChildProcess last({kAgentProgram.string()}, agent_env, dir / "last.out", dir / "last.err");
  std::map<std::string, std::vector<CrashPost>> posts;
  const auto delivered = [&](const std::string& id) {
    const auto it = posts.find(id);
    return it != posts.end() &&
           std::any_of(it->second.begin(), it->second.end(), [](const CrashPost& p) { return p.status == 200; });
  };
  const bool all_delivered = wait_until(
      [&] {
        posts = crash_posts_by_id(request_log);
        return std::all_of(last_ids.begin(), last_ids.end(), delivered) && !std::filesystem::exists(backlog);
      },
      std::chrono::seconds(180), std::chrono::milliseconds(50));
  EXPECT_TRUE(all_delivered) << "the backlog was not delivered whole"
                             << (std::filesystem::exists(backlog) ? "; its folder is still there" : "");
  last.signal(SIGTERM);
  EXPECT_EQ(last.wait_exit(std::chrono::seconds(120)), std::optional<int>(0))
      << text_of(dir / "last.err").substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "last.err")), "");
  // The drained backlog was gone before the stop; what the clean stop keeps
  // there now are the cues still queued, none of them delivered already.
  {
    const CrashBacklogReading kept = crash_read_backlog_copy(backlog, dir / "backlog-copy");
    EXPECT_EQ(kept.failure, "");
    const auto posts_now = crash_posts_by_id(request_log);
    for (const std::string& id : kept.ids) {
      EXPECT_FALSE(posts_now.count(id)) << "cue " << id << " kept at the stop was posted already";
    }
  }

  // Byte for byte as first posted, duplicates included.
  posts = crash_posts_by_id(request_log);
  std::size_t delivered_count = 0, duplicated = 0;
  for (const std::string& id : last_ids) {
    const std::vector<CrashPost>& all = posts[id];
    std::size_t accepted = 0;
    for (const CrashPost& post : all) {
      if (post.status != 200) continue;
      ++accepted;
      EXPECT_EQ(post.body, all.front().body) << "cue " << id << " changed in the backlog";
    }
    delivered_count += accepted > 0 ? 1 : 0;
    duplicated += accepted > 1 ? 1 : 0;
    EXPECT_GE(accepted, 1u) << "cue " << id << " was never delivered";
  }
  server.process().signal(SIGTERM);
  EXPECT_EQ(server.process().wait_exit(std::chrono::seconds(60)), std::optional<int>(0));
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "double.err")), "");

  // Every start began cleanly: no start failed or hit an exception, and
  // the only exit line is the last run's.
  const std::string log_text = text_of(agent_log);
  EXPECT_EQ(log_text.find("hit Exception("), std::string::npos);
  EXPECT_EQ(log_text.find("State(UnexpectedException::"), std::string::npos);
  static const std::regex stamp(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -/- )");
  const std::vector<std::string> start_lines{"Starting on PlatformSystem(Darwin) with Frozen(False).",
                                             "Loading(encodings) resulted in Success.",
                                             "Loading(qor.mac.state) resulted in Success.",
                                             "Signal Handling Enabled."};
  std::vector<std::string> startup;
  for (const std::string& line : complete_lines(text_of(site_logs_dir(root) / "owk-obelon-agent-apphost.log")))
    startup.push_back(std::regex_replace(line, stamp, ""));
  ASSERT_GE(startup.size(), 6u);
  std::vector<std::string> last_start = start_lines;
  last_start.insert(last_start.end(), {"Exiting(0).", ""});
  EXPECT_EQ(std::vector<std::string>(startup.end() - 6, startup.end()), last_start);
  for (std::size_t i = 0; i + 2 < startup.size(); ++i) {
    EXPECT_NE(std::find(start_lines.begin(), start_lines.end(), startup[i]), start_lines.end())
        << "start-up log line " << i << ": " << startup[i];
  }

  std::cout << "AgentCrash: kills " << kills << " (" << startup_kills << " in the start-up; around the first post "
            << kills_before_post << " before it, " << kills_after_post << " after it, " << kills_after_push
            << " after its push was logged), at most " << most_records << " records in the backlog, cues backlogged "
            << last_ids.size() << " (" << logged.size() << " with a logged push), delivered " << delivered_count
            << ", duplicated " << duplicated << ", " << crash_seconds_since(test_started) << " s\n";
  for (const std::string& repair : repairs_seen) std::cout << "backlog repair seen: " << repair << "\n";
  RecordProperty("kills", kills);
  RecordProperty("backlogged", static_cast<int>(last_ids.size()));
  RecordProperty("delivered", static_cast<int>(delivered_count));
  RecordProperty("duplicated", static_cast<int>(duplicated));
}

}  // namespace
}  // namespace qor::test
