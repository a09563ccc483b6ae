#include "instruments/qor_PowerShellProcessAuditingInstrument.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <mutex>

#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {
namespace {

TEST(PowerShellNameTest, Table) {
  struct Case {
    Json name;  // null: the key is missing
    bool selected;
    std::string reason;
  };
  const std::vector<Case> cases{
      {"PowerShell.EXE", true, "ProcessName::PowerShell.EXE is Blacklisted"},
      {"PWSH.EXE", true, "ProcessName::PWSH.EXE is Blacklisted"},
      {"powershell.exe.old", true, "ProcessName::powershell.exe.old is Blacklisted"},
      {"powershell_ise.exe", false, "ProcessName::powershell_ise.exe is not Blacklisted"},
      {"pwsh", false, "ProcessName::pwsh is not Blacklisted"},
      {"cmd.exe", false, "ProcessName::cmd.exe is not Blacklisted"},
      {"unknown", false, "ProcessName::unknown is not Blacklisted"},
      {"", false, "ProcessName is None"},
      {nullptr, false, "ProcessName is None"},
  };
  for (const auto& c : cases) {
    Json process = Json::object();
    if (!c.name.is_null()) process["name"] = c.name;
    const auto result = audit_for_powershell_process(process);
    EXPECT_EQ(result.selected, c.selected) << c.reason;
    EXPECT_EQ(result.reason, c.reason);
  }
  EXPECT_EQ(PowerShellProcessAuditingResult::Report("x").py_repr(),
            "<PowerShellProcessAuditingResult with Selected(True) and Reason(x)>");
  EXPECT_EQ(PowerShellProcessAuditingResult::Ignore().py_repr(),
            "<PowerShellProcessAuditingResult with Selected(False) and Reason(None)>");
}

TEST(PowerShellCommandLineText, Table) {
  const std::vector<std::pair<Json, std::string>> cases{
      {Json::array({"powershell.exe", "-NoProfile", "-File", "a.ps1"}),
       "['powershell.exe', '-NoProfile', '-File', 'a.ps1']"},
      {Json::array({"it's"}), "[\"it's\"]"},
      {Json::array({"C:\\Temp\\x.ps1", "a\tb"}), "['C:\\\\Temp\\\\x.ps1', 'a\\tb']"},
      {Json::array(), "[]"},
      {"unknown", "unknown"},
  };
  for (const auto& [cmdline, text] : cases) EXPECT_EQ(powershell_command_line_text(cmdline), text);
}

class PowerShellConsumerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    consumer->settings = &settings;
    consumer->cue_consumer = [this](CuePtr cue) {
      std::lock_guard lock(mutex);
      cues.push_back(std::move(cue));
    };
  }
  Json process(Json cmdline) {
    Json conn = {{"fd", 3}, {"family", AF_INET}, {"type", SOCK_STREAM}, {"laddr", {"10.0.0.1", 5000}},
                 {"raddr", {"10.0.0.2", 443}}, {"status", "ESTABLISHED"}};
    return Json{{"cmdline", cmdline}, {"net_connections", Json::array({conn, Json::array({1})})},
                {"create_time", 12.5}, {"cwd", "C:\\"}, {"exe", "C:\\pwsh.exe"}, {"name", "pwsh.exe"},
                {"pid", 44}, {"ppid", 4}, {"username", "unknown"}};
  }
  ObelonAgentSettings settings;
  std::shared_ptr<PowerShellProcessAuditingInstrument> consumer = std::make_shared<PowerShellProcessAuditingInstrument>();
  std::mutex mutex;
  std::vector<CuePtr> cues;
};

TEST_F(PowerShellConsumerTest, ReportsAlwaysOrOnlySuspiciousCommandLines) {
  consumer->consume(process(Json::array({"powershell.exe", "-NoProfile", "-File", "a.ps1"})));
  EXPECT_TRUE(cues.empty());
  consumer->consume(process(Json::array({"pwsh.exe", "-c", "Invoke-Expression $x"})));
  ASSERT_EQ(cues.size(), 1u);
  EXPECT_EQ(cues[0]->facility, "qor.Auditing.Processes.PowerShell");
  EXPECT_EQ(cues[0]->version, 2);
  EXPECT_EQ(json_dumps(cues[0]->data),
            R"({"pid": 44, "ppid": 4, "create_time": 12.5, "username": "unknown", "name": "pwsh.exe", )"
            R"("exe": "C:\\pwsh.exe", "cmdline": ["pwsh.exe", "-c", "Invoke-Expression $x"], "cwd": "C:\\", )"
            R"("connections": [{"protocol": "tcp", "local": {"address": "10.0.0.1", "port": 5000}, )"
            R"("remote": {"address": "10.0.0.2", "port": 443}, "status": "ESTABLISHED"}, null]})");
  settings.set("qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled", true);
  Json plain = process("unknown");
  plain["net_connections"] = "unknown";
  consumer->consume(plain);
  ASSERT_EQ(cues.size(), 2u);
  EXPECT_EQ(cues[1]->data["cmdline"], "unknown");
  EXPECT_EQ(cues[1]->data["connections"], Json::array());
}

TEST_F(PowerShellConsumerTest, ReadinessFollowsTheSwitchAndSupportNeedsWindows) {
  EXPECT_TRUE(consumer->ready_to_consume_process());
  EXPECT_FALSE(consumer->is_rule_set_updated());
  settings.set("qor.Auditing.Processes.PowerShell.Disabled", true);
  consumer->begin();
  EXPECT_FALSE(consumer->ready_to_consume_process());
  settings.set("qor.Auditing.Processes.PowerShell.Disabled", false);
  consumer->cease(3000);
  consumer->begin();
  EXPECT_TRUE(consumer->ready_to_consume_process());
  EXPECT_TRUE(consumer->filter_process(Json{{"name", "PowerShell.exe"}}));
  EXPECT_FALSE(consumer->filter_process(Json{{"name", "bash"}}));

  EXPECT_EQ(PowerShellProcessAuditingInstrument::check_support(settings),
            InstrumentSupportCheckResult_Obstructed("Host Platform is Not Windows"));  // the product answers Darwin
  PlatformFacts windows = platform_facts();
  windows.system = "Windows";
  set_platform_facts_for_testing(windows);
  EXPECT_EQ(PowerShellProcessAuditingInstrument::check_support(settings), InstrumentSupportCheckResult_Supported);
  set_platform_facts_for_testing(std::nullopt);
  EXPECT_EQ(consumer->dependency_list(),
            (std::vector<std::string>{"qor.Auditing.Processes.PowerShell.Disabled", "qor.Auditing.Processes.Provider",
                                      "qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled"}));
}

}  // namespace
}  // namespace qor
