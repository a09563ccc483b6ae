// The real agent at start-up: a SIGTERM after each start-up step ends it
// (in a clean teardown, exit 0), and a second agent on a host where one
// runs refuses to start, naming the running one, before it touches
// anything of the first; the lock dies with its process, however it ends,
// is only ever the agent's own file, and no setting can name it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent_process_support.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kGuardServerToken = "guard-test-server-token";

// A laid host root enrolled with a running server double (whose settings
// are `double_settings`), the seeds' override in place.
struct GuardHost {
  explicit GuardHost(const std::string& double_settings = "{}")
      : server(folders.dir.path(), kGuardServerToken, settings_option(folders, double_settings)) {
    const std::string port = server.wait_until_listening();
    if (port.empty()) throw std::runtime_error("the server double did not listen: " + server.error_text());
    write_enrolment(folders.root, port, kGuardServerToken, "Guard");
    write_seed_overrides(folders.root);
  }
  std::filesystem::path startup_log() const { return site_logs_dir(folders.root) / "owk-obelon-agent-apphost.log"; }
  std::unique_ptr<ChildProcess> start(const std::string& tag) const {
    return std::make_unique<ChildProcess>(std::vector<std::string>{kAgentProgram.string()},
                                          std::vector<std::string>{"QOR_HOST_ROOT=" + folders.root.string()},
                                          folders.dir / (tag + ".out"), folders.dir / (tag + ".err"));
  }
  std::string out(const std::string& tag) const { return text_of(folders.dir / (tag + ".out")); }
  std::string err(const std::string& tag) const { return text_of(folders.dir / (tag + ".err")); }
  bool wait_ready(ChildProcess& agent, const std::string& tag) const {
    return wait_until([&] { return out(tag).find("Ready!\n") != std::string::npos || agent.finished(); },
                      std::chrono::minutes(3)) &&
           !agent.finished();
  }

  std::filesystem::path lock_file() const { return site_data_dir(folders.root) / "owk-obelon-agent.lock"; }

  AgentRunFolders folders;
  DoubleChild server;

 private:
  static std::vector<std::string> settings_option(const AgentRunFolders& folders, const std::string& json) {
    write_file(folders.dir / "double-settings.json", json);
    return {"--settings", (folders.dir / "double-settings.json").string()};
  }
};

// A start-up step: the `occurrence`-th line holding `needle` in the
// start-up log or the agent log.
struct StartupStep {
  const char* name;
  bool startup_log;
  const char* needle;
  std::size_t occurrence;
  friend void PrintTo(const StartupStep& s, std::ostream* os) { *os << s.name; }
};

class AgentStartupSignal : public ::testing::TestWithParam<StartupStep> {};

TEST_P(AgentStartupSignal, ASigtermAfterTheStepEndsTheAgent) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const StartupStep& step = GetParam();
  GuardHost host;
  const std::filesystem::path log = step.startup_log ? host.startup_log() : host.folders.agent_log;
  const std::unique_ptr<ChildProcess> agent = host.start("agent");
  ASSERT_TRUE(wait_until([&] { return count_in_file(log, step.needle) >= step.occurrence || agent->finished(); },
                         std::chrono::minutes(3), std::chrono::milliseconds(1)) &&
              !agent->finished())
      << "waited for line " << step.occurrence << " with '" << step.needle << "'\n" << host.err("agent");
  agent->signal(SIGTERM);
  EXPECT_EQ(agent->wait_exit(std::chrono::seconds(90)), std::optional<int>(0))
      << "still running (or killed) after a SIGTERM at step '" << step.name << "'; it printed: " << host.out("agent");
  EXPECT_EQ(sanitizer_report_line(host.err("agent")), "");
  EXPECT_NE(text_of(host.startup_log()).find("Exiting(0)."), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(
    Steps, AgentStartupSignal,
    ::testing::Values(
        StartupStep{"signal_handling_enabled", true, "Signal Handling Enabled.", 1},
        StartupStep{"initialization_progressing", false, "Initialization Progressing.", 1},
        StartupStep{"override_watcher", false, "Initializing for ObelonAgentLocalSettingsOverrideAuditing Progressing.",
                    1},
        StartupStep{"exporter", false, "Exporter Initialized: ", 1},
        StartupStep{"first_instrument", false, "Register Instrument with Facility(", 1},
        StartupStep{"sixth_instrument", false, "Register Instrument with Facility(", 6},
        StartupStep{"sixteenth_instrument", false, "Register Instrument with Facility(", 16},
        StartupStep{"initialization_complete", false, "Initialization Complete.", 1}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(AgentOnePerHost, ASecondStartRefusesAndTheLockEndsWithItsProcess) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  GuardHost host;
  const std::unique_ptr<ChildProcess> first = host.start("first");
  ASSERT_TRUE(host.wait_ready(*first, "first")) << host.err("first");
  const std::uintmax_t backlog_entries = std::filesystem::exists(host.folders.backlog)
                                             ? std::distance(std::filesystem::directory_iterator(host.folders.backlog),
                                                             std::filesystem::directory_iterator())
                                             : 0;
  const std::string startup_before = text_of(host.startup_log());

  // The second start: a non-zero exit and one line naming the first's pid.
  const std::unique_ptr<ChildProcess> second = host.start("second");
  const std::optional<int> refused = second->wait_exit(std::chrono::minutes(2));
  ASSERT_TRUE(refused.has_value()) << "the second agent runs beside the first";
  EXPECT_NE(*refused, 0);
  const std::vector<std::string> err = complete_lines(host.err("second"));
  ASSERT_EQ(err.size(), 1u) << host.err("second");
  EXPECT_NE(err[0].find("Another agent (pid " + std::to_string(first->pid()) + ") runs on this host"),
            std::string::npos)
      << err[0];
  EXPECT_EQ(host.out("second"), "") << "no Ready! from the second";
  // It took nothing of the first's: the log files hold only the first's
  // records (the second wrote its refusal to the start-up log alone).
  EXPECT_EQ(count_in_file(host.folders.agent_log, "Initialization Progressing."), 1u);
  EXPECT_NE(text_of(host.startup_log()).substr(startup_before.size()).find("Another agent (pid "), std::string::npos);
  EXPECT_FALSE(first->finished()) << "the first agent ended";
  if (std::filesystem::exists(host.folders.backlog)) {
    EXPECT_EQ(static_cast<std::uintmax_t>(std::distance(std::filesystem::directory_iterator(host.folders.backlog),
                                                        std::filesystem::directory_iterator())),
              backlog_entries);
  }

  // Stopped cleanly, the first frees the host; a killed agent does too.
  first->signal(SIGTERM);
  ASSERT_EQ(first->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("first");
  const std::unique_ptr<ChildProcess> third = host.start("third");
  ASSERT_TRUE(host.wait_ready(*third, "third")) << host.err("third");
  third->kill_group();
  ASSERT_TRUE(third->wait_exit(std::chrono::seconds(90)).has_value());
  const std::unique_ptr<ChildProcess> fourth = host.start("fourth");
  ASSERT_TRUE(host.wait_ready(*fourth, "fourth")) << host.err("fourth");
  fourth->signal(SIGTERM);
  EXPECT_EQ(fourth->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("fourth");
  for (const char* tag : {"first", "second", "third", "fourth"}) {
    EXPECT_EQ(sanitizer_report_line(host.err(tag)), "") << tag;
  }
}

// What a test laid at the lock path before the first start, and what it
// keeps to tell afterwards that nothing of it was written or followed.
struct LaidLock {
  LaidLock() = default;
  LaidLock(const LaidLock&) = delete;
  LaidLock& operator=(const LaidLock&) = delete;
  ~LaidLock() {
    if (held_fd >= 0) ::close(held_fd);
  }
  std::filesystem::path elsewhere;  // a file it shared its bytes with: a link's target, its other name
  std::string elsewhere_text;
  int held_fd = -1;  // a descriptor on the laid file itself, holding a lock on it
};

enum class LockKind { kReadOnlyOwnFile, kLink, kFifo, kOtherUsersLockedFile, kSecondName };

struct LockFileCase {
  const char* name;
  LockKind kind;
  // The start-up log's reason for replacing it; none: taken as it is.
  const char* replaced;
  friend void PrintTo(const LockFileCase& c, std::ostream* os) { *os << c.name; }
};

void lay_lock(LockKind kind, const GuardHost& host, LaidLock& laid) {
  const std::filesystem::path lock = host.lock_file();
  std::filesystem::create_directories(lock.parent_path());
  // A file elsewhere that the laid one shares its bytes with.
  const auto lay_elsewhere = [&](const char* name, const char* text) {
    laid.elsewhere = host.folders.dir / name;
    laid.elsewhere_text = text;
    write_file(laid.elsewhere, laid.elsewhere_text);
  };
  switch (kind) {
    case LockKind::kReadOnlyOwnFile:
      write_file(lock, "");
      std::filesystem::permissions(lock, std::filesystem::perms::owner_read);
      break;
    case LockKind::kLink:
      lay_elsewhere("target", "a file the link points at\n");
      std::filesystem::create_symlink(laid.elsewhere, lock);
      break;
    case LockKind::kFifo:
      ASSERT_EQ(::mkfifo(lock.c_str(), 0600), 0) << std::strerror(errno);
      break;
    case LockKind::kOtherUsersLockedFile:
      // Another user's file with a shared lock on it, as that user's
      // process would hold it.
      laid.elsewhere_text = "4242\n";
      write_file(lock, laid.elsewhere_text);
      ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0) << std::strerror(errno);
      ASSERT_EQ(::chmod(lock.c_str(), 0644), 0);
      laid.held_fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_GE(laid.held_fd, 0);
      ASSERT_EQ(::flock(laid.held_fd, LOCK_SH), 0);
      break;
    case LockKind::kSecondName:
      lay_elsewhere("other-name", "a file with a second name at the lock path\n");
      std::filesystem::create_hard_link(laid.elsewhere, lock);
      break;
  }
}

class AgentLockFile : public ::testing::TestWithParam<LockFileCase> {};

// Whatever lies at the lock path that is not the agent's own lock file is
// replaced by one, without writing into or following it; the agent runs
// and a second start still refuses, naming it.
TEST_P(AgentLockFile, OnlyTheAgentsOwnFileIsTakenAsTheLock) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const LockFileCase& c = GetParam();
  if ((c.kind == LockKind::kOtherUsersLockedFile || c.kind == LockKind::kReadOnlyOwnFile) && ::geteuid() != 0) {
    GTEST_SKIP() << "lays another user's file or a file its owner cannot write: needs root";
  }
  GuardHost host;
  LaidLock laid;
  ASSERT_NO_FATAL_FAILURE(lay_lock(c.kind, host, laid));
  struct stat before {};
  ASSERT_EQ(::lstat(host.lock_file().c_str(), &before), 0);

  const std::unique_ptr<ChildProcess> first = host.start("first");
  ASSERT_TRUE(host.wait_ready(*first, "first")) << host.err("first");
  struct stat now {};
  ASSERT_EQ(::lstat(host.lock_file().c_str(), &now), 0);
  EXPECT_TRUE(S_ISREG(now.st_mode));
  EXPECT_EQ(now.st_uid, ::geteuid());
  EXPECT_EQ(now.st_nlink, 1u);
  EXPECT_EQ(now.st_ino == before.st_ino, c.replaced == nullptr);
  EXPECT_EQ(text_of(host.lock_file()), std::to_string(first->pid()) + "\n");
  const std::string replaced_line = "Replaced the agent lock File(" + host.lock_file().string() + "), ";
  if (c.replaced) {
    EXPECT_EQ(count_in_file(host.startup_log(), replaced_line + c.replaced + ", with a file of the agent's own."), 1u)
        << text_of(host.startup_log());
  } else {
    EXPECT_EQ(count_in_file(host.startup_log(), replaced_line), 0u);
  }
  if (!laid.elsewhere.empty()) {
    EXPECT_EQ(text_of(laid.elsewhere), laid.elsewhere_text);
  }
  if (laid.held_fd >= 0) {
    char bytes[64] = {};
    EXPECT_EQ(std::string(bytes, static_cast<std::size_t>(std::max<ssize_t>(0, ::pread(laid.held_fd, bytes, sizeof bytes, 0)))),
              laid.elsewhere_text);
  }

  const std::unique_ptr<ChildProcess> second = host.start("second");
  const std::optional<int> refused = second->wait_exit(std::chrono::minutes(2));
  ASSERT_TRUE(refused.has_value()) << "the second agent runs beside the first";
  EXPECT_NE(*refused, 0);
  EXPECT_EQ(complete_lines(host.err("second")),
            std::vector<std::string>{"owk-obelon-agent: Exception: Another agent (pid " + std::to_string(first->pid()) +
                                     ") runs on this host."});
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("first");
  for (const char* tag : {"first", "second"}) {
    EXPECT_EQ(sanitizer_report_line(host.err(tag)), "") << tag;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, AgentLockFile,
    ::testing::Values(LockFileCase{"read_only_own_file", LockKind::kReadOnlyOwnFile, nullptr},
                      LockFileCase{"link", LockKind::kLink, "a link"},
                      LockFileCase{"fifo", LockKind::kFifo, "a FIFO"},
                      LockFileCase{"other_users_locked_file", LockKind::kOtherUsersLockedFile, "owned by uid 65534"},
                      LockFileCase{"second_name", LockKind::kSecondName, "a file with 2 links"}),
    [](const auto& info) { return std::string(info.param.name); });

// Two starts at once over a file each of them replaces: whichever rename
// comes last, one of them holds the file at the path and runs, the other
// refuses, naming it.
TEST(AgentLockFile, TwoStartsThatReplaceItAtOnceEndWithOneAgent) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  GuardHost host;
  std::filesystem::create_directories(host.lock_file().parent_path());
  ASSERT_EQ(::mkfifo(host.lock_file().c_str(), 0600), 0) << std::strerror(errno);
  std::vector<std::unique_ptr<ChildProcess>> agents;
  agents.push_back(host.start("a"));
  agents.push_back(host.start("b"));
  const std::vector<std::string> tags{"a", "b"};
  std::optional<std::size_t> refused;
  const auto ready = [&](std::size_t i) { return host.out(tags[i]).find("Ready!\n") != std::string::npos; };
  ASSERT_TRUE(wait_until(
      [&] {
        for (std::size_t i = 0; i < 2; ++i) {
          if (agents[i]->finished()) refused = i;
        }
        return refused.has_value() || (ready(0) && ready(1));
      },
      std::chrono::minutes(3)));
  ASSERT_TRUE(refused.has_value()) << "two agents run";
  const std::size_t runner = 1 - *refused;
  ASSERT_TRUE(host.wait_ready(*agents[runner], tags[runner])) << host.err(tags[runner]);
  EXPECT_NE(agents[*refused]->wait_exit(std::chrono::seconds(1)), std::optional<int>(0));
  EXPECT_EQ(complete_lines(host.err(tags[*refused])),
            std::vector<std::string>{"owk-obelon-agent: Exception: Another agent (pid " +
                                     std::to_string(agents[runner]->pid()) + ") runs on this host."});
  EXPECT_EQ(text_of(host.lock_file()), std::to_string(agents[runner]->pid()) + "\n");
  agents[runner]->signal(SIGTERM);
  EXPECT_EQ(agents[runner]->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err(tags[runner]);
}

// A folder at the lock path may hold what the agent did not put there: it
// stays as it is, and the start ends with its line before anything runs.
TEST(AgentLockFile, AFolderAtTheLockPathIsRefused) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  GuardHost host;
  std::filesystem::create_directories(host.lock_file());
  write_file(host.lock_file() / "held", "kept\n");
  const std::unique_ptr<ChildProcess> agent = host.start("agent");
  EXPECT_EQ(agent->wait_exit(std::chrono::minutes(2)), std::optional<int>(2));
  EXPECT_EQ(complete_lines(host.err("agent")),
            std::vector<std::string>{"owk-obelon-agent: Exception: Cannot open the agent lock File(" +
                                     host.lock_file().string() + "): Is a directory."});
  EXPECT_EQ(host.out("agent"), "");
  EXPECT_EQ(text_of(host.lock_file() / "held"), "kept\n");
  EXPECT_FALSE(std::filesystem::exists(host.folders.agent_log));
}

// A server that names the lock file as the containment state's path (and
// asks for containment) is refused: the lock stays the running agent's,
// the state goes where it was, and a second start still refuses.
TEST(AgentOnePerHost, AStatePathAtTheLockFromTheServerIsRefused) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  const std::string lock_path = "/Library/Application Support/OrmsteadWorks/Obelon/Agent/owk-obelon-agent.lock";
  GuardHost host(R"({"qor.MacOS.Containment.StatePath": ")" + lock_path + R"(", "qor.Containment.Enabled": true})");
  const std::unique_ptr<ChildProcess> first = host.start("first");
  ASSERT_TRUE(host.wait_ready(*first, "first")) << host.err("first");
  struct stat locked {};
  ASSERT_EQ(::lstat(host.lock_file().c_str(), &locked), 0);
  const std::filesystem::path state = site_data_dir(host.folders.root) / "containment_state";
  ASSERT_TRUE(wait_until(
      [&] {
        return count_in_file(host.folders.agent_log, "Refused Server Setting(qor.MacOS.Containment.StatePath)") > 0 &&
               std::filesystem::exists(state);
      },
      std::chrono::minutes(2)))
      << text_of(host.folders.agent_log);
  EXPECT_EQ(count_in_file(host.folders.agent_log, "A Path the Agent Already Uses (the agent lock)."), 1u);
  struct stat now {};
  ASSERT_EQ(::lstat(host.lock_file().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, locked.st_ino);
  EXPECT_EQ(text_of(host.lock_file()), std::to_string(first->pid()) + "\n");

  const std::unique_ptr<ChildProcess> second = host.start("second");
  const std::optional<int> refused = second->wait_exit(std::chrono::minutes(2));
  ASSERT_TRUE(refused.has_value()) << "the second agent runs beside the first";
  EXPECT_NE(*refused, 0);
  EXPECT_NE(host.err("second").find("Another agent (pid " + std::to_string(first->pid()) + ") runs on this host"),
            std::string::npos)
      << host.err("second");
  first->signal(SIGTERM);
  EXPECT_EQ(first->wait_exit(std::chrono::seconds(90)), std::optional<int>(0)) << host.err("first");
}

}  // namespace
}  // namespace qor::test
