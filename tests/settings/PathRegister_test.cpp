// The paths the agent's parts hold: a path a running part took from a key's
// value stays held after that value is gone (an override expired, the
// server moved the key), until the part lets it go; the rule's check and
// the store are one step, so two routes never both take one free path.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "common/qor_LoggingManager.hpp"
#include "cues/qor_CuePrefilteringProviderInstrument.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "server/qor_HttpsTransport.hpp"
#include "server/qor_ObelonClientTokenManager.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kRegisterTokenKey = "qor.Application.Authorization.Token.Path";
constexpr std::string_view kRegisterQueueKey = "qor.Application.Cues.Queue.Path";
constexpr std::string_view kRegisterStateKey = "qor.MacOS.Containment.StatePath";
constexpr std::string_view kRegisterUpdateKey = "qor.Application.Update.Path";
const std::string kRegisterInUse = "A Path the Agent Already Uses";

class RegisterNoNetwork : public HttpsConnectionFactory {
 public:
  std::unique_ptr<HttpsConnection> make_connection(const std::string&) const override {
    throw std::runtime_error("no network in this test");
  }
};

// A host root with the data folder, and settings on a clock the test moves.
struct RegisterFixture {
  test::ScopedPlatform platform{"Darwin"};
  test::TempDir root;
  test::ScopedEnv host_root{"QOR_HOST_ROOT", root.path().string()};
  test::FakeUtcClock clock{std::chrono::system_clock::time_point(std::chrono::seconds(1906545600))};
  ObelonAgentSettings settings{clock.as_function()};
  LoggingModule logger{"qor_path_register_test"};

  RegisterFixture() {
    std::filesystem::create_directories(host_path(get_site_data_path()));
    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Test");
  }
  // An override file's entry for one key, expiring in an hour.
  void override_for_an_hour(std::string_view key, const Json& value) {
    OverrideContainer container;
    container.expiration = clock.now() + 1h;
    container.overrides = Json{{std::string(key), value}};
    apply_override_container(settings, container, logger, nullptr);
    ASSERT_EQ(settings.get(key), value);
  }
  void let_the_override_expire() {
    clock.advance(2h);
    settings.clean_local_overrides();
  }
  // The server interface as the agent builds it, with its real token manager.
  std::shared_ptr<ObelonServerInterface> server_interface() {
    ObelonServerInterface::Seams seams;
    seams.connection_factory = std::make_shared<RegisterNoNetwork>();
    seams.client_token_manager_maker = [](ObelonServerInterface& si, const auto& groups) {
      return ObelonClientTokenManager::make_for(si, groups);
    };
    return std::make_shared<ObelonServerInterface>(
        settings, ServerEnrolment("127.0.0.1:8443", "server-secret", std::vector<std::string>{"G"}), nullptr, seams);
  }
};

// The token manager reads its path once: the token path an override gave it
// stays its own after the override expires, so the server cannot move the
// backlog there (a 401 would delete the records as a stale token), nor any
// other key. Once the manager is gone, the path is free.
TEST(PathRegisterTest, AnExpiredOverridesTokenPathStaysHeldWhileTheTokenManagerLives) {
  RegisterFixture f;
  const std::string moved = get_site_data_path("Moved");
  const std::string token = get_site_data_path("Moved", "q00000");
  f.override_for_an_hour(kRegisterTokenKey, token);
  auto server = f.server_interface();
  f.let_the_override_expire();
  ASSERT_EQ(f.settings.get(kRegisterTokenKey), get_site_data_path("tbf"));

  test::LogCapture capture;
  EXPECT_FALSE(f.settings.set_from_server(kRegisterQueueKey, moved));
  EXPECT_EQ(f.settings.refusal_reason(kRegisterQueueKey, moved),
            kRegisterInUse + " (" + std::string(kRegisterTokenKey) + ")");
  EXPECT_EQ(capture.count_containing("Refused Server Setting(" + std::string(kRegisterQueueKey) + ")"), 1u);
  EXPECT_FALSE(f.settings.set_from_server(kRegisterStateKey, token));
  EXPECT_EQ(f.settings.get(kRegisterQueueKey), get_site_data_path("Cues"));
  // The token key itself may go anywhere free; its manager still holds its file.
  EXPECT_TRUE(f.settings.set_from_server(kRegisterTokenKey, get_site_data_path("tbf3")));
  EXPECT_FALSE(f.settings.set_from_server(kRegisterQueueKey, moved));

  server.reset();  // the manager goes with its interface
  EXPECT_TRUE(f.settings.set_from_server(kRegisterQueueKey, moved));
}

// The update instrument reads its folder at begin and prunes what lies in
// it: after the override that gave it expires, the server may not put the
// backlog there until a begin takes the new value.
TEST(PathRegisterTest, AnExpiredOverridesUpdateFolderStaysHeldUntilTheNextBegin) {
  RegisterFixture f;
  const std::string updates = get_site_data_path("NewUpdates");
  const std::string backlog = get_site_data_path("NewUpdates", "owk_obelon_agent-0-backlog");
  f.override_for_an_hour(kRegisterUpdateKey, updates);
  auto instrument = std::make_shared<ObelonAgentUpdateInstrument>(std::make_shared<test::FakeTimerFactory>());
  instrument->settings = &f.settings;
  instrument->begin();
  f.let_the_override_expire();

  EXPECT_EQ(f.settings.refusal_reason(kRegisterQueueKey, backlog),
            kRegisterInUse + " (" + std::string(kRegisterUpdateKey) + ")");
  EXPECT_FALSE(f.settings.set_from_server(kRegisterQueueKey, backlog));
  // A restart through the change hook takes the default and lets the old
  // folder go.
  instrument->cease(0.1);
  instrument->begin();
  EXPECT_TRUE(f.settings.set_from_server(kRegisterQueueKey, backlog));
  instrument->cease(0.1);
}

// Each part that keeps the path it took: made while an override gives its
// key a path, it still holds that path after the override expires, against
// every other key the agent's parts read; a restart (a begin) or its end
// lets the path go.
TEST(PathRegisterTest, EveryPartHoldsThePathItTookUntilItLetsGo) {
  struct Holder {
    std::string key;
    std::string name;
    bool in_logs;
    // Makes the part with the settings as they are; its result's end (or
    // the restart it returns) lets the path go.
    std::function<std::function<void()>(RegisterFixture&)> take;
  };
  const std::vector<Holder> holders{
      {std::string(kRegisterTokenKey), "tok", false,
       [](RegisterFixture& f) -> std::function<void()> {
         auto server = f.server_interface();
         return [server]() mutable { server.reset(); };
       }},
      {"qor.Application.Log.Path", "agent.log", true,
       [](RegisterFixture& f) -> std::function<void()> {
         auto manager = std::make_shared<LoggingManager>(f.settings);
         return [manager]() mutable { manager.reset(); };
       }},
      {std::string(kRegisterUpdateKey), "Upd", false,
       [](RegisterFixture& f) -> std::function<void()> {
         auto instrument = std::make_shared<ObelonAgentUpdateInstrument>(std::make_shared<test::FakeTimerFactory>());
         instrument->settings = &f.settings;
         instrument->begin();
         return [instrument] {
           instrument->cease(0.1);
           instrument->begin();  // the restart takes the key's value now
           instrument->cease(0.1);
         };
       }},
      {"qor.Application.CuePrefiltering.Destinations", "pf.jsonl", false,
       [](RegisterFixture& f) -> std::function<void()> {
         auto server = f.server_interface();
         auto instrument = std::make_shared<CuePrefilteringProviderInstrument>();
         instrument->set_timer_factory(std::make_shared<test::FakeTimerFactory>());
         instrument->settings = &f.settings;
         instrument->server_interface = server;
         instrument->begin();
         return [instrument, server] {
           instrument->cease(0.1);
           instrument->begin();
           instrument->cease(0.1);
         };
       }},
  };
  const std::vector<std::string> others{std::string(kRegisterTokenKey), std::string(kRegisterQueueKey),
                                        std::string(kRegisterStateKey), std::string(kRegisterUpdateKey),
                                        "qor.Application.Log.Path", "qor.Exporting.Path"};
  const auto value_of = [](const std::string& key, const std::string& path) {
    return key == "qor.Application.CuePrefiltering.Destinations" ? Json::array({"file://" + path}) : Json(path);
  };
  for (const Holder& holder : holders) {
    SCOPED_TRACE(holder.key);
    RegisterFixture f;
    const int level = root_logger().level();
    const std::string path =
        holder.in_logs ? get_site_logs_path("Local", holder.name) : get_site_data_path("Local", holder.name);
    f.override_for_an_hour(holder.key, value_of(holder.key, path));
    std::function<void()> let_go = holder.take(f);
    f.let_the_override_expire();
    ASSERT_NE(f.settings.get(holder.key), value_of(holder.key, path));
    for (const std::string& other : others) {
      if (other == holder.key) continue;
      SCOPED_TRACE(other);
      EXPECT_EQ(f.settings.refusal_reason(other, path), kRegisterInUse + " (" + holder.key + ")");
      EXPECT_FALSE(f.settings.set_from_server(other, path));
    }
    let_go();
    root_logger().set_level(level);
    EXPECT_EQ(f.settings.refusal_reason(std::string(kRegisterStateKey), path), std::nullopt);
  }
}

// A server store and an override file's entry that aim two keys at one new
// path at the same moment: the check and the store are one step, so the
// second one's check sees the first one's value. The server's store step is
// held open between its check and its store for a while; an override entry
// that could come in between would finish in that time.
TEST(PathRegisterTest, TwoRoutesAtOnceNeverBothTakeOneFreePath) {
  RegisterFixture f;
  const std::string shared = get_site_data_path("shared");
  std::atomic<bool> server_checking{false}, override_done{false}, paused{false};
  f.settings.set_store_step_hook_for_testing([&](std::string_view key) {
    if (key != kRegisterTokenKey || paused.exchange(true)) return;
    server_checking = true;
    // Gives the override's thread its chance; in sound code it is held at
    // the lock, so this wait runs out.
    test::wait_until([&] { return override_done.load(); }, 100ms);
  });
  std::thread server([&] { f.settings.set_from_server(kRegisterTokenKey, shared); });
  std::thread file([&] {
    ASSERT_TRUE(test::wait_until([&] { return server_checking.load(); }));
    OverrideContainer container;
    container.expiration = f.clock.now() + 1h;
    container.overrides = Json{{std::string(kRegisterStateKey), shared}};
    apply_override_container(f.settings, container, f.logger, nullptr);
    override_done = true;
  });
  server.join();
  file.join();
  f.settings.set_store_step_hook_for_testing(nullptr);
  EXPECT_EQ(f.settings.get(kRegisterTokenKey), shared);
  EXPECT_EQ(f.settings.get(kRegisterStateKey), get_site_data_path("containment_state"));
}

// A hold lasts until it is released, moved over or destroyed, and may
// outlive the settings that made it.
TEST(PathRegisterTest, AHoldLastsUntilItGoes) {
  RegisterFixture f;
  const std::string path = get_site_data_path("held");
  const auto free = [&] { return !f.settings.refusal_reason(kRegisterStateKey, path).has_value(); };
  PathRegister::Hold outer;
  {
    PathRegister::Hold hold = f.settings.hold_path(kRegisterTokenKey, path);
    EXPECT_FALSE(free());
    outer = std::move(hold);
  }
  EXPECT_FALSE(free());
  EXPECT_TRUE(f.settings.refusal_reason(kRegisterTokenKey, path) == std::nullopt);  // a key's own hold
  outer = f.settings.hold_path(kRegisterTokenKey, get_site_data_path("other"));
  EXPECT_TRUE(free());
  outer.release();
  EXPECT_TRUE(f.settings.refusal_reason(kRegisterStateKey, get_site_data_path("other")) == std::nullopt);
  auto settings = std::make_unique<ObelonAgentSettings>();
  PathRegister::Hold orphan = settings->hold_path(kRegisterTokenKey, path);
  settings.reset();
  orphan.release();
  EXPECT_FALSE(orphan.held());
}

}  // namespace
}  // namespace qor
