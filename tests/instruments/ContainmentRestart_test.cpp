// Containment across a restart and across a moved state path, with the real
// instrument and the macOS entry points on a laid host root (the stand-in
// pfctl). The instrument is restarted on every stored change of one of its
// dependencies, on the storing thread, as the instrument manager does; a
// server value is stored only when it differs from the value in force, as
// the server delivery does. At start-up the instrument begins before the
// server's values arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "instruments/qor_ContainmentInstrument.hpp"
#include "platform/macos/qor_mac_containment.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "settings/qor_ObelonAgentLocalSettingsOverrideAuditing.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "settings/settings_test_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kRestartServer = "mgmt.example.net";
constexpr const char* kRestartAgentComment = "# OrmsteadWorks Obelon Server";
constexpr const char* kRestartStateKey = "qor.MacOS.Containment.StatePath";
constexpr const char* kRestartEnabledKey = "qor.Containment.Enabled";

// One run of the agent: its settings (on the test's clock), the instrument
// and the hook that restarts it.
struct RestartAgentRun {
  explicit RestartAgentRun(test::FakeUtcClock& clock) : settings(clock.as_function()) {
    instrument = std::make_shared<ContainmentInstrument>(timers, containment_platform_for("Darwin"),
                                                         [] { return ServerEnrolment(kRestartServer, "server-token"); });
    instrument->settings = &settings;
    settings.set_change_reception_handler([this](ObelonAgentSettings&, const std::string& key, const SettingValue&) {
      const std::vector<std::string> deps = instrument->dependency_list();
      if (std::find(deps.begin(), deps.end(), key) == deps.end()) return;
      instrument->cease(3000);
      instrument->begin();
    });
  }
  ~RestartAgentRun() { instrument->cease(3000); }
  // A server value, stored only when it differs from the one in force.
  void from_server(const std::string& key, const Json& value) {
    ASSERT_TRUE(offer(key, value)) << key;
  }
  // The same; whether the settings took it.
  bool offer(const std::string& key, const Json& value) {
    return settings.get(key) == value || settings.set_from_server(key, value);
  }
  // Re-assertion ticks, as the timer would run them.
  void tick(int times = 2) {
    for (int i = 0; i < times && timers->fire_armed(); ++i) {
    }
  }

  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<ContainmentInstrument> instrument;
};

class ContainmentRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    test::lay_fake_host_root(root_.path());
    test::write_file(root_.path() / "etc/hosts", kHosts);
    fs::create_directories(host_path(get_site_data_path()));
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    resolver_->set_entry(kRestartServer, HostEntry{kRestartServer, {}, {"192.0.2.10"}});
    set_default_host_resolver_for_testing(resolver_);
  }
  void TearDown() override {
    set_default_command_runner_for_testing(nullptr);
    set_default_host_resolver_for_testing(nullptr);
  }

  fs::path file(const std::string& logical) const { return root_.path() / logical.substr(1); }
  std::string text_of(const fs::path& path) const { return fs::exists(path) ? test::read_file(path) : std::string(); }
  bool pf_enabled() const { return text_of(root_.path() / "var/run/fake-pfctl.state") == "enabled\n"; }
  // Any trace of the agent's containment: its rule file, its rules loaded,
  // its hosts lines.
  bool contained() const {
    return fs::exists(file("/etc/pf.ow.conf")) ||
           text_of(root_.path() / "var/run/fake-pfctl.rules").find(kRestartAgentComment) != std::string::npos ||
           text_of(file("/etc/hosts")).find(kRestartAgentComment) != std::string::npos;
  }
  // Applies an override file that holds `key` for one hour.
  static void override_for_an_hour(RestartAgentRun& run, test::FakeUtcClock& clock, const std::string& key,
                                   const Json& value) {
    OverrideContainer container;
    container.expiration = clock.now() + 1h;
    container.overrides = Json{{key, value}};
    apply_override_container(run.settings, container, LoggingModule("qor_containment_restart_test"), nullptr);
    ASSERT_EQ(run.settings.get(key), value);
  }

  static constexpr const char* kHosts = "127.0.0.1\tlocalhost\n::1\tlocalhost\n";
  test::ScopedPlatform platform_{"Darwin"};
  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  std::shared_ptr<test::FakeHostResolver> resolver_ = std::make_shared<test::FakeHostResolver>();
  test::FakeUtcClock clock_{std::chrono::system_clock::time_point(std::chrono::seconds(1906545600))};
};

enum class RestartStateAt { kDefault, kServerPath, kExpiredOverride };
enum class RestartOrder { kPathFirst, kEnabledFirst };

const char* restart_label(RestartStateAt at) {
  switch (at) {
    case RestartStateAt::kDefault: return "the default state path";
    case RestartStateAt::kServerPath: return "a state path from the server";
    case RestartStateAt::kExpiredOverride: return "a state path from an override that expired while the agent was down";
  }
  return "";
}

// An earlier run left the host contained; the restarted agent ends as the
// server's "Enabled" asks, whichever value the server stores first. A
// release puts pf back off where the state survived to tell that it was
// off (an override that expired while the agent was down leaves no trace
// of its path, so pf stays on there, with the host's own rules).
TEST_F(ContainmentRestart, AHostLeftContainedEndsAsTheServerAsksAfterARestart) {
  const std::string server_path = get_site_data_path("Moved", "state");
  const std::string override_path = get_site_data_path("Local", "state");
  for (const RestartStateAt at : {RestartStateAt::kDefault, RestartStateAt::kServerPath, RestartStateAt::kExpiredOverride}) {
    for (const RestartOrder order : {RestartOrder::kPathFirst, RestartOrder::kEnabledFirst}) {
      for (const bool wanted : {true, false}) {
        SCOPED_TRACE(std::string(restart_label(at)) + (order == RestartOrder::kPathFirst ? ", path first" : ", Enabled first") +
                     (wanted ? ", contained" : ", released"));
        ASSERT_FALSE(pf_enabled());
        const auto server_values = [&](RestartAgentRun& run, bool enabled) {
          const auto path = [&] {
            if (at == RestartStateAt::kServerPath) run.from_server(kRestartStateKey, server_path);
          };
          if (order == RestartOrder::kPathFirst) path();
          run.from_server(kRestartEnabledKey, enabled);
          if (order == RestartOrder::kEnabledFirst) path();
        };
        {
          RestartAgentRun first(clock_);
          if (at == RestartStateAt::kExpiredOverride) override_for_an_hour(first, clock_, kRestartStateKey, override_path);
          first.instrument->begin();
          server_values(first, true);
          first.tick();
          ASSERT_TRUE(contained());
          ASSERT_TRUE(pf_enabled());
        }
        clock_.advance(2h);
        {
          RestartAgentRun second(clock_);
          second.instrument->begin();
          server_values(second, wanted);
          second.tick();
          EXPECT_EQ(contained(), wanted);
          if (!wanted && at != RestartStateAt::kExpiredOverride) {
            EXPECT_FALSE(pf_enabled());
          }
          if (wanted) {
            // The state kept what pf was before the first contain.
            second.from_server(kRestartEnabledKey, false);
            second.tick();
            EXPECT_FALSE(contained());
            if (at != RestartStateAt::kExpiredOverride) {
              EXPECT_FALSE(pf_enabled());
            }
          }
        }
        EXPECT_EQ(text_of(file("/etc/hosts")), kHosts);
        // The next case starts from a host that was never contained.
        test::write_file(root_.path() / "var/run/fake-pfctl.state", "disabled\n");
        fs::remove(file("/etc/pf.ow.conf"));
        for (const std::string& path : {get_site_data_path("containment_state"), server_path, override_path}) {
          fs::remove(file(path));
        }
      }
    }
  }
}

// A state path moved while the host is contained (by the server, by an
// override, by an override's expiration, which calls no hook) takes the
// state along: the release puts pf back off, as it was before the contain.
TEST_F(ContainmentRestart, AStatePathMovedWhileContainedKeepsPfsEarlierStatus) {
  const std::string moved = get_site_data_path("Moved", "state");
  enum class Move { kServer, kOverride, kOverrideExpires };
  const struct {
    const char* label;
    Move move;
  } cases[] = {
      {"the server moves it", Move::kServer},
      {"an override moves it", Move::kOverride},
      {"the override that set it expires", Move::kOverrideExpires},
  };
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    ASSERT_FALSE(pf_enabled());
    RestartAgentRun run(clock_);
    if (row.move == Move::kOverrideExpires) override_for_an_hour(run, clock_, kRestartStateKey, moved);
    run.instrument->begin();
    run.from_server(kRestartEnabledKey, true);
    ASSERT_TRUE(contained());
    ASSERT_TRUE(pf_enabled());
    const std::string before = run.settings.get(kRestartStateKey).get<std::string>();
    switch (row.move) {
      case Move::kServer: run.from_server(kRestartStateKey, moved); break;
      case Move::kOverride: override_for_an_hour(run, clock_, kRestartStateKey, moved); break;
      case Move::kOverrideExpires:
        clock_.advance(2h);
        run.settings.clean_local_overrides();
        break;
    }
    const std::string after = run.settings.get(kRestartStateKey).get<std::string>();
    ASSERT_NE(before, after);
    run.tick();
    EXPECT_TRUE(contained());
    EXPECT_FALSE(fs::exists(file(before)));
    EXPECT_TRUE(fs::is_regular_file(file(after)));
    EXPECT_NE(text_of(file(after)).find("\"is_pf_enabled_orig\": \"Disabled\""), std::string::npos) << text_of(file(after));
    run.from_server(kRestartEnabledKey, false);
    run.tick();
    EXPECT_FALSE(contained());
    EXPECT_FALSE(pf_enabled());
    EXPECT_FALSE(fs::exists(file(after)));
    clock_.advance(2h);
  }
}

// The state file's text that an earlier run leaves behind, pf's earlier
// status "Enabled" in it.
constexpr const char* kLeftoverState =
    R"({"whitelist": [["mgmt.example.net", "192.0.2.10"]], "is_pf_enabled_orig": "Enabled"})";

enum class MoveObstacle { kHeldFile, kLeftoverState, kFolderCannotBeMade };
enum class AfterMove { kReleasedInTheRun, kRestartedContained, kRestartedReleased };

// A state path moved by the server while the host is contained, where the
// state cannot go: into a file the agent keeps (the server's value is
// refused), onto a state an earlier run left there, into a folder that
// cannot be made (a plain file stands where it goes). The state stays
// whole where it lies, re-assertions and the release use it there, and
// whether the release comes in the same run or after a restart (the
// restarted agent contained again first, or released at once), pf ends
// off, as it was before the contain, with no state left at either path.
TEST_F(ContainmentRestart, AStateMoveThatCannotHappenLeavesPfAsItWasBeforeTheContain) {
  const std::string state = get_site_data_path("containment_state");
  const std::string held = get_site_data_path("enrolment.json", "state");
  const std::string leftover = get_site_data_path("Old", "state");
  const std::string unmakeable = get_site_data_path("Notes", "state");
  const struct {
    const char* label;
    MoveObstacle obstacle;
    std::string path;
  } obstacles[] = {
      {"into a held file", MoveObstacle::kHeldFile, held},
      {"onto a leftover state", MoveObstacle::kLeftoverState, leftover},
      {"into a folder that cannot be made", MoveObstacle::kFolderCannotBeMade, unmakeable},
  };
  const struct {
    const char* label;
    AfterMove after;
  } afters[] = {
      {"released in the same run", AfterMove::kReleasedInTheRun},
      {"restarted, contained, then released", AfterMove::kRestartedContained},
      {"restarted and released", AfterMove::kRestartedReleased},
  };
  for (const auto& obstacle : obstacles) {
    for (const auto& after : afters) {
      for (const bool by_override : {false, true}) {
      for (const RestartOrder order : {RestartOrder::kPathFirst, RestartOrder::kEnabledFirst}) {
        // An override file stays in force across a restart: its path is
        // there before the restarted agent's first begin.
        if (by_override && order == RestartOrder::kEnabledFirst && after.after != AfterMove::kReleasedInTheRun) continue;
        SCOPED_TRACE(std::string(obstacle.label) + (by_override ? " by an override file" : " by the server") + ", " +
                     after.label + (order == RestartOrder::kPathFirst ? ", path first" : ", Enabled first"));
        ASSERT_FALSE(pf_enabled());
        test::write_file(file(get_site_data_path("enrolment.json")), R"({"fqdn": "mgmt.example.net", "token": "t"})");
        if (obstacle.obstacle == MoveObstacle::kLeftoverState) {
          fs::create_directories(file(leftover).parent_path());
          test::write_file(file(leftover), kLeftoverState);
        }
        if (obstacle.obstacle == MoveObstacle::kFolderCannotBeMade) {
          test::write_file(file(get_site_data_path("Notes")), "notes\n");
        }
        const auto move = [&](RestartAgentRun& run) {
          bool taken = false;
          if (by_override) {
            OverrideContainer container;
            container.expiration = clock_.now() + 24h;
            container.overrides = Json{{kRestartStateKey, obstacle.path}};
            apply_override_container(run.settings, container, LoggingModule("qor_containment_restart_test"), nullptr);
            taken = run.settings.get(kRestartStateKey) == obstacle.path;
          } else {
            taken = run.offer(kRestartStateKey, obstacle.path);
          }
          EXPECT_EQ(taken, obstacle.obstacle != MoveObstacle::kHeldFile);
        };
        // The state lies where it was made, whole, and only there.
        const auto state_stayed = [&] {
          EXPECT_NE(text_of(file(state)).find("\"is_pf_enabled_orig\": \"Disabled\""), std::string::npos)
              << text_of(file(state));
          EXPECT_FALSE(fs::exists(file(held)));
          EXPECT_EQ(text_of(file(leftover)), obstacle.obstacle == MoveObstacle::kLeftoverState ? kLeftoverState : "");
          EXPECT_EQ(text_of(file(get_site_data_path("Notes"))),
                    obstacle.obstacle == MoveObstacle::kFolderCannotBeMade ? "notes\n" : "");
        };
        {
          RestartAgentRun first(clock_);
          first.instrument->begin();
          first.from_server(kRestartEnabledKey, true);
          ASSERT_TRUE(contained());
          ASSERT_TRUE(pf_enabled());
          test::LogCapture log;
          move(first);
          first.tick(3);
          EXPECT_TRUE(contained());
          state_stayed();
          // One line, not one per tick.
          EXPECT_EQ(log.count_containing("Kept the Containment State at " + state),
                    obstacle.obstacle == MoveObstacle::kHeldFile ? 0u : 1u);
          if (after.after == AfterMove::kReleasedInTheRun) {
            first.from_server(kRestartEnabledKey, false);
            first.tick();
          }
        }
        if (after.after != AfterMove::kReleasedInTheRun) {
          clock_.advance(2h);
          RestartAgentRun second(clock_);
          if (by_override) move(second);
          second.instrument->begin();
          const bool wanted = after.after == AfterMove::kRestartedContained;
          if (order == RestartOrder::kPathFirst && !by_override) move(second);
          second.from_server(kRestartEnabledKey, wanted);
          if (order == RestartOrder::kEnabledFirst) move(second);
          second.tick();
          // A contain asked for once the path names a folder that cannot
          // be made cannot happen at all (every tick tries it).
          const bool containable =
              obstacle.obstacle != MoveObstacle::kFolderCannotBeMade || order == RestartOrder::kEnabledFirst;
          EXPECT_EQ(contained(), wanted && containable);
          if (wanted) {
            second.from_server(kRestartEnabledKey, false);
            second.tick();
          }
        }
        EXPECT_FALSE(contained());
        EXPECT_FALSE(pf_enabled());
        EXPECT_EQ(text_of(file("/etc/hosts")), kHosts);
        for (const std::string& path : {state, leftover, unmakeable}) {
          EXPECT_FALSE(fs::exists(file(path))) << path;
        }
        // The next case starts from a host that was never contained.
        test::write_file(root_.path() / "var/run/fake-pfctl.state", "disabled\n");
        fs::remove(file("/etc/pf.ow.conf"));
        fs::remove(file(state));
        fs::remove_all(file(get_site_data_path("Old")));
        fs::remove(file(get_site_data_path("Notes")));
      }
      }
    }
  }
}

// Each file call of the restart that moves the state fails in turn (the
// new folder, the rename, the folder's sync, the re-assertion's writes):
// the state lies whole at one of the two paths, a tick once the disk is
// back moves it, and the release puts pf back off with no state left.
TEST_F(ContainmentRestart, EachFailedCallOfAMoveIsMadeGoodByALaterTick) {
  const std::string state = get_site_data_path("containment_state");
  const std::string moved = get_site_data_path("Moved", "state");
  const auto contained_run = [&](RestartAgentRun& run) {
    run.instrument->begin();
    run.from_server(kRestartEnabledKey, true);
    ASSERT_TRUE(contained());
  };
  std::size_t calls = 0;
  {
    RestartAgentRun run(clock_);
    ASSERT_NO_FATAL_FAILURE(contained_run(run));
    test::FailingCalls counting(root_.path());
    run.from_server(kRestartStateKey, moved);
    counting.stop();
    calls = counting.count();
    ASSERT_TRUE(fs::exists(file(moved)));
    run.from_server(kRestartEnabledKey, false);
  }
  ASSERT_FALSE(pf_enabled());
  ASSERT_GE(calls, 2u) << "the new folder and the rename";
  for (std::size_t k = 0; k < calls; ++k) {
    SCOPED_TRACE("file call " + std::to_string(k) + " of " + std::to_string(calls) + " fails");
    fs::remove_all(file(get_site_data_path("Moved")));
    RestartAgentRun run(clock_);
    ASSERT_NO_FATAL_FAILURE(contained_run(run));
    const std::string whole = text_of(file(state));
    {
      test::FailPlan plan;
      plan.call = k;
      plan.error = EIO;
      test::FailingCalls failing(root_.path(), plan);
      run.from_server(kRestartStateKey, moved);
      EXPECT_TRUE(failing.fired());
    }
    EXPECT_NE(fs::exists(file(state)), fs::exists(file(moved)));
    EXPECT_EQ(text_of(file(fs::exists(file(state)) ? state : moved)), whole);
    run.tick();
    EXPECT_TRUE(contained());
    EXPECT_FALSE(fs::exists(file(state)));
    EXPECT_EQ(text_of(file(moved)), whole);
    run.from_server(kRestartEnabledKey, false);
    run.tick();
    EXPECT_FALSE(contained());
    EXPECT_FALSE(pf_enabled());
    EXPECT_FALSE(fs::exists(file(moved)));
    // The next round starts from the default path.
    run.from_server(kRestartStateKey, state);
  }
}

}  // namespace
}  // namespace qor
