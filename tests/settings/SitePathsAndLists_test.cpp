#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "settings/qor_SettingsSitePaths.hpp"
#include "settings/qor_SettingsStaticLists.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

const std::string kSiteData = "/Library/Application Support/OrmsteadWorks/Obelon/Agent";

struct PathCase {
  const char* name;
  std::string actual;
  std::string expected;
};

TEST(SitePathsTest, MacOSDirectoriesAndJoins) {
  test::ScopedPlatform platform("Darwin");
  const std::vector<PathCase> cases = {
      {"data", get_site_data_path(), kSiteData},
      {"data child", get_site_data_path("Cues"), kSiteData + "/Cues"},
      {"wildcard kept", get_site_data_path("*.also"), kSiteData + "/*.also"},
      {"empty part", get_site_data_path(""), kSiteData + "/"},
      {"logs", get_site_logs_path(LOG_FILE_FULLNAME()), "/Library/Logs/OrmsteadWorks/Obelon/Agent/owk-obelon-agent.log"},
      {"absolute part", get_site_logs_path("/tmp/x.log"), "/tmp/x.log"},
      {"debug below data", get_site_debug_logs_path(), kSiteData + "/Debug"},
      {"debug parts", get_site_debug_logs_path("a", "b"), kSiteData + "/Debug/a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.actual, c.expected) << c.name;
}

TEST(SitePathsTest, OtherPlatformDirectories) {
  {
    test::ScopedPlatform platform("Linux");
    EXPECT_EQ(get_site_data_path(), "/var/lib/owk-obelon-agent");
    EXPECT_EQ(get_site_debug_logs_path("x.log"), "/var/log/owk-obelon-agent/debug/x.log");
  }
  {
    test::ScopedPlatform platform("Windows");
    EXPECT_EQ(get_site_logs_path("a.log"), R"(C:\ProgramData\OrmsteadWorks\Obelon\Agent\Logs\a.log)");
  }
  test::ScopedPlatform platform("Plan9");
  try {
    get_site_data_path();
    FAIL() << "no error";
  } catch (const RuntimeError& e) {
    EXPECT_STREQ(e.what(), "Unable to assign paths for platform: Plan9");
  }
}

TEST(SitePathsTest, ExecutableDirectory) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/opt/x/agent", "/opt/x"}, {"/agent", "/"}, {"agent", ""}, {"//agent", "//"}, {"/opt/x//agent", "/opt/x"}};
  for (const auto& [executable, directory] : cases) {
    test::ScopedPlatform platform("Darwin", executable);
    EXPECT_EQ(get_sys_executable_directory(), directory) << executable;
  }
  test::ScopedPlatform platform("Darwin", "agent");
  EXPECT_EQ(get_sys_executable_directory_path("f"), "f");
}

TEST(SitePathsTest, ModuleConstants) {
  EXPECT_EQ(LOG_FILE_FULLNAME(), "owk-obelon-agent.log");
  EXPECT_EQ(TwoMinutes_InSeconds, 120);
  const std::string& raw = HONEYFILE_CONTENTS_RAW();
  EXPECT_EQ(raw.size(), 431u);
  std::size_t groups = 0;
  for (std::size_t i = 0; i < raw.size(); i += 9, ++groups) {
    const std::string group = raw.substr(i, 8);
    ASSERT_EQ(group.find_first_not_of("01"), std::string::npos) << group;
    const int code = std::stoi(group, nullptr, 2);
    EXPECT_TRUE(code >= 32 && code <= 126) << group;
    if (i + 8 < raw.size()) {
      EXPECT_EQ(raw[i + 8], ' ');
    }
  }
  EXPECT_EQ(groups, 48u);
}

TEST(SitePathsTest, FirstExistingFileTakesRegularFilesOnly) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  std::filesystem::create_directories(root / "var/log");
  const std::vector<std::string> candidates = {"/var/log/auth.log", "/var/log/secure"};
  EXPECT_EQ(try_select_first_existing_file(candidates, "none"), "none");
  std::filesystem::create_directory(root / "var/log/auth.log");  // a directory does not count
  EXPECT_EQ(try_select_first_existing_file(candidates, "none"), "none");
  test::write_file(root / "var/log/secure", "");
  EXPECT_EQ(try_select_first_existing_file(candidates), "/var/log/secure");
  std::filesystem::remove(root / "var/log/auth.log");
  std::filesystem::create_symlink(root / "var/log/secure", root / "var/log/auth.log");  // a link to a file counts
  EXPECT_EQ(try_select_first_existing_file(candidates), "/var/log/auth.log");
  EXPECT_TRUE(try_select_first_existing_file({}).is_null());
}

// ---- built-in lists -------------------------------------------------------------

TEST(StaticListsTest, ListSizes) {
  const std::vector<std::pair<const char*, std::size_t>> sizes = {
      {"system registry", STATIC_SYSTEM_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST().size()},
      {"system directory", STATIC_SYSTEM_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST().size()},
      {"account registry", STATIC_ACCOUNT_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST().size()},
      {"account directory", STATIC_ACCOUNT_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST().size()},
      {"system suspicious", STATIC_SYSTEM_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST().size()},
      {"account suspicious", STATIC_ACCOUNT_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST().size()},
      {"mimikatz images", STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_WHITELIST().size()},
      {"mimikatz patterns", STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_REGEX_WHITELIST().size()},
      {"powershell images", STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_WHITELIST().size()},
      {"powershell patterns", STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_REGEX_WHITELIST().size()},
      {"status filter", OUTBOUND_CONNECTION_STATUS_FILTER_LIST().size()},
      {"file based whitelist", STATIC_FILE_BASED_PERSISTENCE_HOOK_WHITELIST().size()},
      {"account ignore", STATIC_ACCOUNT_PERSISTENCE_HOOK_COMMAND_IGNORE_LIST().size()},
      {"image include", IMAGELOAD_INCLUDE_LIST().size()},
      {"image exclude", IMAGELOAD_EXCLUDE_LIST().size()},
      {"service names", load_windows_service_name_literal_whitelist().size()},
      {"service name patterns", load_windows_service_name_regex_whitelist().size()},
      {"service files", load_windows_service_file_fullname_literal_whitelist().size()},
      {"service file patterns", load_windows_service_file_fullname_regex_whitelist().size()},
      {"office locations", load_windows_microsoft_office_registry_locations().size()},
      {"sysmon locations", load_windows_sysmon_registry_locations().size()},
  };
  const std::vector<std::size_t> expected = {34, 5, 8, 2, 2, 3, 1, 1, 4, 3, 10, 8, 1, 4, 4, 60, 3, 45, 1, 3, 1};
  ASSERT_EQ(sizes.size(), expected.size());
  for (std::size_t i = 0; i < sizes.size(); ++i) EXPECT_EQ(sizes[i].second, expected[i]) << sizes[i].first;
}

TEST(StaticListsTest, RecordsKeepTheirFieldsInOrderAndTheirFlags) {
  std::vector<std::size_t> subtree_rows;
  const Json& system = STATIC_SYSTEM_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST();
  for (std::size_t i = 0; i < system.size(); ++i) {
    EXPECT_EQ(system[i].dump().rfind(R"({"path":")", 0), 0u);
    const std::string& path = system[i]["path"].get_ref<const std::string&>();
    EXPECT_TRUE(path.rfind("HKLM:\\", 0) == 0 || path.rfind("HKU:\\", 0) == 0 || path.rfind("HKCU:\\", 0) == 0 ||
                path.rfind("HKCR:\\", 0) == 0)
        << path;
    if (system[i]["watch_subtree"].get<bool>()) subtree_rows.push_back(i + 1);
  }
  EXPECT_EQ(subtree_rows, (std::vector<std::size_t>{3, 8, 23}));
  EXPECT_EQ(system[33]["path"], R"(HKCR:\piffile\shell\open\command)");
  EXPECT_EQ(STATIC_ACCOUNT_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST()[2]["path"],
            R"(HKU:\{account_sid}\Software\Microsoft\Windows\CurrentVersion\RunOnce\Setup)");
  EXPECT_EQ(STATIC_ACCOUNT_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST()[1].dump(),
            R"({"directory":"{user_profile}\\Downloads\\","recursive":true,"extended_extension_blacklist":false})");
  EXPECT_EQ(STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_REGEX_WHITELIST()[0]["flags"], kPatternFlagIgnoreCase);
  EXPECT_EQ(load_windows_sysmon_registry_locations()[0].dump(),
            R"({"path":"HKLM:\\System\\CurrentControlSet\\Services\\SysmonDrv","keys_of_interest":["Parameters"],)"
            R"("vals_of_interest":["Rules"]})");
}

TEST(StaticListsTest, WindowsLoaderDetails) {
  const Json files = load_windows_service_file_fullname_literal_whitelist();
  EXPECT_EQ(files[1].get_ref<const std::string&>().size(), 81u);
  EXPECT_EQ(files[1].get<std::string>(), "\"%windir%\\" + files[3].get<std::string>() + "\"");
  EXPECT_EQ(files[25].get<std::string>().back(), '\\');
  EXPECT_EQ(load_windows_microsoft_office_registry_locations(),
            Json::array({R"(HKU:\{account_sid}\Software\Microsoft\Office\14.0)",
                         R"(HKU:\{account_sid}\Software\Microsoft\Office\15.0)",
                         R"(HKU:\{account_sid}\Software\Microsoft\Office\16.0)"}));
  const Json names = load_windows_service_name_literal_whitelist();
  EXPECT_EQ(std::set<Json>(names.begin(), names.end()).size(), 60u);
  EXPECT_THROW(load_windows_executable_files_in_suspicious_directories_signature_whitelist(), NotThisPlatformError);
}

TEST(StaticListsTest, ParentBlacklistDiffersFromTheExecutableBlacklistInFiveNames) {
  const Json exe = platform_mapped_maker(STATIC_OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_LIST_DICT(), "Windows", {})();
  const Json parent =
      platform_mapped_maker(STATIC_OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLES_LIST_DICT(), "Windows", {})();
  std::set<std::string> a, b;
  for (const auto& v : exe) a.insert(v.get<std::string>());
  for (const auto& v : parent) b.insert(v.get<std::string>());
  std::vector<std::string> only_exe, only_parent;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only_exe));
  std::set_difference(b.begin(), b.end(), a.begin(), a.end(), std::back_inserter(only_parent));
  EXPECT_EQ(only_exe, (std::vector<std::string>{"at.exe", "net.exe", "syncappvpublishingserver.exe"}));
  EXPECT_EQ(only_parent, (std::vector<std::string>{"mmc.exe", "srctool.exe"}));
}

TEST(StaticListsTest, TheListeningPortTableNamesWindowsOnly) {
  bool fallback_used = false;
  const ListMaker fallback = [&] {
    fallback_used = true;
    return Json::array();
  };
  for (const char* platform : {"Darwin", "Linux", "Plan9"}) {
    EXPECT_EQ(platform_mapped_maker(BLACKLISTED_LISTENING_PORT_LIST_DICT(), platform, fallback)(), Json::array());
  }
  EXPECT_TRUE(fallback_used);
  EXPECT_EQ(platform_mapped_maker(BLACKLISTED_LISTENING_PORT_LIST_DICT(), "Windows", fallback)(),
            Json::array({7779, 55555}));
}

}  // namespace
}  // namespace qor
