// The agent end to end: scripts/run-agent.sh runs the agent executable of
// this build against the server double on a laid host root until the
// double has received what the demo shows (the settings change, a beat at
// the shorter interval, the two detections); then the double's request log,
// the agent's files and the instrument report on the same host root are
// checked.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kEndToEndHeartbeatKey = "qor.Application.Heartbeat.TimeoutSeconds";

// The start-up log's lines without their time stamps; a blank line is an
// empty entry.
std::vector<std::string> end_to_end_startup_lines(const std::string& text) {
  static const std::regex prefix(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d -/- )");
  std::vector<std::string> lines;
  for (const std::string& line : complete_lines(text)) lines.push_back(std::regex_replace(line, prefix, ""));
  return lines;
}

bool end_to_end_is_cue_post(const Json& entry) {
  return entry.at("method") == "POST" && entry.at("target") == "/api/collection/v2/data";
}

bool end_to_end_is_beat(const Json& cue) {
  return cue.at("facility") == "qor.Heartbeat" && cue.at("data") == "Beat." && cue.at("version") == 2;
}

// What the double's request log holds so far: the cues it accepted with
// their place among all requests, the first query for the heartbeat
// setting, the first settings-change cue after it, the beats after that
// change, and the demo's two detections: its peer's touches of the honey
// ports from 127.0.3.1 (one cue for that address, reported every 10 s), and
// the peer's process branch for its connection to the demo tip set's
// 127.0.2.1, attributed to that tip set.
struct EndToEndCues {
  std::vector<std::pair<std::size_t, Json>> cues;
  std::optional<std::size_t> settings_query;
  std::optional<std::size_t> change_cue;
  std::size_t later_beats = 0;
  bool honey_port_cue = false;
  bool branch_cue = false;
};

EndToEndCues end_to_end_cues(const std::vector<Json>& requests) {
  EndToEndCues seen;
  for (std::size_t i = 0; i < requests.size(); ++i) {
    const Json& entry = requests[i];
    if (end_to_end_is_cue_post(entry)) {
      seen.cues.emplace_back(i, json_loads(entry.at("body").get<std::string>()).at(0));
    }
    if (entry.at("target") == std::string("/api/collection/settings?key=") + kEndToEndHeartbeatKey &&
        !seen.settings_query) {
      seen.settings_query = i;
    }
  }
  for (const auto& [index, cue] : seen.cues) {
    if (seen.settings_query && index > *seen.settings_query && !seen.change_cue &&
        cue.at("facility") == kEndToEndHeartbeatKey) {
      seen.change_cue = index;
    }
    seen.later_beats += seen.change_cue && index > *seen.change_cue && end_to_end_is_beat(cue) ? 1 : 0;
    const Json& data = cue.at("data");
    if (cue.at("facility") == "qor.Honeyport.ConnectionAttempt.Aggregation") {
      bool from_peer = !data.at("attempts").empty();
      for (const Json& attempt : data.at("attempts")) from_peer = from_peer && attempt.at("remote").at("address") == "127.0.3.1";
      seen.honey_port_cue = seen.honey_port_cue || from_peer;
    }
    if (cue.at("facility") == "qor.Auditing.ProcessBranch") {
      for (const Json& process : data.at("processes")) {
        if (!process.at("connections").is_array()) continue;
        for (const Json& connection : process.at("connections")) {
          seen.branch_cue = seen.branch_cue || (connection.at("remote").is_object() &&
                                                connection.at("remote").at("address") == "127.0.2.1" &&
                                                connection.at("attributions") == Json::array({"Demo Tip Set"}));
        }
      }
    }
  }
  return seen;
}

// The pid of a child of `parent` whose command name is `name` (as
// /proc/PID/comm has it, cut to 15 characters), or none.
std::optional<pid_t> end_to_end_child_named(pid_t parent, const std::string& name) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string pid_text = entry.path().filename().string();
    if (pid_text.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string stat_text;
    std::getline(stat, stat_text);
    const std::size_t name_end = stat_text.rfind(')');
    if (name_end == std::string::npos) continue;
    std::istringstream rest(stat_text.substr(name_end + 1));
    std::string state;
    long ppid = 0;
    if (!(rest >> state >> ppid) || ppid != parent) continue;
    if (text_of(entry.path() / "comm") == name.substr(0, 15) + "\n") return static_cast<pid_t>(std::stol(pid_text));
  }
  return std::nullopt;
}

TEST(AgentEndToEnd, RunScriptAgainstTheDoubleUntilItHasTheDemosCues) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  TempDir dir;
  const std::filesystem::path root = dir / "host";
  const auto started = std::chrono::steady_clock::now();
  {
    ChildProcess script({"/bin/bash", std::string(QOR_SOURCE_DIR) + "/scripts/run-agent.sh", "--build",
                         QOR_BINARY_DIR, "--host-root", root.string()},
                        {}, dir / "script.out", dir / "script.err");
    // The run lasts until the double has received everything checked below
    // and the script has shown both detections; however slow the machine,
    // the start-up cues queued before the settings change take their turns.
    const auto complete = [&] {
      const EndToEndCues seen = end_to_end_cues(read_request_log(root / "run-agent/double-requests.jsonl"));
      const std::string out = text_of(dir / "script.out");
      return seen.change_cue && seen.later_beats >= 1 && seen.honey_port_cue && seen.branch_cue &&
             text_of(site_logs_dir(root) / "owk-obelon-agent.log")
                     .find("Sending Heartbeat for ObelonAgentHeartbeatInstrument[Started:True, CurrentTimeout:10.0,") !=
                 std::string::npos &&
             out.find("double: Received Cue with Facility(qor.Honeyport.ConnectionAttempt.Aggregation)") !=
                 std::string::npos &&
             out.find("double: Received Cue with Facility(qor.Auditing.ProcessBranch)") != std::string::npos;
    };
    wait_until([&] { return complete() || script.finished(); }, std::chrono::minutes(4),
               std::chrono::milliseconds(250));
    std::cout << "waited " << std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count()
              << " s for the demo's cues: " << (complete() ? "all received" : "not all received") << "\n";
    EXPECT_FALSE(script.finished()) << "run-agent.sh ended before the double had the demo's cues\n"
                                    << text_of(dir / "script.out") << text_of(dir / "script.err").substr(0, 4000);
    // Stopped as --seconds stops it: SIGTERM to the agent, and the script
    // exits with the agent's status.
    const std::optional<pid_t> agent = end_to_end_child_named(script.pid(), "owk-obelon-agent");
    EXPECT_TRUE(agent.has_value() || script.finished()) << "no agent below run-agent.sh";
    if (agent) ::kill(*agent, SIGTERM);
    const std::optional<int> status = script.wait_exit(std::chrono::minutes(2));
    ASSERT_TRUE(status.has_value()) << "run-agent.sh did not end\n" << text_of(dir / "script.out");
    EXPECT_EQ(*status, 0) << text_of(dir / "script.out") << text_of(dir / "script.err").substr(0, 4000);
  }
  const double script_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::cout << "run-agent.sh took " << script_seconds << " s\n";
  const std::string script_out = text_of(dir / "script.out");
  const std::string console = text_of(dir / "script.err");  // the agent's --log-to-console=WARNING output
  EXPECT_EQ(sanitizer_report_line(console), "");
  EXPECT_EQ(sanitizer_report_line(text_of(root / "run-agent/double.err")), "");
  const std::string agent_log = text_of(site_logs_dir(root) / "owk-obelon-agent.log");
  ASSERT_FALSE(agent_log.empty());
  // The console shows the agent's lines of WARNING and above only; the log
  // keeps every line, and the script says where it is.
  for (const char* line : {"Initialization Progressing.", "Register Instruments Progressing.", "Current CPUID"}) {
    EXPECT_NE(agent_log.find(line), std::string::npos) << line;
    EXPECT_EQ(console.find(line), std::string::npos) << line << "\n" << console.substr(0, 4000);
  }
  EXPECT_NE(script_out.find("Agent log (every line): " + (site_logs_dir(root) / "owk-obelon-agent.log").string()),
            std::string::npos)
      << script_out;
  const Json enrolment = json_loads(read_file(site_data_dir(root) / "enrolment.json"));
  const std::string server_token = enrolment.at("token").get<std::string>();
  const std::vector<Json> requests = read_request_log(root / "run-agent/double-requests.jsonl");
  ASSERT_FALSE(requests.empty());

  // One enrolment, carrying the server token of the enrolment record.
  std::vector<std::string> issued;
  for (const Json& entry : requests) {
    if (entry.at("target") != "/api/authorize") continue;
    EXPECT_EQ(entry.at("method"), "POST");
    EXPECT_EQ(request_header(entry, "Server-Token"), server_token);
    EXPECT_EQ(entry.at("status"), 201);
    issued.push_back(json_loads(entry.at("reply").get<std::string>()).at("apiKey").get<std::string>());
  }
  ASSERT_EQ(issued.size(), 1u);

  // One containment check-in at start (the next follows after 3600 seconds).
  std::vector<Json> check_ins;
  for (const Json& entry : requests) {
    if (entry.at("target") == "/api/containment") check_ins.push_back(entry);
  }
  ASSERT_EQ(check_ins.size(), 1u);
  EXPECT_EQ(check_ins.front().at("method"), "POST");
  EXPECT_EQ(check_ins.front().at("body"), R"({"OWKContained": false})");
  EXPECT_EQ(check_ins.front().at("status"), 200);

  // The cues the double accepted, with their place among all requests.
  const EndToEndCues seen = end_to_end_cues(requests);
  for (const Json& entry : requests) {
    if (end_to_end_is_cue_post(entry)) {
      EXPECT_EQ(entry.at("status"), 200) << entry.at("body");
    }
  }
  const auto& cues = seen.cues;
  ASSERT_FALSE(cues.empty());
  EXPECT_TRUE(end_to_end_is_beat(cues.front().second)) << "the start-up beat comes first: " << cues.front().second;
  ASSERT_TRUE(seen.settings_query.has_value()) << "no settings query for " << kEndToEndHeartbeatKey;
  const Json& query = requests.at(*seen.settings_query);
  EXPECT_EQ(query.at("method"), "GET");
  EXPECT_EQ(query.at("status"), 200);
  EXPECT_EQ(query.at("reply"), "10.0");
  ASSERT_TRUE(seen.change_cue.has_value()) << "no settings-change cue after the settings query";
  EXPECT_EQ(json_loads(requests.at(*seen.change_cue).at("body").get<std::string>()).at(0).at("data"), Json(10.0));
  // With the catalogue's 3600 seconds no beat could follow within the run.
  EXPECT_GE(seen.later_beats, 1u) << "no beat at the shorter interval";
  EXPECT_NE(agent_log.find("Sending Heartbeat for ObelonAgentHeartbeatInstrument[Started:True, CurrentTimeout:10.0,"),
            std::string::npos);
  std::cout << "cues accepted: " << cues.size() << ", beats after the settings change: " << seen.later_beats << "\n";

  // The demo's two detections, shown among the script's cue lines.
  EXPECT_NE(script_out.find("Demo: "), std::string::npos) << script_out;
  EXPECT_TRUE(seen.honey_port_cue) << "no honey-port cue for the peer's 127.0.3.1\n" << script_out;
  EXPECT_TRUE(seen.branch_cue) << "no process-branch cue for the connection to 127.0.2.1\n" << script_out;
  for (const char* facility : {"qor.Honeyport.ConnectionAttempt.Aggregation", "qor.Auditing.ProcessBranch"}) {
    EXPECT_NE(script_out.find(std::string("double: Received Cue with Facility(") + facility + ")"), std::string::npos)
        << facility;
  }

  // The start-up log of the one run, ended by a blank line.
  const std::string startup_text = text_of(site_logs_dir(root) / "owk-obelon-agent-apphost.log");
  EXPECT_EQ(end_to_end_startup_lines(startup_text),
            (std::vector<std::string>{"Starting on PlatformSystem(Darwin) with Frozen(False).",
                                      "Loading(encodings) resulted in Success.",
                                      "Loading(qor.mac.state) resulted in Success.", "Signal Handling Enabled.",
                                      "Exiting(0).", ""}));
  EXPECT_TRUE(startup_text.ends_with("Exiting(0).\n\n")) << startup_text;

  // The run script's override file was in force when the seeds registered:
  // one seed per default port range, each begun after 1 s, on 127.0.0.1.
  const auto lines_matching = [&](const std::regex& pattern) {
    std::size_t n = 0;
    for (const std::string& line : complete_lines(agent_log)) n += std::regex_search(line, pattern) ? 1 : 0;
    return n;
  };
  EXPECT_EQ(lines_matching(std::regex(R"(for HoneyPortSeedInstrument\[\d+\] in Seconds\(1\) with TargetTime)")), 5u);
  EXPECT_EQ(lines_matching(std::regex(R"(ThreadedBegin for HoneyPortSeedInstrument\[(\d+)\] Progressing with )"
                                      R"(ThreadName\(HoneyPortSeedInstrument-[^ ]*-127\.0\.0\.1:\1\))")),
            5u);

  // The token file holds the issued token; it, every other file of the
  // data folder and the start-up log are private to the agent.
  const std::filesystem::path token_file = site_data_dir(root) / "tbf";
  ASSERT_TRUE(std::filesystem::exists(token_file)) << token_file;
  EXPECT_EQ(read_file(token_file), issued.front());
  std::vector<std::filesystem::path> private_files{site_logs_dir(root) / "owk-obelon-agent-apphost.log"};
  for (const auto& entry : std::filesystem::recursive_directory_iterator(site_data_dir(root))) {
    if (entry.is_regular_file()) private_files.push_back(entry.path());
  }
  for (const std::filesystem::path& file : private_files) {
    struct stat st{};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0) << file;
    EXPECT_EQ(st.st_mode & 07777, 0600u) << file;
  }

  // No token in the clear in the agent log, its console or the script's output.
  for (const auto& [name, text] : {std::pair<std::string, const std::string*>{"agent log", &agent_log},
                                   {"console", &console},
                                   {"script output", &script_out}}) {
    EXPECT_EQ(text->find(issued.front()), std::string::npos) << "the issued token in the " << name;
    EXPECT_EQ(text->find(server_token), std::string::npos) << "the server token in the " << name;
  }

  // The instrument report on the same host root.
  std::smatch agent_line;
  const std::regex user_agent_line(R"re(Current User-Agent String: "([^"]+)")re");
  ASSERT_TRUE(std::regex_search(agent_log, agent_line, user_agent_line));
  ChildProcess report({kAgentProgram.string(), "--instrument-report"}, {"QOR_HOST_ROOT=" + root.string()},
                      dir / "report.out", dir / "report.err");
  EXPECT_EQ(report.wait_exit(std::chrono::minutes(2)), std::optional<int>(0));
  const std::vector<std::string> report_lines = complete_lines(text_of(dir / "report.out"));
  ASSERT_GE(report_lines.size(), 2u) << text_of(dir / "report.out");
  EXPECT_EQ(report_lines[0], "Instrument Report");
  EXPECT_EQ(report_lines[1], agent_line[1].str());
  EXPECT_TRUE(report_lines[1].starts_with("OWK-Obelon-Agent/4.23.0 ")) << report_lines[1];
  // The whole report is on standard output.
  EXPECT_NE(std::find(report_lines.begin(), report_lines.end(), "Obelon Agent Heartbeat is Supported."),
            report_lines.end())
      << text_of(dir / "report.out");
  const std::string report_err = text_of(dir / "report.err");
  EXPECT_EQ(report_err.find("Obelon Agent Heartbeat is Supported."), std::string::npos) << report_err;
  EXPECT_EQ(sanitizer_report_line(report_err), "");
}

}  // namespace
}  // namespace qor::test
