#include "instruments/qor_BlacklistedBinaryNameProcessAuditingInstrument.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_table_fixture.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {
namespace blacklisted_test {

using Blacklisted = BlacklistedBinaryNameProcessAuditingInstrument;
using Consumer = ProcessBranchAggregateConsumerInstrument;

Json mapping(int pid, int ppid, const std::string& name) {
  return Json{{"cmdline", Json::array({"/usr/bin/" + name})},
              {"net_connections", Json::array()},
              {"create_time", 1000.0 + pid},
              {"cwd", "/"},
              {"exe", "/usr/bin/" + name},
              {"name", name},
              {"pid", pid},
              {"ppid", ppid},
              {"username", "root"}};
}

class BlacklistedTest : public test::ProcessTableFixture<Consumer> {
 protected:
  void SetUp() override {
    ProcessTableFixture::SetUp();
    settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({"NC"}));
    for (auto [pid, ppid] : std::vector<std::pair<int, int>>{{1, 0}, {100, 1}, {200, 100}, {201, 200}}) table->add(pid, ppid);
    consumer->post_register_hook(*instrument);
  }
  void make_ready() {
    consumer->tipper_instrument = std::make_shared<TipSetProviderInstrument>();
    consumer->begin();
  }

  std::shared_ptr<Blacklisted> instrument = std::make_shared<Blacklisted>();
};

TEST_F(BlacklistedTest, ClassFactsAndReadiness) {
  EXPECT_EQ(instrument->facility(), "qor.Auditing.Processes.Blacklisted");
  EXPECT_EQ(Blacklisted::DependencyList(), std::vector<std::string>{});
  EXPECT_EQ(instrument->identification(), "BlacklistedBinaryNameProcessAuditingInstrument");
  EXPECT_NE(dynamic_cast<LazyMarker*>(instrument.get()), nullptr);
  EXPECT_FALSE(instrument->is_rule_set_updated());

  auto orphan = std::make_shared<Blacklisted>();
  EXPECT_FALSE(orphan->ready_to_consume_process());      // no consumer
  EXPECT_FALSE(instrument->ready_to_consume_process());  // consumer not ready
  consumer->begin();                                     // still no tip-set provider
  EXPECT_FALSE(instrument->ready_to_consume_process());
  make_ready();
  EXPECT_TRUE(instrument->ready_to_consume_process());
  instrument->begin();
  instrument->cease(0.0);
  EXPECT_TRUE(instrument->ready_to_consume_process());
  EXPECT_FALSE(instrument->is_rule_set_updated());
}

TEST_F(BlacklistedTest, AcceptsByNameOnly) {
  make_ready();
  EXPECT_TRUE(instrument->filter_process(mapping(201, 200, "nc")));
  EXPECT_FALSE(instrument->filter_process(mapping(201, 200, "ncat")));
  EXPECT_TRUE(cues.cues().empty());
}

TEST_F(BlacklistedTest, SuccessfulAuditSendsOneCueAndWritesNothing) {
  make_ready();
  test::LogCapture capture;
  instrument->consume(mapping(200, 100, "nc"));
  EXPECT_EQ(capture.messages(), std::vector<std::string>{});
  const auto sent = cues.cues();
  ASSERT_EQ(sent.size(), 1u);
  const Json& data = sent[0]->data;
  EXPECT_EQ(data["suspicious_pid"], 200);
  std::vector<int> pids;
  for (const Json& p : data["processes"]) pids.push_back(p["process_id"].get<int>());
  EXPECT_EQ(pids, (std::vector<int>{200, 100, 1, 201}));
  EXPECT_EQ(data["processes"][0]["name"], "nc");  // the offered record, not the table's
  EXPECT_EQ(data["processes"][0]["attributions"], Json::array({"Ormstead Works Executable Blacklist"}));
  EXPECT_EQ(data["processes"][1]["attributions"], nullptr);
}

TEST_F(BlacklistedTest, StepFailuresAreContained) {
  make_ready();
  test::LogCapture capture;
  // No "pid": the first step fails and nothing is converted (a bad
  // connection entry would be logged by the conversion).
  Json no_pid = mapping(200, 100, "nc");
  no_pid.erase("pid");
  no_pid["net_connections"] = Json::array({"not a connection"});
  instrument->consume(no_pid);
  EXPECT_EQ(capture.messages(),
            std::vector<std::string>{"AuditProcess for BlacklistedBinaryNameProcessAuditingInstrument Progressing with "
                                     "LastStep(Get Process Id) and StepResult(Exception:\"'pid'\")."});
  capture.clear();

  // The source has ended before its branch is built: the third step fails.
  instrument->consume(mapping(777, 1, "nc"));
  const auto lines = capture.messages();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("AuditProcess for BlacklistedBinaryNameProcessAuditingInstrument Progressing with "
                           "LastStep(Aggregate) and StepResult(Exception:\"",
                           0),
            0u)
      << lines[0];
  capture.clear();

  // A create time that is no number fails the conversion, the second step.
  Json odd_time = mapping(200, 100, "nc");
  odd_time["create_time"] = "unknown";
  instrument->consume(odd_time);
  ASSERT_EQ(capture.messages().size(), 1u);
  EXPECT_NE(capture.messages()[0].find("LastStep(Transform Process Dict) and StepResult(Exception:"), std::string::npos);
  EXPECT_TRUE(cues.cues().empty());
}

// ---------------------------------------------------------------------------
// The blacklisted road on this machine's process table.

class NamedChild {
 public:
  explicit NamedChild(const std::filesystem::path& dir) {
    static std::atomic<int> counter{0};
    name_ = "qbl" + std::to_string(getpid() % 1000000) + "x" + std::to_string(counter++ % 10);
    path_ = dir / name_;
    std::filesystem::copy_file("/bin/sleep", path_);
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all);
    std::string exe = path_.string(), seconds = "60";
    char* argv[] = {exe.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    if (posix_spawn(&pid_, exe.c_str(), nullptr, nullptr, argv, envp) != 0) throw std::runtime_error("spawn failed");
  }
  ~NamedChild() {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
  int pid() const { return pid_; }
  const std::string& name() const { return name_; }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::string name_;
  std::filesystem::path path_;
  pid_t pid_ = 0;
};

TEST(BlacklistedRealProcess, OneTickReportsTheChildWithItsBranch) {
  test::TempDir dir;
  NamedChild child(dir.path());
  ASSERT_LE(child.name().size(), 15u);
  auto table = std::make_shared<LinuxProcessTable>();
  ASSERT_TRUE(test::wait_until([&] {
    try {
      return table->read(child.pid(), ProcessAttribute::Name).name == child.name();
    } catch (const NoSuchProcess&) {
      return false;
    }
  }));
  ObelonAgentSettings settings;
  settings.set("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist", Json::array({child.name()}));
  test::CueRecorder cues;
  auto consumer = std::make_shared<Consumer>(table);
  consumer->settings = &settings;
  consumer->cue_consumer = cues.consumer();
  consumer->tipper_instrument = std::make_shared<TipSetProviderInstrument>();  // never begun
  consumer->begin();
  auto instrument = std::make_shared<Blacklisted>();
  auto provider = std::make_shared<ProcessAuditingProviderInstrument>(table);
  provider->settings = &settings;
  consumer->post_register_hook(*instrument);
  provider->post_register_hook(*instrument);

  (*provider)();

  const auto sent = cues.cues();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]->facility, "qor.Auditing.ProcessBranch");
  const Json& data = sent[0]->data;
  EXPECT_EQ(data["suspicious_pid"], child.pid());
  const Json& processes = data["processes"];
  ASSERT_GE(processes.size(), 2u);
  EXPECT_EQ(processes[0]["process_id"], child.pid());
  EXPECT_EQ(processes[0]["name"], child.name());
  EXPECT_EQ(processes[0]["full_name"], child.path().string());
  EXPECT_EQ(processes[0]["attributions"], Json::array({"Ormstead Works Executable Blacklist"}));
  EXPECT_EQ(processes[1]["process_id"], getpid());
  EXPECT_EQ(processes[1]["attributions"], nullptr);
}

}  // namespace blacklisted_test
}  // namespace
}  // namespace qor
