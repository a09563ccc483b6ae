// Containment survives a crash: a child process runs one enable or release
// through the entry points over the laid host root and is killed with
// SIGKILL at one of its file calls, each call in turn. Afterwards each of
// "/etc/hosts", "/etc/pf.ow.conf" and the state file holds its old or its
// new bytes (or is absent where that is the old or the new state), and the
// next start releases or re-asserts the host as the setting says.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <iostream>
#include <string>

#include "platform/macos/qor_mac_containment.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "platform/qor_HostResolver.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_server_enrolment.hpp"
#include "storage/qor_storagefiles.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kCrashStatePath = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/containment_state";

// The three files at one moment; absent files are none.
struct CrashFiles {
  std::optional<std::string> hosts, rules, state;
  friend bool operator==(const CrashFiles&, const CrashFiles&) = default;
};

class ContainmentCrashTest : public ::testing::Test {
 protected:
  void SetUp() override {
    test::lay_fake_host_root(root_.path());
    test::write_file(root_.path() / "etc/hosts", "127.0.0.1\tlocalhost\n\n  ::1\tlocalhost\n");
    set_default_command_runner_for_testing(std::make_shared<PosixCommandRunner>());
    resolver_->set_entry("mgmt.example.net", HostEntry{"mgmt.example.net", {}, {"192.0.2.10"}});
    set_default_host_resolver_for_testing(resolver_);
    settings_.set("qor.MacOS.Containment.StatePath", Json(kCrashStatePath));
  }
  void TearDown() override {
    set_default_command_runner_for_testing(nullptr);
    set_default_host_resolver_for_testing(nullptr);
  }

  std::optional<std::string> file(const std::string& logical) const {
    const fs::path path = root_.path() / logical.substr(1);
    if (!fs::exists(path)) return std::nullopt;
    return test::read_file(path);
  }
  CrashFiles files() const { return {file("/etc/hosts"), file("/etc/pf.ow.conf"), file(kCrashStatePath)}; }

  bool run(bool enable) {
    settings_.set("qor.Containment.Enabled", Json(enable));
    const ServerEnrolment enrolment("mgmt.example.net", "t");
    return enable ? containment_enable(enrolment, settings_) : containment_release(enrolment, settings_);
  }

  // Runs the operation in a child killed at its `call`-th file call below
  // the host root; true when it was killed before it ended.
  bool run_killed(bool enable, std::size_t call) {
    settings_.set("qor.Containment.Enabled", Json(enable));
    const pid_t child = ::fork();
    if (child == 0) {
      test::FailPlan plan;
      plan.call = call;
      plan.kill = true;
      test::FailingCalls kill_at(root_.path(), plan);
      const ServerEnrolment enrolment("mgmt.example.net", "t");
      const bool ok = enable ? containment_enable(enrolment, settings_) : containment_release(enrolment, settings_);
      ::_exit(ok ? 0 : 1);
    }
    EXPECT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  }

  // The file calls below the host root of one enable or release.
  std::size_t file_calls(bool enable) {
    test::FailingCalls counting(root_.path());
    EXPECT_TRUE(run(enable));
    counting.stop();
    return counting.count();
  }

  test::TempDir root_;
  test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};
  std::shared_ptr<test::FakeHostResolver> resolver_ = std::make_shared<test::FakeHostResolver>();
  ObelonAgentSettings settings_;
};

TEST_F(ContainmentCrashTest, KilledAtEachFileCallDuringEnableAndRelease) {
  // The two states, taken from one uninterrupted round.
  ASSERT_TRUE(run(false));
  const CrashFiles released = files();
  ASSERT_TRUE(run(true));
  const CrashFiles contained = files();
  ASSERT_TRUE(run(false));
  ASSERT_EQ(files(), released);
  ASSERT_TRUE(contained.rules && contained.state && contained.hosts);

  for (const bool enable : {true, false}) {
    SCOPED_TRACE(enable ? "enable" : "release");
    const CrashFiles& before = enable ? released : contained;
    const CrashFiles& after = enable ? contained : released;
    if (!enable) {
      ASSERT_TRUE(run(true));
    }
    const std::size_t steps = file_calls(enable);
    ASSERT_TRUE(run(!enable));
    ASSERT_GE(steps, 3u) << "each of the three files is written";
    std::size_t killed = 0;
    for (std::size_t k = 0; k <= steps; ++k) {
      SCOPED_TRACE("killed at file call " + std::to_string(k) + " of " + std::to_string(steps));
      ASSERT_EQ(files(), before);
      const bool was_killed = run_killed(enable, k);
      // Every call is killed; past the last one the run ends by itself.
      EXPECT_EQ(was_killed, k < steps);
      killed += was_killed ? 1 : 0;
      const CrashFiles now = files();
      EXPECT_TRUE(now.hosts == before.hosts || now.hosts == after.hosts) << now.hosts.value_or("(none)");
      EXPECT_TRUE(now.rules == before.rules || now.rules == after.rules) << now.rules.value_or("(none)");
      EXPECT_TRUE(now.state == before.state || now.state == after.state) << now.state.value_or("(none)");
      EXPECT_TRUE(now.hosts.has_value());
      // The next start, as the setting says.
      ASSERT_TRUE(run(enable));
      EXPECT_EQ(files(), after);
      ASSERT_TRUE(run(!enable));
    }
    std::cout << (enable ? "enable: " : "release: ") << killed << " of " << steps + 1
              << " runs were killed before they ended\n";
    EXPECT_EQ(killed, steps);
  }
}

// An enable or a release over half a state file, copied before every file
// call in the state's folder, with nothing at the aside name or with the
// folder an earlier move left there (which moves on, whole, to the next
// fresh name): at each moment the half file is whole
// at the state path (the earlier aside, or what is left of it, beside it)
// or at the aside name, and the state path holds nothing or whole state;
// the next enable or release from each copy ends as the whole one does,
// with the half file aside.
TEST_F(ContainmentCrashTest, MovingAsideLeavesWholeFilesAtEveryCrashPoint) {
  const fs::path folder = root_.path() / fs::path(kCrashStatePath).parent_path().relative_path();
  const std::string name = fs::path(kCrashStatePath).filename().string();
  const std::string aside = name + ".unloadable";
  // A regular file's bytes; none for anything else.
  const auto read = [](const fs::path& path) -> std::optional<std::string> {
    if (!fs::is_regular_file(fs::symlink_status(path))) return std::nullopt;
    return test::read_file(path);
  };
  for (const bool earlier_folder : {false, true}) {
    for (const bool enable : {true, false}) {
      SCOPED_TRACE(std::string(enable ? "enable" : "release") +
                   (earlier_folder ? ", an earlier aside folder" : ", nothing aside"));
      fs::remove_all(folder / aside);
      fs::remove_all(folder / (aside + ".1"));
      ASSERT_TRUE(run(true));
      const std::string whole = test::read_file(folder / name);
      const std::string half = whole.substr(0, whole.size() / 2);
      if (enable) {
        ASSERT_TRUE(run(false));
      }
      if (earlier_folder) {
        fs::create_directories(folder / aside / "sub");
        test::write_file(folder / aside / "sub" / "held", "earlier");
        test::write_file(folder / aside / "held", "earlier");
      }
      test::write_file(folder / name, half);
      test::TempDir copies_dir;
      std::vector<test::CrashCopy> copies;
      {
        test::CrashPoints points(folder, copies_dir.path());
        ASSERT_TRUE(run(enable));
        copies = points.finish();
      }
      ASSERT_GE(copies.size(), 2u) << test::describe(copies);
      for (const test::CrashCopy& copy : copies) {
        SCOPED_TRACE(copy.call + " " + copy.path);
        const std::optional<std::string> at_state = read(copy.folder / name);
        const std::optional<std::string> at_aside = read(copy.folder / aside);
        if (at_state == half) {
          // Not moved yet: aside lies nothing, or the earlier folder (whole
          // or in part).
          EXPECT_TRUE(!fs::exists(fs::symlink_status(copy.folder / aside)) ||
                      (earlier_folder && fs::is_directory(fs::symlink_status(copy.folder / aside))));
        } else {
          EXPECT_EQ(at_aside, half);
          if (at_state) {
            EXPECT_NO_THROW(parse_containment_state(*at_state)) << *at_state;
          } else {
            EXPECT_FALSE(fs::exists(fs::symlink_status(copy.folder / name)));
          }
        }
        for (const auto& entry : fs::directory_iterator(copy.folder)) {
          const std::string entry_name = entry.path().filename().string();
          EXPECT_TRUE(entry_name == name || entry_name == aside || entry_name == aside + ".1" ||
                      storagefiles::is_temporary_name_for(entry_name, name))
              << entry_name;
        }
        // The earlier aside folder moved on whole, never removed.
        if (earlier_folder && fs::exists(fs::symlink_status(copy.folder / (aside + ".1")))) {
          EXPECT_EQ(read(copy.folder / (aside + ".1") / "held"), "earlier");
          EXPECT_EQ(read(copy.folder / (aside + ".1") / "sub" / "held"), "earlier");
        }
        // The next start from this moment.
        fs::remove_all(folder);
        fs::copy(copy.folder, folder, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        EXPECT_TRUE(run(enable));
        EXPECT_EQ(read(folder / aside), half);
        EXPECT_EQ(fs::exists(folder / name), enable);
        if (enable) {
          EXPECT_NO_THROW(parse_containment_state(test::read_file(folder / name)));
        }
      }
      const std::optional<std::string> at_end = read(copies.back().folder / name);
      EXPECT_EQ(at_end.has_value(), enable) << test::describe(copies);
      if (!enable) continue;
      ASSERT_TRUE(run(false));
    }
  }
}

// A state moved to a path in a new folder, copied before every file call in
// the data folder: at each moment the state lies whole at exactly one of
// the two paths, and a move tried again from that moment (as the next tick
// does) ends with it whole at the new path alone.
TEST_F(ContainmentCrashTest, AMovedStateLiesWholeAtOnePathAtEveryCrashPoint) {
  const fs::path data = root_.path() / fs::path(kCrashStatePath).parent_path().relative_path();
  const std::string moved = (fs::path(kCrashStatePath).parent_path() / "Moved" / "state").string();
  ASSERT_TRUE(run(true));
  const std::string whole = *file(kCrashStatePath);
  test::TempDir copies_dir;
  std::vector<test::CrashCopy> copies;
  {
    test::CrashPoints points(data, copies_dir.path());
    settings_.set("qor.MacOS.Containment.StatePath", Json(moved));
    ASSERT_TRUE(containment_move_state(settings_, kCrashStatePath));
    copies = points.finish();
  }
  ASSERT_GE(copies.size(), 3u) << test::describe(copies);
  const auto at = [](const fs::path& folder, const std::string& name) -> std::optional<std::string> {
    const fs::path path = folder / name;
    if (!fs::exists(fs::symlink_status(path))) return std::nullopt;
    return test::read_file(path);
  };
  for (const test::CrashCopy& copy : copies) {
    SCOPED_TRACE(copy.call + " " + copy.path);
    const std::optional<std::string> earlier = at(copy.folder, "containment_state");
    const std::optional<std::string> later = at(copy.folder, "Moved/state");
    EXPECT_NE(earlier.has_value(), later.has_value());
    EXPECT_EQ(earlier.value_or(later.value_or("")), whole);
    // The next try from this moment.
    fs::remove_all(data);
    fs::copy(copy.folder, data, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    EXPECT_TRUE(containment_move_state(settings_, kCrashStatePath));
    EXPECT_FALSE(file(kCrashStatePath).has_value());
    EXPECT_EQ(file(moved), whole);
  }
}

}  // namespace
}  // namespace qor
