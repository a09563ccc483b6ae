#include "settings/qor_ObelonAgentSettings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "core/qor_InstrumentAbstract.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

const std::string kData = "/Library/Application Support/OrmsteadWorks/Obelon/Agent";
const std::string kLogs = "/Library/Logs/OrmsteadWorks/Obelon/Agent";
const Json kListM = Json::array(
    {"cd", "curl", "ls", "lsof", "netstat", "perl", "ps", "python", "tail", "tunnelblick", "wget"});

class SettingsTest : public ::testing::Test {
 protected:
  void TearDown() override { set_logical_processor_count_for_testing(std::nullopt); }
  test::ScopedPlatform platform_{"Darwin"};
};

struct DefaultCase {
  const char* key;
  Json expected;
};

TEST_F(SettingsTest, DefaultsResolveWithTheirKindOnMacOS) {
  const std::vector<DefaultCase> cases = {
      {"qor.Application.Log.MaxCount", 12},
      {"qor.Application.Log.Level", 10},
      {"qor.Application.Heartbeat.TimeoutSeconds", 3600.0},
      {"qor.Application.CuePrefiltering.Definitions.LastETag", ""},
      {"qor.Application.Log.Path", kLogs + "/owk-obelon-agent.log"},
      {"qor.Application.Debug.Log.Path", kData + "/Debug"},
      {"qor.Application.Ssl.Certs.Path", kData + "/crt"},
      {"qor.Application.Cues.Queue.Path", kData + "/Cues"},
      {"qor.Exporting.Path", kData + "/Debug"},
      {"qor.MacOS.Containment.StatePath", kData + "/containment_state"},
      {"qor.DynamicEventLog.LastRunTimestampLocation", kData},
      {"qor.Auditing.Processes.IntervalSeconds", 5},
      {"qor.Auditing.GroupMembership.Domain.IntervalSeconds", 60.0},
      {"qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds", 120.0},
      {"qor.Honeyport.ConnectionAttempt.Listener.PollIntervalSeconds", 0.3},
      {"qor.Honeyport.RangeTupleList",
       Json::parse("[[30,50],[500,700],[1300,1430],[11000,12000],[15000,20000]]")},
      {"qor.Scanning.Templates.LastETag", nullptr},
      {"qor.Scanning.Zozid.Base.MinimumTimeBetweenIterationsInSeconds", 1.0},
      {"qor.Scanning.Zozid.FileHashSha256.MaxFileSizeInBytes", 2000000000},
      {"qor.IdentityToggleDomainUser.Enabled", true},
      {"qor.Windows.Telemetry.Thread.Log.Level", 20},
      {"qor.Windows.Telemetry.Thread.Log.Path", kData + "/Debug/windows-thread-telemetry.log"},
      {"qor.Windows.Watcher.Registry.PersistenceHook.CheckTimeout", 1800},
      {"qor.Windows.Watcher.Registry.PersistenceHook.RapidThreshold", 2},
      {"qor.Windows.NotificationAreaIcon.AppPath", "/opt/owk/bin"},
      {"qor.Windows.Augmentation.Sysmon.Binary.Path", "/opt/owk/bin/sysmon.exe"},
      {"qor.Windows.Containment.RoutingState.Path", kData + "/rbcm"},
      {"qor.Auditing.ListeningPorts.Blacklist", Json::array()},
      {"qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", kListM},
  };
  ObelonAgentSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Json value = settings.get_item(c.key).json();
    EXPECT_EQ(value, c.expected);
    EXPECT_EQ(value.type(), c.expected.type());  // 3600.0 stays a real, 12 an integer
  }
}

TEST_F(SettingsTest, OpaqueDefaultsKeepTheirKind) {
  ObelonAgentSettings settings;
  const auto duration = settings.get_value("qor.Windows.Augmentation.Sysmon.Configuration.MaxInterval")
                            .as<DurationSettingValue>();
  ASSERT_TRUE(duration);
  EXPECT_EQ(duration->valu, std::chrono::hours(12));
  const auto contents = settings.get_value("qor.Windows.Watcher.Directory.FileModification.Honeyfile.Contents")
                            .as<BytesSettingValue>();
  ASSERT_TRUE(contents);
  EXPECT_EQ(contents->valu.size(), 431u);
  EXPECT_THROW(settings.get("qor.Windows.Augmentation.Sysmon.Configuration.MaxInterval"), TypeError);
}

TEST_F(SettingsTest, ADefaultIsResolvedOnceAndKept) {
  ObelonAgentSettings settings;
  int hook_calls = 0;
  settings.set_change_reception_handler([&](ObelonAgentSettings&, const std::string&, const SettingValue&) {
    ++hook_calls;
  });
  const std::string key = "qor.Application.Multiprocessing.Subscription.PoolSize";
  EXPECT_FALSE(settings.contains(key));
  set_logical_processor_count_for_testing(1);
  EXPECT_EQ(settings.get(key), 1);
  EXPECT_TRUE(settings.contains(key));
  set_logical_processor_count_for_testing(8);  // later facts do not change a kept default
  EXPECT_EQ(settings.get(key), 1);
  EXPECT_EQ(hook_calls, 0);  // keeping a default is not a change

  ObelonAgentSettings fresh;
  EXPECT_EQ(fresh.get(key), 2);
}

TEST_F(SettingsTest, AFailingResolverKeepsNothingAndIsRetried) {
  ObelonAgentSettings settings;
  const std::string key = "qor.Application.Multiprocessing.Subscription.PoolSize";
  set_logical_processor_count_for_testing(0);  // the count cannot be determined
  try {
    settings.get(key);
    FAIL() << "no error";
  } catch (const SettingResolutionError& e) {
    EXPECT_STREQ(e.what(), "path_name(qor.Application.Multiprocessing.Subscription.PoolSize)");
    EXPECT_EQ(e.path_name, key);
    EXPECT_NE(e.cause_text().find("OSError"), std::string::npos);
  }
  EXPECT_FALSE(settings.contains(key));
  set_logical_processor_count_for_testing(3);
  EXPECT_EQ(settings.get(key), 2);
}

TEST_F(SettingsTest, AStoredValueReplacesTheDefaultForGood) {
  ObelonAgentSettings settings;
  const std::string key = "qor.Application.Multiprocessing.Subscription.PoolSize";
  set_logical_processor_count_for_testing(0);  // the resolver would fail if it ran
  settings.set(key, 7);
  EXPECT_EQ(settings.get(key), 7);

  settings.set("qor.Application.Log.MaxCount", nullptr);  // a stored None is a value
  EXPECT_TRUE(settings.get_item("qor.Application.Log.MaxCount").is_none());
  EXPECT_EQ(settings.get("qor.Application.Log.MaxCount", 5), 5);

  settings.set("qor.Custom.FromServer", "x");  // keys outside the catalogue are kept too
  EXPECT_EQ(settings.get("qor.Custom.FromServer"), "x");
}

struct LookupCase {
  const char* key;
  const char* fullpath;
  const char* missing;
  const char* text;
};

TEST_F(SettingsTest, UnknownKeysRaisePathLookupError) {
  const std::vector<LookupCase> cases = {
      {"qor.Application.Log.Colour", "qor.Application.Log.Colour", "Colour",
       "(fullpath=qor.Application.Log.Colour, cleft=('Colour',))"},
      {"Application.Log.Level", "Application.Log.Level", "Application",
       "(fullpath=Application.Log.Level, cleft=('Application',))"},
      {"qor.Nothing.Here", "qor.Nothing.Here", "Nothing", "(fullpath=qor.Nothing.Here, cleft=('Nothing',))"},
      {"", "", "", "(fullpath=, cleft=('',))"},
      {"qor.Application.", "qor.Application.", "", "(fullpath=qor.Application., cleft=('',))"},
  };
  ObelonAgentSettings settings;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    try {
      settings.get(c.key);
      ADD_FAILURE() << "no error";
    } catch (const PathLookupError& e) {
      EXPECT_EQ(e.fullpath, c.fullpath);
      EXPECT_EQ(e.cleft, std::vector<std::string>{c.missing});
      EXPECT_STREQ(e.what(), c.text);
      EXPECT_EQ(e.type_name(), "PathLookupError");
      EXPECT_NE(dynamic_cast<const KeyError*>(&e), nullptr);
    }
    EXPECT_FALSE(settings.contains(c.key));
  }
  // Below a leaf is a type mismatch, not a missing key.
  EXPECT_THROW(
      {
        try {
          settings.get("qor.Application.Log.MaxCount.Extra");
        } catch (const PathLookupError&) {
          FAIL() << "PathLookupError";
        }
      },
      TypeError);
}

TEST_F(SettingsTest, PrefixReadsGiveLeavesInCatalogueOrder) {
  ObelonAgentSettings settings;
  EXPECT_EQ(settings.get("qor.Application.Heartbeat"), Json::parse(R"({"TimeoutSeconds":3600.0})"));
  EXPECT_TRUE(settings.contains("qor.Application.Heartbeat.TimeoutSeconds"));
  EXPECT_FALSE(settings.contains("qor.Application.Heartbeat"));

  settings.set("qor.Application.Http.UserAgentString", "UA/1");  // an assigned child wins
  EXPECT_EQ(settings.get("qor.Application.Http").dump(), R"({"TimeoutSeconds":30,"UserAgentString":"UA/1"})");

  const Json state_size = settings.get("qor.Windows.Telemetry.StateSize");
  std::vector<std::string> names;
  for (const auto& [name, value] : state_size.items()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Disabled", "Log"}));
  EXPECT_EQ(state_size["Log"].dump(),
            R"({"Path":")" + kData +
                R"(/Debug/windows-statesize-telemetry.log","MaxBytes":8000000,"MaxCount":10,"Level":20})");

  const Json rules = settings.get("qor.Protecting.Rules");
  EXPECT_EQ(rules.dump(), R"({"ExemptionList":[],"TerminateList":[],"SuspensionList":[],"NotificationList":[]})");
}

TEST_F(SettingsTest, TheWindowsSignerLoaderFailsAloneAndSparesPrefixReads) {
  ObelonAgentSettings settings;
  const std::string key = "qor.Windows.Filtering.ExecutablesInSuspiciousDirectories.SignerSerialNumberWhitelist";
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      settings.get(key);
      ADD_FAILURE() << "no error";
    } catch (const SettingResolutionError& e) {
      EXPECT_TRUE(e.cause_is_not_this_platform());
      EXPECT_EQ(e.cause_text().rfind("NotThisPlatformError: ", 0), 0u) << e.cause_text();
    }
  }
  const Json filtering = settings.get("qor.Windows.Filtering");
  EXPECT_TRUE(filtering["ExecutablesInSuspiciousDirectories"]["SignerSerialNumberWhitelist"].is_null());
  EXPECT_EQ(filtering["Services"]["ServiceNameWhitelist"].size(), 60u);
  EXPECT_FALSE(settings.contains(key));
  EXPECT_NO_THROW(settings.get("qor.Windows"));

  settings.set(key, Json::array({"0A1B"}));
  EXPECT_EQ(settings.get(key), Json::array({"0A1B"}));
  EXPECT_EQ(settings.get("qor.Windows.Filtering")["ExecutablesInSuspiciousDirectories"]["SignerSerialNumberWhitelist"],
            Json::array({"0A1B"}));
}

TEST_F(SettingsTest, TheWholeCatalogueReadsOnceItsHostInputsExist) {
  test::TempDir dir;
  test::write_file(dir / "crt", "not a certificate");
  ObelonAgentSettings settings;
  settings.set("qor.Application.Http.UserAgentString", "UA/1");
  // With certificate checks off (a local value) the CA file, which holds no
  // certificate, is never read: the context still builds.
  settings.set("qor.Application.Ssl.Certs.Path", (dir / "crt").string());
  settings.set("qor.Application.Ssl.Secure", false);
  const Json all = settings.get("qor");
  ASSERT_TRUE(all.is_object());
  std::vector<std::string> areas;
  for (const auto& [name, value] : all.items()) areas.push_back(name);
  EXPECT_EQ(areas, (std::vector<std::string>{"Application", "Auditing", "Containment", "DynamicEventLog", "Exporting",
                                             "Filtering", "Honeyport", "IdentityToggleDomainUser", "Informers",
                                             "MacOS", "Protecting", "Scanning", "Subscription", "TipSets",
                                             "Observer", "Linux", "Watcher", "Windows"}));
  EXPECT_TRUE(all["Application"]["Ssl"]["Context"].is_null());  // opaque values show as None here
  EXPECT_TRUE(settings.get_value("qor.Application.Ssl.Context").as<TlsClientContext>());
}

TEST_F(SettingsTest, TheCatalogueHoldsEveryKeyOnce) {
  ObelonAgentSettings settings;
  const std::vector<std::string> keys = settings.catalogue_keys();
  EXPECT_EQ(keys.size(), 197u);
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size());

  const std::map<std::string, std::size_t> expected_areas = {
      {"Application", 39}, {"Auditing", 14}, {"Containment", 7}, {"DynamicEventLog", 4}, {"Exporting", 2},
      {"Filtering", 7}, {"Honeyport", 9}, {"IdentityToggleDomainUser", 2}, {"Informers", 1}, {"MacOS", 1},
      {"Protecting", 4}, {"Scanning", 10}, {"Subscription", 4}, {"TipSets", 2}, {"Observer", 1},
      {"Linux", 2}, {"Watcher", 4}, {"Windows", 84}};
  const std::map<std::string, std::size_t> expected_windows = {
      {"Auditing", 4}, {"Augmentation", 10}, {"Containment", 2}, {"Filtering", 11},
      {"ImageFileExecutionOptionsInjection", 1}, {"Impersonation", 8}, {"Informers", 2},
      {"NotificationAreaIcon", 3}, {"RegistryModificationRecord", 1}, {"Seeding", 5},
      {"Telemetry", 16}, {"Watcher", 21}};
  std::map<std::string, std::size_t> areas, windows;
  for (const std::string& key : keys) {
    const auto parts = [&] {
      std::vector<std::string> v;
      std::size_t start = 0, dot;
      while ((dot = key.find('.', start)) != std::string::npos) v.push_back(key.substr(start, dot - start)), start = dot + 1;
      v.push_back(key.substr(start));
      return v;
    }();
    ASSERT_EQ(parts[0], "qor") << key;
    EXPECT_GE(parts.size(), 3u) << key;
    EXPECT_LE(parts.size(), 8u) << key;
    ++areas[parts[1]];
    if (parts[1] == "Windows") ++windows[parts[2]];
  }
  EXPECT_EQ(areas, expected_areas);
  EXPECT_EQ(windows, expected_windows);
}

struct PlatformCase {
  const char* system;
  std::size_t executable_blacklist;
  std::size_t parent_blacklist;
  std::size_t child_whitelist;
  std::size_t command_whitelist;
  std::size_t binary_name_blacklist;
  Json listening_ports;
  int process_interval;
};

TEST(SettingsPlatformTest, PlatformTablesFollowThePlatformNameAtConstruction) {
  const std::vector<PlatformCase> cases = {
      {"Darwin", 11, 11, 0, 0, 0, Json::array(), 5},
      {"Linux", 11, 11, 0, 1, 0, Json::array(), 60},
      {"Windows", 55, 54, 11, 1, 9, Json::array({7779, 55555}), 5},
      {"Plan9", 0, 0, 0, 0, 0, Json::array(), 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.system);
    test::ScopedPlatform platform(c.system);
    ObelonAgentSettings settings;
    EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.ProcessBinaryBlacklist").size(), c.executable_blacklist);
    EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist").size(),
              c.parent_blacklist);
    EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist").size(),
              c.child_whitelist);
    EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.ProcessCommandWhitelist").size(),
              c.command_whitelist);
    EXPECT_EQ(settings.get("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist").size(),
              c.binary_name_blacklist);
    EXPECT_EQ(settings.get("qor.Auditing.ListeningPorts.Blacklist"), c.listening_ports);
    EXPECT_EQ(settings.get("qor.Auditing.Processes.IntervalSeconds"), c.process_interval);
    // Plain lists are the same everywhere.
    EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.StatusFilterList").size(), 10u);
    EXPECT_EQ(settings.get("qor.Honeyport.ConnectionAttempt.RemoteAddressWhitelist"),
              Json::array({"127.0.0.1", "127.0.1.1"}));
  }
}

TEST(SettingsPlatformTest, TheChoiceIsMadeWhenTheObjectIsBuilt) {
  std::optional<ObelonAgentSettings> settings;
  {
    test::ScopedPlatform windows("Windows");
    settings.emplace();
  }
  test::ScopedPlatform darwin("Darwin");
  EXPECT_EQ(settings->get("qor.Auditing.ListeningPorts.Blacklist"), Json::array({7779, 55555}));
}

TEST(SettingsPlatformTest, LinuxPathsUseTheOneLowerCaseFolder) {
  test::ScopedPlatform platform("Linux");
  ObelonAgentSettings settings;
  EXPECT_EQ(settings.get("qor.Application.Log.Path"), "/var/log/owk-obelon-agent/owk-obelon-agent.log");
  EXPECT_EQ(settings.get("qor.Exporting.Path"), "/var/log/owk-obelon-agent/debug");
  EXPECT_EQ(settings.get("qor.Linux.Containment.StatePath"), "/var/lib/owk-obelon-agent/containment_state");
}

TEST_F(SettingsTest, TwinKeysAreIndependent) {
  ObelonAgentSettings settings;
  settings.set("qor.Filtering.OutboundConnections.RemoteAddressWhitelist", Json::array({"10.0.0.1"}));
  EXPECT_EQ(settings.get("qor.Honeyport.ConnectionAttempt.RemoteAddressWhitelist"),
            Json::array({"127.0.0.1", "127.0.1.1"}));
  EXPECT_EQ(STATIC_OUTBOUND_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST(), Json::array({"127.0.0.1", "127.0.1.1"}));
  settings.set("qor.Windows.Watcher.Registry.PersistenceHook.System.IgnoreList", Json::array());
  EXPECT_EQ(settings.get("qor.Windows.Watcher.Directory.PersistenceHook.System.IgnoreList").size(), 8u);
}

TEST_F(SettingsTest, TheChangeHookSeesEveryStoreAndItsFailuresStayInside) {
  ObelonAgentSettings settings;
  std::vector<std::pair<std::string, Json>> calls;
  settings.set_change_reception_handler([&](ObelonAgentSettings& s, const std::string& key, const SettingValue& v) {
    EXPECT_EQ(&s, &settings);
    calls.emplace_back(key, v.json());
  });
  settings.set("qor.Containment.Enabled", true);
  settings.set("qor.Containment.Enabled", true);
  settings.set("qor.Unknown.Key", 1);
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[2], (std::pair<std::string, Json>{"qor.Unknown.Key", 1}));

  settings.set_change_reception_handler(
      [](ObelonAgentSettings&, const std::string&, const SettingValue&) { throw std::runtime_error("hook"); });
  EXPECT_NO_THROW(settings.set("qor.Containment.Enabled", false));
  EXPECT_EQ(settings.get("qor.Containment.Enabled"), false);
}

TEST_F(SettingsTest, TheChangeHookRunsWithTheLockReleased) {
  ObelonAgentSettings settings;
  Json seen;
  settings.set_change_reception_handler([&](ObelonAgentSettings& s, const std::string& key, const SettingValue&) {
    // Another thread reads while this one is still inside the store.
    auto reader = std::async(std::launch::async, [&s, key] { return s.get(key); });
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    seen = reader.get();
  });
  settings.set("qor.Containment.IntervalSeconds", 9);
  EXPECT_EQ(seen, 9);
}

// Only ThreadSanitizer can show a fault here: the plain build checks that
// the readers agree, the TSan build that the shared resolution is race-free.
TEST_F(SettingsTest, ConcurrentReadersAgreeRacesShowUnderThreadSanitizer) {
  ObelonAgentSettings settings;
  std::vector<std::thread> threads;
  std::vector<Json> results(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { results[i] = settings.get("qor.TipSets.Sources"); });
  }
  for (auto& t : threads) t.join();
  for (const Json& r : results) EXPECT_EQ(r, results[0]);
  EXPECT_EQ(results[0].size(), 4u);
}

// ---- values from the server --------------------------------------------------

TEST_F(SettingsTest, ServerValuesCannotSwitchCertificateChecksOff) {
  ObelonAgentSettings settings;
  for (const Json& falsy : {Json(false), Json(0), Json(""), Json::array()}) {
    EXPECT_FALSE(settings.set_from_server("qor.Application.Ssl.Secure", falsy)) << falsy.dump();
  }
  EXPECT_EQ(settings.get("qor.Application.Ssl.Secure"), true);
  EXPECT_TRUE(settings.set_from_server("qor.Application.Ssl.Secure", nullptr));  // None reads as true
  EXPECT_EQ(settings.get("qor.Application.Ssl.Secure", true), true);
  EXPECT_TRUE(settings.set_from_server("qor.Application.Ssl.Secure", true));
}

TEST_F(SettingsTest, ServerPathsStayInsideTheSiteDirectories) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  std::filesystem::create_directories(root.path().string() + kData);
  std::filesystem::create_symlink("/etc", root.path().string() + kData + "/escape");

  struct Case {
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {kData + "/Cues2", true},
      {kLogs + "/other.log", true},
      // The volume ignores case: the data folder in other letter case is
      // the same folder.
      {"/library/application support/ormsteadworks/obelon/agent/Cues2", true},
      {"/LIBRARY/Logs/OrmsteadWorks/Obelon/AGENT/Cues2", true},
      {"/library/application support/ormsteadworks/obelon/agent", false},
      // A character that folds to "/" joins no names: a file beside the
      // data folder.
      {kData + "\xef\xbc\x8f" "Cues2", false},
      {nullptr, false},  // no path: it would be read as the folder "None"
      {"/etc/passwd", false},
      {kData, false},  // the directory itself is not a file inside it
      {kData + "/../../../../etc/passwd", false},
      {kData + "/escape/passwd", false},
      {"relative/path", false},
      {Json::array({kData + "/x"}), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.dump());
    ObelonAgentSettings settings;
    test::LogCapture capture;
    EXPECT_EQ(settings.set_from_server("qor.Application.Cues.Queue.Path", c.value), c.accepted);
    EXPECT_EQ(capture.count_containing("Not a Path Inside the Site Directories"), c.accepted ? 0u : 1u);
    const Json expected = !c.accepted ? Json(kData + "/Cues") : c.value;
    EXPECT_EQ(settings.get("qor.Application.Cues.Queue.Path", "default"), expected);
  }
  ObelonAgentSettings settings;
  EXPECT_TRUE(settings.set_from_server("qor.Application.Cues.Queue.MaxCount", 5));  // not a path key
}

// A null is refused for every key a component opens as a path or a
// destination, alone or inside a group stored whole; the old value stays.
TEST_F(SettingsTest, ServerNullsAreNoPaths) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  struct Case {
    std::string key;
    Json value;
    bool accepted;
  };
  const std::vector<Case> cases = {
      {"qor.Application.Cues.Dismissed.Path", nullptr, false},
      {"qor.Application.Cues.Queue.Path", nullptr, false},
      {"qor.Application.Authorization.Token.Path", nullptr, false},
      {"qor.Application.Cues", Json{{"Dismissed", Json{{"Path", nullptr}}}}, false},
      {"qor.Application.CuePrefiltering.Destinations", nullptr, false},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({nullptr}), false},
      {"qor.Application.CuePrefiltering.Destinations", Json::array({"https://example.invalid/x"}), true},
      {"qor.Application.Cues.Queue.MaxCount", nullptr, true},  // read as its default
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + " " + c.value.dump());
    ObelonAgentSettings settings;
    const Json before = settings.get(c.key);
    EXPECT_EQ(settings.set_from_server(c.key, c.value), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(settings.get(c.key), before);
    }
  }
}

class SettingsReader : public InstrumentAbstract, public WantsSettings {
 public:
  QOR_CLASS_NAME(SettingsReader)
};

class PlainInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(PlainInstrument)
};

TEST_F(SettingsTest, ThePostRegisterHookServesWantsSettingsOnly) {
  ObelonAgentSettings settings;
  auto reader = std::make_shared<SettingsReader>();
  auto plain = std::make_shared<PlainInstrument>();
  settings.post_register_hook(*reader);
  settings.post_register_hook(*plain);
  EXPECT_EQ(reader->settings, &settings);
  settings.post_register_hook(*reader);
  EXPECT_EQ(reader->settings, &settings);
}

}  // namespace
}  // namespace qor
