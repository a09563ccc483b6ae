#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <thread>

#include "common/qor_json.hpp"
#include "common/qor_mapping.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_table_fixture.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using Rules = ProtectionRuleHandlingProcessAuditingInstrument;

Json record(int pid, const std::string& name, const std::string& exe, Json create_time = 600.0) {
  return Json{{"cmdline", Json::array({exe})},
              {"net_connections", Json::array()},
              {"create_time", create_time},
              {"cwd", "/"},
              {"exe", exe},
              {"name", name},
              {"pid", pid},
              {"ppid", 1},
              {"username", "root"}};
}

Json rule(Json specs, Json identifier = nullptr, Json scope = nullptr) {
  Json out = Json::object();
  if (!identifier.is_null()) out["identifier"] = identifier;
  if (!scope.is_null()) out["scope"] = scope;
  out["specs"] = std::move(specs);
  return out;
}

class RulesTest : public test::ProcessTableFixture<Rules> {
 protected:
  void set_rules(const Json& rules) {
    settings.set("qor.Protecting.Rules", rules);
    consumer->begin();
  }
};

TEST_F(RulesTest, ClassFacts) {
  EXPECT_EQ(consumer->facility(), "qor.Protecting.RuleHandler");
  EXPECT_EQ(consumer->version(), 2);
  EXPECT_EQ(consumer->dependency_list(),
            (std::vector<std::string>{"qor.Auditing.Processes.Provider", "qor.Protecting.Rules",
                                      "qor.Protecting.Rules.ExemptionList", "qor.Protecting.Rules.TerminateList",
                                      "qor.Protecting.Rules.SuspensionList",
                                      "qor.Protecting.Rules.NotificationList"}));
}

TEST(ProtectionRuleMatchers, FullUnicodeLowerCasing) {
  EXPECT_TRUE(match_spec_filename_default("SSHD", "sshd"));
  EXPECT_TRUE(match_spec_fullpath_default("/USR/Bin/Tool", "/usr/bin/tool"));
  EXPECT_FALSE(match_spec_fullpath_default("/usr/bin/tool", "/usr/bin/tool2"));
  EXPECT_TRUE(match_spec_filename_default("ΣΊΣΥΦΟΣ", "σίσυφος"));  // final sigma
  EXPECT_TRUE(match_spec_filename_default("STRASSE", "strasse"));
  EXPECT_EQ(unicode_lower("İ"), "i\xcc\x87");  // full mapping: two characters
  EXPECT_EQ(unicode_lower("A\xff" "B"), "a\xff" "b");  // undecodable bytes kept
}

// Each case: the rule mapping, the record, and the match (or none).
TEST_F(RulesTest, MatchingTable) {
  const Json tool = record(812, "tool", "/opt/Tool/tool");
  struct Case {
    std::string what;
    Json rules;
    Json process;
    std::optional<RuleMatch> expected;
  };
  const Json by_name = Json::array({Json{{"filename", "tool"}}});
  const std::vector<Case> cases{
      {"exemption first", {{"TerminateList", {rule(by_name, "t")}}, {"ExemptionList", {rule(by_name, "e")}}},
       tool, RuleMatch{"Exemption", "e", nullptr}},
      {"earlier rule of a list",
       {{"TerminateList", {rule(Json::array({Json{{"fullpath", "/opt/tool/TOOL"}}}), 1, "s1"), rule(by_name, 2)}}},
       tool, RuleMatch{"Terminate", 1, "s1"}},
      {"suspension", {{"SuspensionList", {rule(by_name, "s")}}}, tool, RuleMatch{"Suspension", "s", nullptr}},
      {"notification", {{"NotificationList", {rule(by_name)}}}, tool, RuleMatch{"Notification", nullptr, nullptr}},
      {"both members must hold",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "tool"}, {"fullpath", "/other"}}}))}}}, tool,
       std::nullopt},
      {"every spec must hold",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "tool"}}, Json{{"fullpath", "/opt/tool/tool"}}}))}}},
       tool, RuleMatch{"Terminate", nullptr, nullptr}},
      {"empty specs", {{"TerminateList", {rule(Json::array())}}}, tool, std::nullopt},
      {"specs without members", {{"TerminateList", {rule(Json::array({Json::object()}))}}}, tool, std::nullopt},
      {"unknown exe: path-only rule", {{"TerminateList", {rule(Json::array({Json{{"fullpath", "unknown"}}}))}}},
       record(812, "tool", "unknown"), std::nullopt},
      {"unknown exe: decided by name",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "TOOL"}, {"fullpath", "/x"}}}))}}},
       record(812, "tool", "unknown"), RuleMatch{"Terminate", nullptr, nullptr}},
      {"unknown name adds nothing", {{"TerminateList", {rule(Json::array({Json{{"filename", "unknown"}}}))}}},
       record(812, "unknown", "/x"), std::nullopt},
      {"'Unknown' is a real name", {{"TerminateList", {rule(Json::array({Json{{"filename", "unknown"}}}))}}},
       record(812, "Unknown", "/x"), RuleMatch{"Terminate", nullptr, nullptr}},
      {"missing list", {{"TerminateList", nullptr}, {"NotificationList", {rule(by_name)}}}, tool,
       RuleMatch{"Notification", nullptr, nullptr}},
      {"other members are never matched", {{"Extra", {rule(by_name)}}}, tool, std::nullopt},
      {"malformed rules dropped, the rest still match",
       {{"TerminateList", {5, rule(nullptr), rule(7), rule(Json::array({3})), rule(Json::array({Json{{"filename", 9}}})),
                           rule(by_name, "ok")}}},
       tool, RuleMatch{"Terminate", "ok", nullptr}},
      {"a name matches the executable's own name too",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "TOOL"}}}))}}}, record(812, "sleep", "/opt/Tool/tool"),
       RuleMatch{"Terminate", nullptr, nullptr}},
      {"a folder's name is not the executable's",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "opt"}}}))}}}, record(812, "x", "/opt/x"),
       std::nullopt},
      {"an unknown executable has no name", {{"TerminateList", {rule(Json::array({Json{{"filename", "unknown"}}}))}}},
       record(812, "x", "unknown"), std::nullopt},
      {"a rule with one broken spec is dropped whole",
       {{"TerminateList", {rule(Json::array({Json{{"filename", "tool"}}, Json{{"fullpath", 1}}}))}}}, tool,
       std::nullopt},
  };
  for (const auto& c : cases) {
    set_rules(c.rules);
    EXPECT_EQ(consumer->_filter_process(c.process), c.expected) << c.what;
  }
}

TEST_F(RulesTest, ReadinessChangeTestAndMalformedMappings) {
  EXPECT_FALSE(consumer->ready_to_consume_process());  // nothing read yet
  EXPECT_FALSE(consumer->filter_process(record(812, "tool", "/t")));
  consumer->begin();  // the defaults: four empty lists
  EXPECT_FALSE(consumer->ready_to_consume_process());
  EXPECT_TRUE(consumer->is_rule_set_updated());  // the first mapping differs from "None"
  EXPECT_FALSE(consumer->is_rule_set_updated());

  const Json a = rule(Json::array({Json{{"filename", "a"}}}));
  const Json b = rule(Json::array({Json{{"filename", "b"}}}));
  settings.set("qor.Protecting.Rules.NotificationList", Json::array({a, b}));
  EXPECT_TRUE(consumer->is_rule_set_updated());
  EXPECT_TRUE(consumer->ready_to_consume_process());
  EXPECT_FALSE(consumer->is_rule_set_updated());
  settings.set("qor.Protecting.Rules.NotificationList", Json::array({b, a}));  // order counts
  EXPECT_TRUE(consumer->is_rule_set_updated());

  // An extra member with entries makes the consumer ready; members and
  // mappings outside the format are dropped instead of failing every tick.
  test::LogCapture capture;
  set_rules({{"Extra", Json::array({1})}, {"Count", 5}, {"TerminateList", "not a list"}});
  EXPECT_TRUE(consumer->ready_to_consume_process());
  EXPECT_EQ(consumer->rules(), (Json{{"Extra", Json::array({1})}}));
  EXPECT_EQ(capture.count_containing("ReadRules for ProtectionRuleHandlingProcessAuditingInstrument Progressing "
                                     "with DroppedCount(2)"),
            1u);
  set_rules(42);
  EXPECT_FALSE(consumer->ready_to_consume_process());
  EXPECT_NO_THROW(consumer->filter_process(record(812, "tool", "/t")));
}

// The rules are read on every tick: a standing malformed value is logged
// once, a changed one again, and the same one again after a sound value.
TEST_F(RulesTest, AStandingMalformedRuleIsLoggedOncePerValue) {
  test::LogCapture capture;
  const std::string line = "ReadRules for ProtectionRuleHandlingProcessAuditingInstrument Progressing with DroppedCount";
  const Json sound = rule(Json::array({Json{{"filename", "a"}}}));
  const Json broken = {{"NotificationList", Json::array({5, sound})}};
  set_rules(broken);
  for (int tick = 0; tick < 5; ++tick) consumer->is_rule_set_updated();
  consumer->begin();
  EXPECT_EQ(capture.count_containing(line), 1u);
  settings.set("qor.Protecting.Rules", Json{{"NotificationList", Json::array({6, sound})}});
  for (int tick = 0; tick < 5; ++tick) consumer->is_rule_set_updated();
  EXPECT_EQ(capture.count_containing(line), 2u);
  settings.set("qor.Protecting.Rules", Json{{"NotificationList", Json::array({sound})}});
  consumer->is_rule_set_updated();
  settings.set("qor.Protecting.Rules", Json{{"NotificationList", Json::array({6, sound})}});
  consumer->is_rule_set_updated();
  consumer->is_rule_set_updated();
  EXPECT_EQ(capture.count_containing(line), 3u);
}

TEST_F(RulesTest, LeafOverridesOfTheRuleListsTakeEffect) {
  const Json kill_tool = Json::array({rule(Json::array({Json{{"filename", "tool"}}}), "from-override")});
  settings.affix_local_override("qor.Protecting.Rules.TerminateList", kill_tool,
                                std::chrono::system_clock::now() + std::chrono::hours(1));
  consumer->begin();
  EXPECT_EQ(consumer->_filter_process(record(812, "tool", "/t")), (RuleMatch{"Terminate", "from-override", nullptr}));
  // A mapping stored under the node key itself takes the place of the four.
  set_rules({{"NotificationList", Json::array({rule(Json::array({Json{{"filename", "tool"}}}))})}});
  EXPECT_EQ(consumer->_filter_process(record(812, "tool", "/t"))->rule_trigger, "Notification");
}

TEST_F(RulesTest, FilterKeepsOneMatchPerAttemptAndBeginEmptiesTheCache) {
  set_rules({{"NotificationList", Json::array({rule(Json::array({Json{{"filename", "tool"}}}), 1)})}});
  const Json process = record(812, "tool", "/t");
  EXPECT_TRUE(consumer->filter_process(process));
  set_rules({{"NotificationList", Json::array({rule(Json::array({Json{{"filename", "tool"}}}), 2)})}});
  EXPECT_TRUE(consumer->cache()->empty());
  EXPECT_TRUE(consumer->filter_process(process));
  EXPECT_TRUE(consumer->filter_process(process));
  ASSERT_EQ(consumer->cache()->size(), 1u);
  EXPECT_EQ(consumer->cache()->at("812~600.0").rule_identifier, 2);
  consumer->cease(0);
  EXPECT_EQ(consumer->cache()->size(), 1u);
}

// The call operation over the fake table: each trigger and action outcome.
TEST_F(RulesTest, CallOutcomeTable) {
  struct Case {
    std::string list;
    std::optional<test::FakeFailure> action_failure;
    std::optional<int> signal;     // the signal sent, if any
    std::optional<Json> result;    // the cue's "result", none for no cue
  };
  const Json success = {{"success", nullptr}};
  auto failure = [](const char* kind) { return Json{{"failure", Json::array({kind})}}; };
  const std::vector<Case> cases{
      {"TerminateList", std::nullopt, SIGKILL, success},
      {"TerminateList", test::FakeFailure::ZombieProcess, std::nullopt, failure("ProcessTable.ZombieProcess")},
      {"TerminateList", test::FakeFailure::NoSuchProcess, std::nullopt, failure("ProcessTable.NoSuchProcess")},
      {"TerminateList", test::FakeFailure::AccessDenied, std::nullopt, failure("ProcessTable.AccessDenied")},
      {"SuspensionList", std::nullopt, SIGSTOP, success},
      {"SuspensionList", test::FakeFailure::ZombieProcess, std::nullopt, failure("ProcessTable.ZombieProcess")},
      {"SuspensionList", test::FakeFailure::AccessDenied, std::nullopt, failure("ProcessTable.AccessDenied")},
      {"NotificationList", std::nullopt, std::nullopt, success},
      {"ExemptionList", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.list);
    table->clear();
    table->add(812, 1);
    table->fail_signal(812, c.action_failure);
    test::CueRecorder sink;
    consumer->cue_consumer = sink.consumer();
    set_rules({{c.list, Json::array({rule(Json::array({Json{{"filename", "proc812"}}}), "rule-1", "host")})}});
    const Json process = table->as_dict(812, process_record_attributes());
    ASSERT_TRUE(consumer->filter_process(process));
    const auto signals_before = table->signals().size();
    consumer->consume(process);
    EXPECT_TRUE(consumer->cache()->empty());
    const auto signals = table->signals();
    ASSERT_EQ(signals.size() - signals_before, c.signal ? 1u : 0u);
    if (c.signal) {
      EXPECT_EQ(signals.back().signal, *c.signal);
    }
    ASSERT_EQ(sink.cues().size(), c.result ? 1u : 0u);
    if (!c.result) continue;
    const CuePtr cue = sink.cues()[0];
    EXPECT_EQ(cue->facility, "qor.Protecting.RuleHandler");
    EXPECT_EQ(cue->version, 2);
    std::string trigger = c.list.substr(0, c.list.size() - 4);
    Json expected = Json::object();
    expected["attempt_id"] = "812~1812.0";
    expected["id"] = "rule-1";
    expected["scope"] = "host";
    expected["trigger"] = trigger;
    expected["result"] = *c.result;
    expected["details"] = process;
    EXPECT_EQ(json_dumps(cue->data), json_dumps(expected));
  }
}

TEST_F(RulesTest, CallIgnoresRecordsWithoutAPidAndRecomputesMissingMatches) {
  table->add(812, 1);
  set_rules({{"TerminateList", Json::array({rule(Json::array({Json{{"filename", "proc812"}}}))})}});
  for (Json pid : {Json(), Json(0), Json(false)}) {
    Json process = table->as_dict(812, process_record_attributes());
    process["pid"] = pid;
    consumer->consume(process);
  }
  Json no_pid = table->as_dict(812, process_record_attributes());
  no_pid.erase("pid");
  consumer->consume(no_pid);
  EXPECT_TRUE(cues.cues().empty());
  EXPECT_TRUE(table->signals().empty());

  // Never filtered (or already consumed): matched on the spot, acted on again.
  const Json process = table->as_dict(812, process_record_attributes());
  consumer->consume(process);
  consumer->consume(process);
  EXPECT_EQ(table->signals().size(), 2u);
  EXPECT_EQ(cues.cues().size(), 2u);
  // "id" and "scope" are null for a rule without them; the keys keep their order.
  EXPECT_EQ(json_dumps(cues.cues()[0]->data).rfind(R"({"attempt_id": "812~1812.0", "id": null, "scope": null, "trigger")", 0), 0u);

  // A process gone before its handle is made: the error reaches the provider, no cue.
  table->remove(812);
  EXPECT_THROW(consumer->consume(process), NoSuchProcess);
  EXPECT_EQ(cues.cues().size(), 2u);
}

// The process acted on is the process matched, and never a critical one.
TEST_F(RulesTest, GuardsAgainstTheWrongProcess) {
  struct Case {
    std::string what;
    int pid;
    Json record_create_time;  // null: the table's own
    const char* failure;
  };
  const int self = static_cast<int>(getpid());
  const int parent = static_cast<int>(getppid());
  const std::vector<Case> cases{
      {"init", 1, nullptr, "ProcessTable.AccessDenied"},
      {"the agent", self, nullptr, "ProcessTable.AccessDenied"},
      {"the agent's parent", parent, nullptr, "ProcessTable.AccessDenied"},
      {"pid taken over since the scan", 812, 5.0, "ProcessTable.NoSuchProcess"},
      {"start time unknown", 812, "unknown", "ProcessTable.AccessDenied"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    table->clear();
    table->add(c.pid, 0);
    test::CueRecorder sink;
    consumer->cue_consumer = sink.consumer();
    set_rules({{"TerminateList", Json::array({rule(Json::array({Json{{"filename", "proc" + std::to_string(c.pid)}}}))})}});
    Json process = table->as_dict(c.pid, process_record_attributes());
    if (!c.record_create_time.is_null()) process["create_time"] = c.record_create_time;
    consumer->consume(process);
    EXPECT_TRUE(table->signals().empty());
    ASSERT_EQ(sink.cues().size(), 1u);
    EXPECT_EQ(sink.cues()[0]->data["result"], (Json{{"failure", Json::array({c.failure})}}));
  }
}

// Rule changes on another thread while the provider's thread filters and
// consumes (run under ThreadSanitizer).
TEST_F(RulesTest, BeginOnAnotherThreadWhileTicking) {
  table->add(812, 1);
  const Json rules = {{"NotificationList", Json::array({rule(Json::array({Json{{"filename", "proc812"}}}))})}};
  set_rules(rules);
  std::atomic<bool> stop{false};
  std::thread restarter([&] {
    while (!stop) {
      consumer->cease(0);
      consumer->begin();
    }
  });
  const Json process = table->as_dict(812, process_record_attributes());
  for (int i = 0; i < 300; ++i) {
    consumer->ready_to_consume_process();
    consumer->is_rule_set_updated();
    if (consumer->filter_process(process)) consumer->consume(process);
  }
  stop = true;
  restarter.join();
  EXPECT_EQ(cues.cues().size(), 300u);
}

// ---------------------------------------------------------------------------
// Real processes of this machine through the Linux process table.

// A uniquely named copy of /bin/sleep in a temporary folder, run as a child
// of the test; killed and reaped at the end.
class SleeperCopy {
 public:
  explicit SleeperCopy(const std::filesystem::path& dir) {
    static std::atomic<int> counter{0};
    path_ = dir / ("qor-rule-target-" + std::to_string(getpid()) + "-" + std::to_string(counter++));
    std::filesystem::copy_file("/bin/sleep", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    std::string exe = path_.string(), seconds = "60";
    char* argv[] = {exe.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp) != 0) throw std::runtime_error("spawn failed");
  }
  ~SleeperCopy() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  int pid() const { return pid_; }
  const std::filesystem::path& path() const { return path_; }
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -pid_;
    return status;
  }
  bool exited_unreaped() const {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid_;
  }
  bool wait_exec(ProcessTable& table) const {
    return test::wait_until([&] {
      try {
        return table.read(pid_, ProcessAttribute::Exe).exe == path_.string();
      } catch (const NoSuchProcess&) {
        return false;
      }
    });
  }

 private:
  std::filesystem::path path_;
  pid_t pid_ = 0;
};

class RealProcessRules : public test::ProcessTableFixture<Rules, LinuxProcessTable> {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    provider->settings = &settings;
    provider->post_register_hook(*consumer);
  }
  void rules_for(const std::string& list, const SleeperCopy& child) {
    settings.set("qor.Protecting.Rules." + list,
                 Json::array({rule(Json::array({Json{{"fullpath", child.path().string()}}}), "real")}));
    consumer->begin();
  }
  std::string status_of(int pid) { return table->read(pid, ProcessAttribute::Status).status.value_or("?"); }

  test::TempDir dir;
  std::shared_ptr<ProcessAuditingProviderInstrument> provider =
      std::make_shared<ProcessAuditingProviderInstrument>(table);
};

TEST_F(RealProcessRules, ATerminateRuleKillsTheChildSeenInOneTick) {
  SleeperCopy child(dir.path());
  ASSERT_TRUE(child.wait_exec(*table));
  rules_for("TerminateList", child);
  (*provider)();
  ASSERT_EQ(cues.cues().size(), 1u);
  const Json& data = cues.cues()[0]->data;
  EXPECT_EQ(data["trigger"], "Terminate");
  EXPECT_EQ(data["result"], (Json{{"success", nullptr}}));
  const Json& details = data["details"];
  EXPECT_EQ(details["pid"], child.pid());
  EXPECT_EQ(details["exe"], child.path().string());
  EXPECT_EQ(details["cmdline"], Json::array({child.path().string(), "60"}));
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(details["cwd"], cwd);
  EXPECT_EQ(details["create_time"], *table->read(child.pid(), ProcessAttribute::CreateTime).create_time);
  EXPECT_EQ(data["attempt_id"], get_unique_id_for_process_dict(details));
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Seen once: the next tick neither offers nor reports it again.
  (*provider)();
  EXPECT_EQ(cues.cues().size(), 1u);
}

// Removing the executable once it runs does not take the process out of a
// rule on its full path.
TEST_F(RealProcessRules, ATerminateRuleKillsAChildWhoseFileWasRemoved) {
  SleeperCopy child(dir.path());
  ASSERT_TRUE(child.wait_exec(*table));
  std::filesystem::remove(child.path());
  rules_for("TerminateList", child);
  (*provider)();
  ASSERT_EQ(cues.cues().size(), 1u);
  const Json& data = cues.cues()[0]->data;
  EXPECT_EQ(data["trigger"], "Terminate");
  EXPECT_EQ(data["result"], (Json{{"success", nullptr}}));
  EXPECT_EQ(data["details"]["exe"], child.path().string());
  const int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(RealProcessRules, ASuspensionRuleLeavesTheChildStopped) {
  SleeperCopy child(dir.path());
  ASSERT_TRUE(child.wait_exec(*table));
  rules_for("SuspensionList", child);
  (*provider)();
  ASSERT_EQ(cues.cues().size(), 1u);
  EXPECT_EQ(cues.cues()[0]->data["result"], (Json{{"success", nullptr}}));
  EXPECT_TRUE(test::wait_until([&] { return status_of(child.pid()) == "stopped"; }));
}

TEST_F(RealProcessRules, AnExitedUnreapedChildIsReportedAsAZombie) {
  SleeperCopy child(dir.path());
  ASSERT_TRUE(child.wait_exec(*table));
  rules_for("TerminateList", child);
  const Json process = table->as_dict(child.pid(), process_record_attributes());
  ::kill(child.pid(), SIGTERM);
  ASSERT_TRUE(test::wait_until([&] { return child.exited_unreaped(); }));
  consumer->consume(process);
  ASSERT_EQ(cues.cues().size(), 1u);
  EXPECT_EQ(cues.cues()[0]->data["result"], (Json{{"failure", Json::array({"ProcessTable.ZombieProcess"})}}));
}

TEST_F(RealProcessRules, ARecordOfAnotherStartTimeLeavesTheChildRunning) {
  SleeperCopy child(dir.path());
  ASSERT_TRUE(child.wait_exec(*table));
  rules_for("TerminateList", child);
  Json process = table->as_dict(child.pid(), process_record_attributes());
  process["create_time"] = process["create_time"].get<double>() - 1.0;
  consumer->consume(process);
  ASSERT_EQ(cues.cues().size(), 1u);
  EXPECT_EQ(cues.cues()[0]->data["result"], (Json{{"failure", Json::array({"ProcessTable.NoSuchProcess"})}}));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(child.exited_unreaped());
  EXPECT_NE(status_of(child.pid()), "zombie");
}

// A damaged exemption never widens a kill or stop rule: while any exemption
// was dropped, a Terminate or Suspension match is refused by the filter (one
// log line) and the process is left alone. A broken kill entry is
// dropped alone. Each case runs one provider tick over the fake table and over
// a real child.
TEST(DamagedExemptions, NeverWidenAKillOrStopRule) {
  struct Case {
    std::string what;
    Json exemptions;  // null: no exemption list
    std::string list;
    bool broken_entry_in_list;
    bool acted;
  };
  const Json other = rule(Json::array({Json{{"filename", "someone-else"}}}), "exempt-other");
  const std::vector<Case> cases{
      {"malformed exemption entry", Json::array({5, other}), "TerminateList", false, false},
      {"exemption with a broken spec", Json::array({rule(Json::array({Json{{"filename", 1}}}))}), "TerminateList",
       false, false},
      {"non-list exemption list", "all of them", "TerminateList", false, false},
      {"malformed exemption entry, stop rule", Json::array({5}), "SuspensionList", false, false},
      {"malformed Terminate entry alone", nullptr, "TerminateList", true, true},
      {"sound exemptions of other processes", Json::array({other}), "TerminateList", false, true},
  };
  auto rules_matching = [](const Case& c, const Json& spec) {
    Json rules = Json::object();
    if (!c.exemptions.is_null()) rules["ExemptionList"] = c.exemptions;
    Json entries = Json::array();
    if (c.broken_entry_in_list) entries.push_back(rule("not a list"));
    entries.push_back(rule(Json::array({spec}), "kill"));
    rules[c.list] = std::move(entries);
    return rules;
  };
  auto tick = [](const std::shared_ptr<ProcessTable>& table, const Json& rules, test::CueRecorder& cues,
                 test::LogCapture& capture) {
    ObelonAgentSettings settings;
    auto provider = std::make_shared<ProcessAuditingProviderInstrument>(table);
    auto consumer = std::make_shared<Rules>(table);
    provider->settings = &settings;
    consumer->settings = &settings;
    consumer->cue_consumer = cues.consumer();
    provider->post_register_hook(*consumer);
    settings.set("qor.Protecting.Rules", rules);
    consumer->begin();
    capture.clear();
    (*provider)();
    (*provider)();  // a standing rule set: the process was seen, nothing is logged again
    return capture.count_containing("Reason(Damaged ExemptionList)");
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::LogCapture capture;
    {  // the fake table
      auto table = std::make_shared<test::FakeProcessTable>();
      table->add(812, 1);
      test::CueRecorder cues;
      EXPECT_EQ(tick(table, rules_matching(c, Json{{"filename", "proc812"}}), cues, capture), c.acted ? 0u : 1u);
      EXPECT_EQ(table->signals().size(), c.acted ? 1u : 0u);
      EXPECT_EQ(cues.cues().size(), c.acted ? 1u : 0u);
    }
    {  // a real child
      test::TempDir dir;
      auto table = std::make_shared<LinuxProcessTable>();
      SleeperCopy child(dir.path());
      ASSERT_TRUE(child.wait_exec(*table));
      test::CueRecorder cues;
      EXPECT_EQ(tick(table, rules_matching(c, Json{{"fullpath", child.path().string()}}), cues, capture),
                c.acted ? 0u : 1u);
      EXPECT_EQ(cues.cues().size(), c.acted ? 1u : 0u);
      if (c.acted) {
        const int status = child.reap();
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(child.exited_unreaped());
        EXPECT_EQ(table->read(child.pid(), ProcessAttribute::Status).status.value_or("?"), "sleeping");
      }
    }
  }
}

}  // namespace
}  // namespace qor
