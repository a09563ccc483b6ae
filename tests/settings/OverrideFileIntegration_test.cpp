// A file signed with the deployment's development key, in the data
// directory under QOR_HOST_ROOT, taken in by the real watcher thread with
// the built-in keys, the real settings object and its change hook.
#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>

#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_override_files.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

// A data directory under a scratch host root, and the development key to
// sign a file in it with (none when the trust folder holds no private key).
struct SignedOverrideSite {
  SignedOverrideSite() {
    const std::filesystem::path private_pem = std::filesystem::path(QOR_TRUST_DIR) / "server-target-private.pem";
    if (std::filesystem::exists(private_pem)) signer = test::load_private_pem(test::read_file(private_pem));
    std::filesystem::create_directories(host_path(data_dir));
  }

  void write(const std::string& json) const {
    test::write_file(host_path(data_dir + "/site.also"),
                     test::override_file_text(signer.get(), get_server_target_scrypt_key_as_bytes(), json));
  }

  test::ScopedPlatform platform{"Darwin"};
  test::TempDir root;
  test::ScopedEnv host_root{"QOR_HOST_ROOT", root.path().string()};
  const std::string data_dir = get_site_data_path();
  EvpPkeyPtr signer;
};

TEST(OverrideFileIntegration, ASignedFileTakesEffectThroughTheSettingsAndTheHook) {
  const SignedOverrideSite site;
  if (!site.signer) GTEST_SKIP() << "the trust folder holds no private key";
  const std::string& data_dir = site.data_dir;
  site.write(R"({"activation": "2020-01-01T00:00:00Z", "expiration": "2099-01-01T00:00:00+00:00",
    "overrides": {"qor.Containment.IntervalSeconds": 7, "qor.Test.Custom.Secret": "s3cr3t-override-value"}})");

  ObelonAgentSettings settings;
  std::mutex mutex;
  std::vector<std::string> hooked;
  settings.set_change_reception_handler([&](ObelonAgentSettings&, const std::string& key, const SettingValue&) {
    std::lock_guard<std::mutex> lock(mutex);
    hooked.push_back(key);
  });
  test::LogCapture capture;
  auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(settings, 0.3);
  watcher->start();
  ASSERT_TRUE(test::wait_until([&] { return watcher->last_filelist().size() == 1; }));
  watcher->cease();

  EXPECT_EQ(settings.get("qor.Containment.IntervalSeconds"), 7);
  EXPECT_EQ(settings.get("qor.Containment.IntervalSeconds", nullptr, false), 5);
  {
    std::lock_guard<std::mutex> lock(mutex);
    EXPECT_EQ(hooked, (std::vector<std::string>{"qor.Containment.IntervalSeconds", "qor.Test.Custom.Secret"}));
  }
  EXPECT_EQ(*watcher->last_filelist().begin(), data_dir + "/site.also");
  EXPECT_EQ(capture.count_containing("StepDetails(qor.Test.Custom.Secret, ********, 2099-01-01 00:00:00+00:00)"), 1u);
  EXPECT_EQ(capture.count_containing("StepResult(Success) and StepDetails(Filename::" + data_dir + "/site.also)"), 1u);
  EXPECT_EQ(capture.count_containing("s3cr3t-override-value"), 0u);
}

// A signed file asks for what the server could not set: a prefilter
// destination outside the site directories and a whitelist that is no
// list. Both are skipped with their reasons; the rest of the file applies.
TEST(OverrideFileIntegration, ASignedFileCannotSetWhatTheServerMayNot) {
  const SignedOverrideSite site;
  if (!site.signer) GTEST_SKIP() << "the trust folder holds no private key";
  site.write(R"({"expiration": "2099-01-01T00:00:00+00:00", "overrides": {
    "qor.Application.CuePrefiltering.Destinations": ["file:///etc/cron.d/x"],
    "qor.Filtering.OutboundConnections.ProcessCommandWhitelist": "python",
    "qor.Containment.IntervalSeconds": 7}})");

  ObelonAgentSettings settings;
  const Json destinations = settings.get("qor.Application.CuePrefiltering.Destinations");
  const Json whitelist = settings.get("qor.Filtering.OutboundConnections.ProcessCommandWhitelist");
  test::LogCapture capture;
  auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(settings, 0.3);
  watcher->start();
  ASSERT_TRUE(test::wait_until([&] { return watcher->last_filelist().size() == 1; }));
  watcher->cease();

  EXPECT_EQ(settings.get("qor.Application.CuePrefiltering.Destinations"), destinations);
  EXPECT_EQ(settings.get("qor.Filtering.OutboundConnections.ProcessCommandWhitelist"), whitelist);
  EXPECT_EQ(settings.get("qor.Containment.IntervalSeconds"), 7);
  EXPECT_EQ(capture.count_containing("Progressing with SkippedKey(qor.Application.CuePrefiltering.Destinations) and "
                                     "Reason(Not a Path Inside the Site Directories)."),
            1u);
  EXPECT_EQ(capture.count_containing("Progressing with SkippedKey(qor.Filtering.OutboundConnections."
                                     "ProcessCommandWhitelist) and Reason(Not a List of Texts)."),
            1u);
  EXPECT_EQ(capture.count_containing("cron.d"), 0u);  // the values are never written out
}

// The watcher's passes against a settings object whose hook is replaced and
// that restarts an instrument meanwhile (the manager's installation), for
// the thread sanitizer.
TEST(OverrideFileIntegration, PassesRunAlongsideTheHookInstallationAndARestart) {
  test::ScopedPlatform platform{"Darwin"};
  ObelonAgentSettings settings;
  std::atomic<int> restarts{0};
  ObelonAgentLocalSettingsOverrideAuditing::Seams seams;
  seams.pass_interval_s = 0.0005;
  seams.lister = [] { return std::vector<std::string>{"/d/a.also"}; };
  seams.reader = [](ObelonAgentSettings& s, const std::string&, const LoggingModule& logger,
                    const OverrideEntryCallback& on_entry) {
    OverrideContainer c;
    c.expiration = std::chrono::system_clock::now() + 1h;
    c.overrides = Json::object({{"qor.Containment.IntervalSeconds", 9}});
    apply_override_container(s, c, logger, on_entry);
    throw PyError("retry");  // tried again in every pass
  };
  auto watcher = std::make_shared<ObelonAgentLocalSettingsOverrideAuditing>(settings, 5.0, seams);
  watcher->start();
  for (int i = 0; i < 50; ++i) {
    settings.set_change_reception_handler([&](ObelonAgentSettings& s, const std::string& key, const SettingValue&) {
      if (key == "qor.Containment.IntervalSeconds") {
        ++restarts;
        (void)s.get(key);
      }
    });
    settings.set("qor.Containment.Enabled", Json(i % 2 == 0));
    (void)settings.get("qor.Containment.IntervalSeconds");
  }
  EXPECT_TRUE(test::wait_until([&] { return restarts.load() > 3; }));
  watcher->cease();
  EXPECT_FALSE(watcher->is_alive());
}

}  // namespace
}  // namespace qor
