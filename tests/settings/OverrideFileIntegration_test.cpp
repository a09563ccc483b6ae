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

TEST(OverrideFileIntegration, ASignedFileTakesEffectThroughTheSettingsAndTheHook) {
  const std::filesystem::path private_pem = std::filesystem::path(QOR_TRUST_DIR) / "server-target-private.pem";
  if (!std::filesystem::exists(private_pem)) GTEST_SKIP() << "the trust folder holds no private key";
  const EvpPkeyPtr signer = test::load_private_pem(test::read_file(private_pem));

  test::ScopedPlatform platform{"Darwin"};
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  const std::string data_dir = get_site_data_path();
  std::filesystem::create_directories(host_path(data_dir));
  const std::string json = R"({"activation": "2020-01-01T00:00:00Z", "expiration": "2099-01-01T00:00:00+00:00",
    "overrides": {"qor.Containment.IntervalSeconds": 7, "qor.Test.Custom.Secret": "s3cr3t-override-value"}})";
  test::write_file(host_path(data_dir + "/site.also"),
                   test::override_file_text(signer.get(), get_server_target_scrypt_key_as_bytes(), json));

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
