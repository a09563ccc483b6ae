// A Terminate rule against the program a process runs now, over the real
// process table, the auditing provider and the rule consumer, in a private
// pid and mount namespace. Each row reaches a listed file in its own way
// (as the owner of the process or of its folder would) and expects the
// process killed within two ticks of the provider, which the test drives.
#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "instruments/qor_ProtectionRuleHandlingProcessAuditingInstrument.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

namespace fs = std::filesystem;

// A copy of /bin/sleep at `path`.
void copy_sleep(const fs::path& path) {
  fs::copy_file("/bin/sleep", path, fs::copy_options::overwrite_existing);
  fs::permissions(path, fs::perms::owner_all);
}

void plant_empty_file(const fs::path& path) { std::ofstream(path).flush(); }

std::string exe_link(pid_t pid) {
  std::error_code error;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", error).string();
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) == 0 && info.si_pid == pid;
}

bool ends_killed(pid_t pid) {
  siginfo_t info{};
  if (!test::wait_until([&] { return has_ended(pid); })) return false;
  ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT);
  return info.si_code == CLD_KILLED && info.si_status == SIGKILL;
}

// A child of the case that renames itself (its command name) and waits.
pid_t fork_renamed(const char* name) {
  const pid_t child = ::fork();
  if (child == 0) {
    ::prctl(PR_SET_NAME, name, 0, 0, 0);
    for (;;) ::pause();
  }
  return child;
}

struct Row {
  std::string what;
  // The rule's match entry, for the folder of the case.
  std::function<Json(const fs::path& dir)> spec;
  // Starts the process and returns it once it runs what the row wants seen.
  std::function<test::NsProcess(const fs::path& dir, pid_t pid)> start;
  // What happens between the first and the second tick (none: nothing,
  // and the first tick may already kill).
  std::function<void(const fs::path& dir, pid_t pid)> after_first_tick;
};

Json full_path(const fs::path& path) { return Json{{"fullpath", path.string()}}; }

// Started from `dir`/evil after the file was put there.
test::NsProcess start_evil(const fs::path& dir, pid_t pid, const std::string& name = "evil") {
  copy_sleep(dir / name);
  test::NsProcess process = test::spawn_at(pid, {(dir / name).string(), "1000"});
  EXPECT_TRUE(test::wait_until([&] { return exe_link(pid) == (dir / name).string(); })) << "the exec of " << name;
  return process;
}

// `dir`/evil started, then its file removed or replaced (another file
// renamed over it, as an update does), and then, with `plant`, an empty file
// of the name the kernel's mark gives the path put beside it.
enum class Then { Removed, RenamedOver };
std::function<test::NsProcess(const fs::path&, pid_t)> evil_then(Then then, bool plant) {
  return [then, plant](const fs::path& dir, pid_t pid) {
    test::NsProcess process = start_evil(dir, pid);
    if (then == Then::Removed) {
      fs::remove(dir / "evil");
    } else {
      fs::copy_file("/bin/true", dir / "update");
      fs::rename(dir / "update", dir / "evil");
    }
    if (plant) plant_empty_file(dir / "evil (deleted)");
    return process;
  };
}

TEST(RuleAgainstRunningFile, AProcessReachingAListedFileIsKilledWithinTwoTicks) {
  QOR_IN_PID_NAMESPACE();
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  int go = -1;  // the line the shell of the exec row waits for
  const std::vector<Row> rows{
      {"started fresh", [](const fs::path& dir) { return full_path(dir / "evil"); },
       [](const fs::path& dir, pid_t pid) { return start_evil(dir, pid); }, nullptr},
      {"exec after the first tick", [](const fs::path& dir) { return full_path(dir / "evil"); },
       [&go](const fs::path& dir, pid_t pid) {
         copy_sleep(dir / "evil");
         int line[2];
         EXPECT_EQ(::pipe2(line, O_CLOEXEC), 0);
         test::NsProcess shell = test::spawn_at(
             pid, {"/bin/sh", "-c", "read x <&3; exec \"$0\" 1000", (dir / "evil").string()}, {line[0]});
         ::close(line[0]);
         go = line[1];
         EXPECT_TRUE(test::wait_until([&] { return fs::path(exe_link(pid)).filename() == "dash"; })) << "the shell";
         return shell;
       },
       [&go](const fs::path& dir, pid_t pid) {
         EXPECT_EQ(::write(go, "go\n", 3), 3);
         ::close(go);
         EXPECT_TRUE(test::wait_until([&] { return exe_link(pid) == (dir / "evil").string(); })) << "the exec";
       }},
      {"removed, then a file of the marked name planted", [](const fs::path& dir) { return full_path(dir / "evil"); },
       evil_then(Then::Removed, true), nullptr},
      {"renamed over, then a file of the marked name planted",
       [](const fs::path& dir) { return full_path(dir / "evil"); }, evil_then(Then::RenamedOver, true), nullptr},
      {"bound over another path in a mount namespace of its own",
       [](const fs::path& dir) { return full_path(dir / "evil"); },
       [](const fs::path& dir, pid_t pid) {
         copy_sleep(dir / "evil");
         test::NsProcess process =
             test::spawn_at(pid, {"/usr/bin/unshare", "--mount", "--propagation", "private", "/bin/sh", "-c",
                                  "/usr/bin/mount --bind \"$0\" /usr/bin/true && exec /usr/bin/true 1000",
                                  (dir / "evil").string()});
         EXPECT_TRUE(test::wait_until([&] { return exe_link(pid) == "/usr/bin/true"; })) << "the bound exec";
         return process;
       },
       nullptr},
      {"a long argv[0] beginning with the name",
       [](const fs::path&) { return Json{{"filename", "averyveryverylongname"}}; },
       [](const fs::path& dir, pid_t pid) {
         copy_sleep(dir / "averyveryverylongname");
         test::NsProcess process =
             test::spawn_at(pid, {"/bin/bash", "-c", "exec -a averyveryverylongname-helper \"$0\" 1000",
                                  (dir / "averyveryverylongname").string()});
         EXPECT_TRUE(test::wait_until([&] { return exe_link(pid) == (dir / "averyveryverylongname").string(); }));
         return process;
       },
       nullptr},
      {"an argv[0] of the 15 characters the kernel keeps",
       [](const fs::path&) { return Json{{"filename", "averyveryverylongname"}}; },
       [](const fs::path& dir, pid_t pid) {
         copy_sleep(dir / "averyveryverylongname");
         test::NsProcess process = test::spawn_at(
             pid, {"/bin/bash", "-c", "exec -a averyveryverylo \"$0\" 1000", (dir / "averyveryverylongname").string()});
         EXPECT_TRUE(test::wait_until([&] { return exe_link(pid) == (dir / "averyveryverylongname").string(); }));
         return process;
       },
       nullptr},
      {"a command name set by the process",
       [self](const fs::path&) { return Json{{"filename", fs::path(self).filename().string()}}; },
       [](const fs::path&, pid_t) {
         test::NsProcess process(fork_renamed("sleep"));
         EXPECT_TRUE(test::wait_until([&] {
           std::ifstream comm("/proc/" + std::to_string(process.pid()) + "/comm");
           std::string name;
           return std::getline(comm, name) && name == "sleep";
         }));
         return process;
       },
       nullptr},
      // The controls, which held before.
      {"removed", [](const fs::path& dir) { return full_path(dir / "evil"); }, evil_then(Then::Removed, false),
       nullptr},
      {"renamed over", [](const fs::path& dir) { return full_path(dir / "evil"); },
       evil_then(Then::RenamedOver, false), nullptr},
      {"really named \"x (deleted)\"", [](const fs::path& dir) { return full_path(dir / "x (deleted)"); },
       [](const fs::path& dir, pid_t pid) { return start_evil(dir, pid, "x (deleted)"); }, nullptr},
      {"really named \"x (deleted)\", removed", [](const fs::path& dir) { return full_path(dir / "x (deleted)"); },
       [](const fs::path& dir, pid_t pid) {
         test::NsProcess process = start_evil(dir, pid, "x (deleted)");
         fs::remove(dir / "x (deleted)");
         return process;
       },
       nullptr},
  };
  auto table = std::make_shared<LinuxProcessTable>();
  pid_t pid = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    pid += 10;
    test::TempDir dir;
    ObelonAgentSettings settings;
    test::CueRecorder cues;
    auto provider = std::make_shared<ProcessAuditingProviderInstrument>(table);
    auto rules = std::make_shared<ProtectionRuleHandlingProcessAuditingInstrument>(table);
    provider->settings = &settings;
    rules->settings = &settings;
    rules->cue_consumer = cues.consumer();
    provider->post_register_hook(*rules);
    settings.set("qor.Protecting.Rules.TerminateList",
                 Json::array({Json{{"identifier", "listed"}, {"specs", Json::array({row.spec(dir.path())})}}}));
    rules->begin();
    test::NsProcess target = row.start(dir.path(), pid);
    ASSERT_TRUE(target) << "the process of the row";
    auto successes = [&] {
      int count = 0;
      for (const CuePtr& cue : cues.cues()) {
        const Json& data = cue->data;
        if (data.value("details", Json::object()).value("pid", Json()) == target.pid() &&
            data.value("result", Json()) == Json{{"success", nullptr}})
          ++count;
      }
      return count;
    };
    (*provider)();
    if (row.after_first_tick) {
      EXPECT_EQ(successes(), 0) << "a kill before the process reached the file";
      row.after_first_tick(dir.path(), target.pid());
      (*provider)();
    }
    if (successes() == 0) (*provider)();
    EXPECT_EQ(successes(), 1) << "the Terminate cue of pid " << target.pid() << " (exe now "
                              << exe_link(target.pid()) << ")";
    EXPECT_TRUE(ends_killed(target.pid())) << "pid " << target.pid() << " ended by SIGKILL";
  }
}

}  // namespace
}  // namespace qor
