#include "platform/qor_ProcessTable.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "common/qor_json.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// A child the test owns: /bin/sleep with a known command line, killed and
// reaped at the end unless the test reaped it already.
class SleepChild {
 public:
  SleepChild() {
    std::vector<std::string> args{"/bin/sleep", "30"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    char* envp[] = {nullptr};
    int rc = posix_spawn(&pid_, "/bin/sleep", nullptr, nullptr, argv.data(), envp);
    if (rc != 0) throw std::runtime_error("cannot start /bin/sleep");
  }
  ~SleepChild() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      reap();
    }
  }
  pid_t pid() const { return pid_; }
  int reap() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -pid_;
    return status;
  }
  // Waits until the child has left the spawn and runs sleep.
  bool wait_exec(ProcessTable& table) const {
    return test::wait_until([&] {
      try {
        // The executable link changes before the new command line is in
        // place: wait for both.
        auto info = table.read(pid_, ProcessAttribute::Exe | ProcessAttribute::Cmdline);
        return info.exe && info.exe->find("sleep") != std::string::npos && info.cmdline &&
               !info.cmdline->empty();
      } catch (const NoSuchProcess&) {
        return false;
      }
    });
  }

 private:
  pid_t pid_ = 0;
};

std::shared_ptr<LinuxProcessTable> real_table() { return std::make_shared<LinuxProcessTable>(); }

TEST(LinuxProcessTable, ReadsTheAttributesOfAChildItStarted) {
  auto table = real_table();
  SleepChild child;
  ASSERT_TRUE(child.wait_exec(*table));

  ProcessInfo info = table->read(child.pid(), AttributeSet::all());
  EXPECT_EQ(info.pid, child.pid());
  EXPECT_EQ(info.ppid, getpid());
  EXPECT_EQ(info.name, "sleep");
  EXPECT_EQ(info.cmdline, (std::vector<std::string>{"/bin/sleep", "30"}));
  ASSERT_TRUE(info.exe);
  EXPECT_NE(info.exe->find("sleep"), std::string::npos);
  ASSERT_TRUE(info.cwd);
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(*info.cwd, cwd);
  EXPECT_TRUE(info.username && !info.username->empty());
  EXPECT_TRUE(info.status == "sleeping" || info.status == "running") << info.status.value_or("?");
  ASSERT_TRUE(info.uids);
  EXPECT_EQ((*info.uids)[0], getuid());
  ASSERT_TRUE(info.connections);
  EXPECT_TRUE(info.connections->empty());

  // The start time is a stable identity: same double on every read, and
  // close to now.
  ASSERT_TRUE(info.create_time);
  double again = *table->read(child.pid(), ProcessAttribute::CreateTime).create_time;
  EXPECT_EQ(*info.create_time, again);
  EXPECT_LT(std::fabs(*info.create_time - static_cast<double>(time(nullptr))), 120.0);

  auto pids = table->pids();
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), child.pid()));
  EXPECT_TRUE(std::binary_search(pids.begin(), pids.end(), getpid()));
}

// The kernel marks the links of a removed executable or folder with
// " (deleted)"; the table reads the path the process was started from (a
// file whose own name ends so keeps it while it is the file the process
// runs). A file of the marked name that someone put there afterwards, after
// removing or replacing the file, is another file: the mark still goes.
TEST(LinuxProcessTable, LinksOfRemovedFilesReadAsTheirPaths) {
  namespace fs = std::filesystem;
  enum class Then { InPlace, Removed, RemovedThenPlanted, ReplacedThenPlanted };
  struct Case {
    const char* file;
    Then then;
  };
  const Case cases[] = {
      {"sleeper", Then::Removed},
      {"sleeper", Then::InPlace},
      {"sleeper (deleted)", Then::Removed},
      {"sleeper (deleted)", Then::InPlace},
      {"sleeper", Then::RemovedThenPlanted},
      {"sleeper", Then::ReplacedThenPlanted},
  };
  auto table = real_table();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.file) + ", case " + std::to_string(static_cast<int>(c.then)));
    test::TempDir dir;
    const fs::path exe = dir.path() / c.file;
    const fs::path cwd = dir.path() / "work";
    fs::copy_file("/bin/sleep", exe);
    fs::permissions(exe, fs::perms::owner_all);
    fs::create_directory(cwd);
    posix_spawn_file_actions_t actions;
    ASSERT_EQ(posix_spawn_file_actions_init(&actions), 0);
    ASSERT_EQ(posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str()), 0);
    std::string path = exe.string(), seconds = "30";
    char* argv[] = {path.data(), seconds.data(), nullptr};
    char* envp[] = {nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, envp), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto attrs = ProcessAttribute::Exe | ProcessAttribute::Cwd;
    EXPECT_TRUE(test::wait_until([&] { return table->read(pid, attrs).exe == path; }));
    switch (c.then) {
      case Then::InPlace:
        break;
      case Then::Removed:
      case Then::RemovedThenPlanted:
        fs::remove(exe);
        fs::remove(cwd);
        break;
      case Then::ReplacedThenPlanted:
        fs::copy_file("/bin/true", dir.path() / "update");
        fs::rename(dir.path() / "update", exe);
        fs::rename(cwd, dir.path() / "old-work");
        fs::create_directory(cwd);
        break;
    }
    if (c.then == Then::RemovedThenPlanted || c.then == Then::ReplacedThenPlanted) {
      test::write_file(path + " (deleted)", "");
      fs::create_directory(cwd.string() + " (deleted)");
    }
    const ProcessInfo info = table->read(pid, attrs);
    EXPECT_EQ(info.exe, path);
    EXPECT_EQ(info.cwd, c.then == Then::ReplacedThenPlanted ? (dir.path() / "old-work").string() : cwd.string());
    ::kill(pid, SIGKILL);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

// A process in a mount namespace of its own that binds a file over another
// path and runs it: its exe link reads that path, which here names another
// file. The table names the running file through the process's root, and
// gives the running file's identity.
TEST(LinuxProcessTable, AnExecutableBoundInAnotherMountNamespaceIsNamedThroughItsRoot) {
  namespace fs = std::filesystem;
  if (::geteuid() != 0) GTEST_SKIP() << "binding a file in a mount namespace needs root";
  auto table = real_table();
  test::TempDir dir;
  const fs::path evil = dir.path() / "evil";
  fs::copy_file("/bin/sleep", evil);
  fs::permissions(evil, fs::perms::owner_all);
  std::string unshare = "/usr/bin/unshare", m = "--mount", prop = "--propagation", priv = "private", sh = "/bin/sh",
              c = "-c", script = "/usr/bin/mount --bind \"$0\" /usr/bin/true && exec /usr/bin/true 30",
              arg = evil.string();
  char* argv[] = {unshare.data(), m.data(), prop.data(), priv.data(), sh.data(), c.data(),
                  script.data(),  arg.data(), nullptr};
  char* envp[] = {nullptr};
  pid_t pid = 0;
  ASSERT_EQ(posix_spawn(&pid, unshare.c_str(), nullptr, nullptr, argv, envp), 0);
  const auto attrs = ProcessAttribute::Exe | ProcessAttribute::ExeFile | ProcessAttribute::Cmdline;
  const std::string through_root = "/proc/" + std::to_string(pid) + "/root/usr/bin/true";
  ProcessInfo info;
  EXPECT_TRUE(test::wait_until([&] {
    info = table->read(pid, attrs);
    return info.cmdline && !info.cmdline->empty() && info.cmdline->front() == "/usr/bin/true";
  })) << "the bound exec";
  EXPECT_EQ(info.exe, through_root);
  struct stat st {};
  ASSERT_EQ(::stat(evil.c_str(), &st), 0);
  ASSERT_TRUE(info.exe_file);
  EXPECT_EQ(info.exe_file->ino, static_cast<std::uint64_t>(st.st_ino));
  EXPECT_EQ(info.exe_file->dev, static_cast<std::uint64_t>(st.st_dev));
  ::kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// The session and the open files of a child started in a session it
// leads, holding a file open on descriptor 3 besides a pipe: the session is
// its pid, by the general read and by the enumeration, and the open files
// are the paths only, in descriptor order.
TEST(LinuxProcessTable, ReadsTheSessionAndOpenFilesOfAChild) {
  test::TempDir dir;
  const std::string held = (dir / "held").string();
  test::write_file(held, "x");
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::setsid();
    const int fd = ::open(held.c_str(), O_RDONLY);
    const int pipe_end = ::fcntl(pipe_fds[1], F_DUPFD, 10);
    if (fd != 3) {
      ::dup2(fd, 3);
      ::close(fd);
    }
    ::dup2(pipe_end, 4);
    ::execl("/bin/sleep", "/bin/sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  struct Reap {
    pid_t pid;
    ~Reap() {
      ::kill(pid, SIGKILL);
      int status = 0;
      while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }
  } reap{pid};
  auto table = real_table();
  ASSERT_TRUE(test::wait_until([&] {
    const ProcessInfo info = table->read(pid, ProcessAttribute::Exe);
    return info.exe && info.exe->find("sleep") != std::string::npos;
  }));
  const ProcessInfo info = table->read(pid, ProcessAttribute::Session | ProcessAttribute::OpenFiles);
  EXPECT_EQ(info.session, pid);
  ASSERT_TRUE(info.open_files);
  EXPECT_EQ(std::count(info.open_files->begin(), info.open_files->end(), held), 1);
  for (const std::string& path : *info.open_files) EXPECT_EQ(path.front(), '/') << path;
  EXPECT_EQ(table->read(getpid(), ProcessAttribute::Session).session, ::getsid(0));
  bool listed = false;
  for (const ProcessInfo& each : table->read_all(ProcessAttribute::Session)) {
    if (each.pid != pid) continue;
    listed = true;
    EXPECT_EQ(each.session, pid);
  }
  EXPECT_TRUE(listed);
  // Neither is a record key: the full record is as before.
  EXPECT_FALSE(AttributeSet::all().has(ProcessAttribute::Session));
  EXPECT_FALSE(AttributeSet::all().has(ProcessAttribute::OpenFiles));
}

TEST(LinuxProcessTable, ProcessRecordMappingKeepsTheAskedOrder) {
  auto table = real_table();
  SleepChild child;
  ASSERT_TRUE(child.wait_exec(*table));
  const std::vector<std::string> names{"cwd", "ppid", "cmdline", "pid", "name", "exe", "username", "create_time"};
  Json record = table->as_dict(child.pid(), names);
  std::vector<std::string> keys;
  for (auto it = record.begin(); it != record.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, names);
  EXPECT_EQ(record["pid"], child.pid());
  EXPECT_TRUE(record["create_time"].is_number_float());
  EXPECT_EQ(record["cmdline"], Json::array({"/bin/sleep", "30"}));
  EXPECT_THROW(table->as_dict(child.pid(), {"pid", "colour"}), ValueError);
}

TEST(LinuxProcessTable, ChildrenParentsAndSignals) {
  auto table = real_table();
  SleepChild child;
  ASSERT_TRUE(child.wait_exec(*table));

  auto children = table->children(getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), child.pid()), children.end());
  auto parents = table->parents(child.pid());
  ASSERT_FALSE(parents.empty());
  EXPECT_EQ(parents.front(), getpid());

  Process handle = Process::open(table, child.pid());
  ASSERT_TRUE(handle.parent());
  EXPECT_EQ(handle.parent()->pid(), getpid());

  handle.suspend();
  EXPECT_TRUE(test::wait_until([&] { return table->read(child.pid(), ProcessAttribute::Status).status == "stopped"; }));
  handle.resume();
  EXPECT_TRUE(test::wait_until([&] { return table->read(child.pid(), ProcessAttribute::Status).status != "stopped"; }));

  handle.terminate();
  // Ended but not reaped: a zombie, which cannot be signalled nor read in full.
  ASSERT_TRUE(test::wait_until([&] { return table->read(child.pid(), ProcessAttribute::Status).status == "zombie"; }));
  EXPECT_THROW(table->suspend(child.pid()), ZombieProcess);
  ProcessInfo zombie = table->read(child.pid(), AttributeSet::all());
  EXPECT_FALSE(zombie.cmdline);
  EXPECT_FALSE(zombie.exe);
  EXPECT_EQ(table->as_dict(child.pid(), {"exe"})["exe"], "unknown");

  int status = child.reap();
  EXPECT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGTERM);
  pid_t gone = -child.pid();
  EXPECT_THROW(table->read(gone, AttributeSet::all()), NoSuchProcess);
  EXPECT_THROW(table->terminate(gone), NoSuchProcess);
  EXPECT_THROW(Process::open(table, gone), NoSuchProcess);
  EXPECT_FALSE(handle.is_running());
  EXPECT_THROW(handle.kill(), NoSuchProcess);
  EXPECT_FALSE(table->pid_exists(gone));
}

TEST(LinuxProcessTable, IdentityPassKeepsStatFilesAndAnEndedPidReadsAsEnded) {
  auto table = real_table();
  SleepChild child;
  ASSERT_TRUE(child.wait_exec(*table));
  const AttributeSet identity = ProcessAttribute::Pid | ProcessAttribute::CreateTime;
  auto find = [&](const std::vector<ProcessInfo>& infos) -> std::optional<ProcessInfo> {
    for (const auto& info : infos)
      if (info.pid == child.pid()) return info;
    return std::nullopt;
  };
  auto first = find(table->read_all(identity));
  ASSERT_TRUE(first);
  EXPECT_GT(table->held_process_files(), 0u);
  // The second pass reads the held files: the same identity as a fresh read.
  auto second = find(table->read_all(identity));
  ASSERT_TRUE(second);
  EXPECT_EQ(second->create_time, first->create_time);
  EXPECT_EQ(second->create_time, table->read(child.pid(), ProcessAttribute::CreateTime).create_time);
  EXPECT_FALSE(second->cmdline);  // only what was asked for

  // Ended and reaped: its held file reads as an error, so the pid is gone.
  ::kill(child.pid(), SIGKILL);
  child.reap();
  const int gone = -child.pid();
  for (const auto& info : table->read_all(identity)) EXPECT_NE(info.pid, gone);

  // The record mappings of the enumeration.
  auto dicts = table->iter_dicts({"pid", "create_time", "name"});
  ASSERT_FALSE(dicts.empty());
  EXPECT_EQ(dicts.front().size(), 3u);
}

// A process whose program file cannot be followed (here a zombie; a kernel
// thread alike) is known again by its name file, and leaves the listing once
// it has ended.
TEST(LinuxProcessTable, AProcessWithoutAProgramFileIsHeldByItsNameUntilItEnds) {
  auto table = real_table();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  ASSERT_TRUE(test::wait_until([&] { return table->read(child, ProcessAttribute::Status).status == "zombie"; }));
  const AttributeSet attrs = ProcessAttribute::Pid | ProcessAttribute::CreateTime | ProcessAttribute::Program;
  auto find = [&]() -> std::optional<ProcessInfo> {
    for (const auto& info : table->read_all(attrs))
      if (info.pid == child) return info;
    return std::nullopt;
  };
  const auto first = find();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->program);
  EXPECT_FALSE(first->program->file);
  const auto again = find();  // through the held name file
  ASSERT_TRUE(again);
  EXPECT_EQ(again->create_time, first->create_time);
  EXPECT_EQ(again->program, first->program);
  ASSERT_EQ(::waitpid(child, nullptr, 0), child);
  EXPECT_FALSE(find());
}

TEST(LinuxProcessTable, CheckedSignalsReachOnlyTheProcessOfThatStartTime) {
  auto table = real_table();
  SleepChild child;
  ASSERT_TRUE(child.wait_exec(*table));
  const double started = *table->read(child.pid(), ProcessAttribute::CreateTime).create_time;
  EXPECT_THROW(table->send_signal_checked(child.pid(), started + 1.0, SIGKILL), NoSuchProcess);
  EXPECT_EQ(table->read(child.pid(), ProcessAttribute::Status).status == "zombie", false);
  table->send_signal_checked(child.pid(), started, SIGSTOP);
  EXPECT_TRUE(test::wait_until([&] { return table->read(child.pid(), ProcessAttribute::Status).status == "stopped"; }));
  ::kill(child.pid(), SIGKILL);
  ASSERT_TRUE(test::wait_until([&] { return table->read(child.pid(), ProcessAttribute::Status).status == "zombie"; }));
  EXPECT_THROW(table->send_signal_checked(child.pid(), started, SIGKILL), ZombieProcess);
  child.reap();
  EXPECT_THROW(table->send_signal_checked(-child.pid(), started, SIGKILL), NoSuchProcess);
}

TEST(LinuxProcessTable, KernelRefusalsBecomeUnknownNotFailures) {
  if (geteuid() == 0) GTEST_SKIP() << "root may read every process";
  auto table = real_table();
  // pid 1 belongs to another user: its links may not be read.
  ProcessInfo init = table->read(1, AttributeSet::all());
  EXPECT_EQ(init.pid, 1);
  EXPECT_TRUE(init.name);
  EXPECT_FALSE(init.exe);
  EXPECT_FALSE(init.cwd);
  EXPECT_EQ(table->as_dict(1, {"pid", "exe"}, Json())["exe"], Json());
}

TEST(ProcessErrors, KindsAndTexts) {
  NoSuchProcess gone(42, std::string("sleep"));
  ZombieProcess zombie(43);
  AccessDenied denied(44);
  EXPECT_EQ(gone.type_name(), "NoSuchProcess");
  EXPECT_EQ(zombie.type_name(), "ZombieProcess");
  EXPECT_EQ(denied.type_name(), "AccessDenied");
  EXPECT_EQ(ProcessTableError("x").type_name(), "ProcessTableError");
  EXPECT_STREQ(gone.what(), "process no longer exists (pid=42, name='sleep')");
  EXPECT_EQ(gone.pid(), 42);
  EXPECT_EQ(gone.name(), "sleep");
  // A zombie is a gone process, and all three are process-table failures.
  EXPECT_NE(dynamic_cast<const NoSuchProcess*>(static_cast<const std::exception*>(&zombie)), nullptr);
  EXPECT_NE(dynamic_cast<const ProcessTableError*>(static_cast<const std::exception*>(&denied)), nullptr);
}

TEST(ProcStatParser, RecordedLines) {
  struct Case {
    std::string text;
    std::optional<std::string> comm;
    char state;
    int ppid;
    std::uint64_t start;
  };
  // pgrp session tty tpgid flags minflt cminflt majflt cmajflt utime stime
  // cutime cstime priority nice num_threads itrealvalue starttime vsize rss
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 5619712 200 ";
  const Case cases[] = {
      {"812 (sshd) S 1" + tail, "sshd", 'S', 1, 987654},
      // Names may hold spaces and parentheses; the last ')' ends them.
      {"900 (tmux: server) S 1" + tail, "tmux: server", 'S', 1, 987654},
      {"901 (a) b (c)) R 77" + tail, "a) b (c)", 'R', 77, 987654},
      {"902 () Z 5" + tail, "", 'Z', 5, 987654},
      {"903 (short) S 1 2 3", std::nullopt, '?', 0, 0},
      {"garbage", std::nullopt, '?', 0, 0},
  };
  // The session is the sixth field.
  ASSERT_TRUE(parse_proc_stat("904 (sh) S 1 4321 4322 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 5619712 200 "));
  EXPECT_EQ(parse_proc_stat("904 (sh) S 1 4321 4322 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 5619712 200 ")->session,
            4322);
  for (const auto& c : cases) {
    auto st = parse_proc_stat(c.text);
    ASSERT_EQ(st.has_value(), c.comm.has_value()) << c.text;
    if (!st) continue;
    EXPECT_EQ(st->comm, *c.comm);
    EXPECT_EQ(st->state, c.state);
    EXPECT_EQ(st->ppid, c.ppid);
    EXPECT_EQ(st->start_ticks, c.start);
  }
}

// The program mark: exec places code, data, stack and arguments anew, which
// the stat line shows after starttime; a reader the kernel hides them from,
// and a process without an address space, read zeros, and a short line from
// an older kernel has none. Two reads are the same program when the names
// agree and so do the layouts where both show one.
TEST(ProcStatParser, ProgramLayoutAndTheSameProgram) {
  // Fields 3-22 (state .. starttime), then vsize(23) .. wchan(35).
  const std::string head = "812 (sleep) S 1 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 987654 ";
  auto line = [&](const std::string& code, const std::string& stack, const std::string& args) {
    // vsize rss rsslim startcode endcode startstack kstkesp kstkeip signal
    // blocked sigignore sigcatch wchan nswap cnswap exit_signal processor
    // rt_priority policy delayacct_blkio_ticks guest_time cguest_time
    // start_data end_data start_brk arg_start arg_end env_start env_end exit_code
    return head + "5619712 200 18446744073709551615 " + code + " 94000000 " + stack +
           " 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 94100000 94200000 94300000 " + args + " 140700000000100 " +
           "140700000000200 140700000000300 0\n";
  };
  struct Case {
    const char* what;
    std::string text;
    bool shown;
  };
  const Case cases[] = {
      {"a full line", line("93000000", "140700000000000", "140700000000050"), true},
      {"hidden from the reader", head + "0 0 18446744073709551615 0 0 0 0 0 0 0 0 0 0 0 0 17 3 0 0 0 0 0 0 0 0 0 0 0 0 0\n",
       false},
      {"a line of an older kernel", head + "5619712 200 18446744073709551615 93000000 94000000 140700000000000\n", false},
      {"a field that is no number", line("93000000", "x", "140700000000050"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const auto st = parse_proc_stat(c.text);
    ASSERT_TRUE(st);
    EXPECT_EQ(st->start_ticks, 987654u);
    EXPECT_EQ(st->layout != 0, c.shown);
  }
  const std::uint64_t before = parse_proc_stat(line("93000000", "140700000000000", "140700000000050"))->layout;
  const std::uint64_t moved_stack = parse_proc_stat(line("93000000", "140700000009000", "140700000000050"))->layout;
  const std::uint64_t moved_args = parse_proc_stat(line("93000000", "140700000000000", "140700000007050"))->layout;
  EXPECT_NE(before, moved_stack);
  EXPECT_NE(before, moved_args);
  struct Same {
    ProgramMark a, b;
    bool same;
  };
  const FileIdentity sh{8, 100}, sleep{8, 200};
  const Same pairs[] = {
      {{"sleep", before, {}}, {"sleep", before, {}}, true},
      {{"sleep", before, {}}, {"sleep", moved_stack, {}}, false},  // exec of a program of the same name
      {{"dash", before, {}}, {"sleep", before, {}}, false},        // another name: exec, or a rename by prctl
      {{"sleep", before, {}}, {"sleep", 0, {}}, true},             // a zombie shows no layout
      {{"sleep", 0, {}}, {"sleep", before, {}}, true},
      {{"sleep", 0, {}}, {"evil", 0, {}}, false},
      // Where both name the file they run, the file decides.
      {{"sh", before, sh}, {"sleep", moved_stack, sleep}, false},
      {{"sleep", before, sleep}, {"sleep", before, sh}, false},  // another file of the same name
      {{"sleep", before, sleep}, {"renamed", moved_stack, sleep}, true},
      // A zombie (or a process no longer readable) names no file.
      {{"sleep", before, sleep}, {"sleep", 0, {}}, true},
      {{"sleep", before, sleep}, {"evil", 0, {}}, false},
  };
  for (const Same& p : pairs) {
    EXPECT_EQ(same_program(p.a, p.b), p.same) << p.a.comm << " " << p.a.layout << " / " << p.b.comm << " " << p.b.layout;
  }
}

// Exec keeps the pid and the start time and changes the program mark; the
// enumeration and a record read give the same mark.
TEST(LinuxProcessTable, TheProgramMarkChangesAtExec) {
  auto table = real_table();
  int line[2];
  ASSERT_EQ(::pipe(line), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(line[0], 0);
    ::close(line[1]);
    ::execl("/bin/sh", "sh", "-c", "read x; exec /bin/sleep 30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(line[0]);
  const auto attrs = ProcessAttribute::CreateTime | ProcessAttribute::Program;
  auto mark_in_enumeration = [&]() -> std::optional<ProgramMark> {
    for (const ProcessInfo& info : table->read_all(attrs))
      if (info.pid == child) return info.program;
    return std::nullopt;
  };
  // The kernel names the new program before it has laid out its memory: a
  // mark is final once the program waits (for its input, or in its sleep).
  auto waits_as = [&](const char* comm) {
    return test::wait_until([&] {
      std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
      const std::size_t end = text.rfind(") ");
      return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'S' &&
             table->read(child, attrs).program.value_or(ProgramMark{}).comm == comm;
    });
  };
  ASSERT_TRUE(waits_as("sh"));
  const ProcessInfo shell = table->read(child, attrs | ProcessAttribute::Exe);
  ASSERT_TRUE(shell.program);
  EXPECT_NE(shell.program->layout, 0u);
  EXPECT_EQ(mark_in_enumeration(), shell.program);
  EXPECT_EQ(mark_in_enumeration(), shell.program);  // through the held stat file
  ASSERT_EQ(::write(line[1], "go\n", 3), 3);
  ::close(line[1]);
  ASSERT_TRUE(waits_as("sleep"));
  const ProcessInfo sleeper = table->read(child, attrs);
  EXPECT_EQ(sleeper.create_time, shell.create_time);
  EXPECT_FALSE(same_program(*shell.program, *sleeper.program));
  EXPECT_EQ(mark_in_enumeration(), sleeper.program);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

TEST(ProcCmdlineParser, RecordedData) {
  using V = std::vector<std::string>;
  struct Case {
    std::string data;
    V expected;
  };
  const Case cases[] = {
      {std::string("/bin/sleep\0" "30\0", 14), V{"/bin/sleep", "30"}},
      {std::string("a\0\0b\0", 5), V{"a", "", "b"}},        // empty argument kept
      {"", V{}},                                            // kernel thread
      {"nginx: worker process", V{"nginx:", "worker", "process"}},  // rewritten title
      {"single", V{"single"}},
      // Rewritten titles split at every space, as psutil splits them: one
      // trailing space (or NUL) dropped, empty words kept.
      {"nginx:  worker process ", V{"nginx:", "", "worker", "process"}},
      {std::string("a title with  spaces\0", 21), V{"a", "title", "with", "", "spaces"}},
      {std::string("a title\0--flag\0", 15), V{"a title", "--flag"}},  // arguments, one with a space
      {std::string("cut\0short", 9), V{"cut", "short"}},  // no NUL at the end: arguments as far as they go
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_cmdline(c.data), c.expected) << c.data;
}

TEST(ProcessInfoMapping, SubstituteStandsForUnreadableAttributes) {
  ProcessInfo info;
  info.pid = 7;
  info.ppid = 1;
  info.cmdline = std::vector<std::string>{"a", "b"};
  info.connections = std::vector<SocketConnection>{
      test::tcp_connection(AF_INET, "127.0.0.1", 80, "", 0, "LISTEN", std::nullopt)};
  const std::vector<std::string> names{"pid", "ppid", "exe", "cmdline", "create_time", "net_connections", "terminal"};
  EXPECT_EQ(json_dumps(process_info_to_json(info, names), json_compact_options()),
            R"({"pid":7,"ppid":1,"exe":"unknown","cmdline":["a","b"],"create_time":"unknown",)"
            R"("net_connections":[{"fd":-1,"family":2,"type":1,"laddr":["127.0.0.1",80],"raddr":[],"status":"LISTEN"}],)"
            R"("terminal":null})");
  EXPECT_EQ(process_info_to_json(info, {"exe"}, Json())["exe"], Json());
}

// The conveniences of the base class, over a fake table.
class ProcessTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // 1 -> 10 -> {20 -> 30, 21}; 40 claims parent 10 but is older than it
    // (its real parent ended and 10 is a later holder of that pid).
    table->add(1, 0);
    table->add(10, 1);
    table->add(20, 10);
    table->add(21, 10);
    table->add(30, 20);
    ProcessInfo old = test::FakeProcessTable::make_info(40, 10);
    old.create_time = 5.0;
    table->add(old);
  }
  std::shared_ptr<test::FakeProcessTable> table = std::make_shared<test::FakeProcessTable>();
};

TEST_F(ProcessTreeTest, ChildrenAndParents) {
  EXPECT_EQ(table->children(10), (std::vector<int>{20, 21}));
  EXPECT_EQ(table->children(10, true), (std::vector<int>{20, 21, 30}));
  EXPECT_EQ(table->children(30, true), std::vector<int>{});
  EXPECT_EQ(table->parents(30), (std::vector<int>{20, 10, 1}));
  EXPECT_EQ(table->parents(40), std::vector<int>{});  // the "parent" is younger
}

TEST_F(ProcessTreeTest, ProcessesThatFailDuringAScanAreSkipped) {
  table->fail_read(20, test::FakeFailure::NoSuchProcess);
  EXPECT_EQ(table->parents(30), std::vector<int>{});  // the chain ends at a vanished parent
  table->fail_read(20, std::nullopt);
  table->fail_read(21, test::FakeFailure::NoSuchProcess);
  table->fail_read(30, test::FakeFailure::AccessDenied);
  EXPECT_EQ(table->children(10, true), (std::vector<int>{20}));
  // Ended processes are left out; a denied one is still a process.
  std::vector<int> pids;
  for (const auto& p : process_iter(table)) pids.push_back(p.pid());
  EXPECT_EQ(pids, (std::vector<int>{1, 10, 20, 30, 40}));
}

TEST_F(ProcessTreeTest, EnumerationPassesOverEndedProcessesAndReportsOtherFailures) {
  table->fail_read(20, test::FakeFailure::NoSuchProcess);
  table->fail_read(21, test::FakeFailure::AccessDenied);
  table->fail_read(30, test::FakeFailure::ProcessTableError);
  std::vector<int> failed;
  auto dicts = table->iter_dicts({"pid", "create_time"}, Json("unknown"),
                                 [&](int pid, const std::exception&) { failed.push_back(pid); });
  std::vector<std::string> texts;
  for (const auto& d : dicts) texts.push_back(json_dumps(d, json_compact_options()));
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"pid":1,"create_time":1001.0})", R"({"pid":10,"create_time":1010.0})",
                                             R"({"pid":21,"create_time":"unknown"})",
                                             R"({"pid":40,"create_time":5.0})"}));
  EXPECT_EQ(failed, std::vector<int>{30});
  EXPECT_THROW(table->read_all(ProcessAttribute::Pid), ProcessTableError);  // no handler: it reaches the caller
}

TEST_F(ProcessTreeTest, AHandleNeverSignalsAReusedPid) {
  Process handle = Process::open(table, 20);
  handle.suspend();
  ProcessInfo reused = test::FakeProcessTable::make_info(20, 10);
  reused.create_time = 99999.0;
  table->add(reused);
  EXPECT_FALSE(handle.is_running());
  EXPECT_THROW(handle.kill(), NoSuchProcess);
  ASSERT_EQ(table->signals().size(), 1u);
  EXPECT_EQ(table->signals()[0].signal, SIGSTOP);
}

// A handle on 20 whose process ends and whose pid another process takes
// (a child of 21, with a child 50 of its own): the later holder's record
// and relatives are never the handle's, whether the pid changed hands
// before the call or while the children listing reads the table.
TEST_F(ProcessTreeTest, AHandleReadsNothingOfALaterHolderOfItsPid) {
  struct Case {
    const char* name;
    std::function<void(const Process&)> call;
    bool during_the_listing;
  };
  const Case cases[] = {
      {"parent", [](const Process& p) { (void)p.parent(); }, false},
      {"parents", [](const Process& p) { (void)p.parents(); }, false},
      {"children", [](const Process& p) { (void)p.children(); }, false},
      {"children, recursive", [](const Process& p) { (void)p.children(true); }, false},
      {"children, the pid taken while the table is read", [](const Process& p) { (void)p.children(); }, true},
      {"a record read after the first",
       [](const Process& p) {
         (void)p.read(ProcessAttribute::Name);  // takes what open read
         (void)p.as_dict({"name", "exe"});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Process handle = Process::open(table, 20);
    const auto take_the_pid = [this] {
      ProcessInfo later = test::FakeProcessTable::make_info(20, 21);
      later.create_time = 99999.0;
      table->add(later);
      ProcessInfo child = test::FakeProcessTable::make_info(50, 20);
      child.create_time = 100000.0;
      table->add(child);
    };
    if (c.during_the_listing) {
      table->on_read([&](int pid) {
        if (pid == 21) take_the_pid();
      });
    } else {
      take_the_pid();
    }
    EXPECT_THROW(c.call(handle), NoSuchProcess);
    table->on_read(nullptr);
    table->clear();
  }
}

// The relatives a handle lists are the processes its listing read: when a
// listed relative ends and another process takes its pid before the caller
// reads it (here: the moment the listing has read the relative and moved
// on), its handle reads NoSuchProcess instead of the later holder's record.
TEST_F(ProcessTreeTest, RelativesAreTheProcessesTheListingRead) {
  struct Case {
    const char* name;
    int source;
    int relative;  // the listed relative whose pid changes hands
    int read_after;  // the hand-over happens when the listing reads this pid
    std::function<std::vector<Process>(const Process&)> list;
  };
  const Case cases[] = {
      {"children", 10, 20, 21, [](const Process& p) { return p.children(); }},
      {"children, recursive", 10, 30, 40, [](const Process& p) { return p.children(true); }},
      {"parents", 30, 20, 10, [](const Process& p) { return p.parents(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Process handle = Process::open(table, c.source);
    bool handed_over = false;
    table->on_read([&](int pid) {
      if (pid != c.read_after || handed_over) return;
      handed_over = true;
      ProcessInfo later = test::FakeProcessTable::make_info(c.relative, 1);
      later.create_time = 99999.0;
      table->add(later);
    });
    const std::vector<Process> relatives = c.list(handle);
    table->on_read(nullptr);
    ASSERT_TRUE(handed_over);
    bool listed = false;
    for (const Process& relative : relatives) {
      if (relative.pid() != c.relative) {
        EXPECT_NO_THROW((void)relative.as_dict({"pid", "ppid"}));
        continue;
      }
      listed = true;
      EXPECT_THROW((void)relative.as_dict({"pid", "ppid"}), NoSuchProcess);
      EXPECT_FALSE(relative.is_running());
    }
    EXPECT_TRUE(listed);
    table->clear();
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// A recorded /proc tree: what the readers make of files as the kernel
// writes them, including a missing link and an unnamed user.
class RecordedProcTree : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const auto& r = root.path();
    test::write_file(r / "stat", "cpu  1 2 3 4\nbtime 1700000000\nprocesses 99\n");
    const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 500 5619712 200 0 0 0\n";
    fs::create_directories(r / "123" / "fd");
    test::write_file(r / "123" / "stat", "123 (worker) S 1" + tail);
    test::write_file(r / "123" / "status", "Name:\tworker\nUid:\t54321\t54321\t54321\t54321\n");
    test::write_file(r / "123" / "cmdline", std::string("worker\0--serve\0", 15));
    fs::create_symlink("/srv", r / "123" / "cwd");  // no exe link
    fs::create_symlink("socket:[17001]", r / "123" / "fd" / "3");
    fs::create_symlink("/dev/null", r / "123" / "fd" / "0");
    fs::create_directories(r / "124");
    test::write_file(r / "124" / "stat", "124 (averyveryverylo) S 123" + tail);
    test::write_file(r / "124" / "cmdline", std::string("/opt/averyveryverylongname\0", 27));
    fs::create_directories(r / "net");
    test::write_file(r / "net" / "tcp",
                     "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                     "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17001 1\n"
                     "   1: 00000000:0050 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17009 1\n");
  }
  test::TempDir root;
};

TEST_F(RecordedProcTree, AttributesFromRecordedFiles) {
  LinuxProcessTable table(root.path().string());
  EXPECT_EQ(table.pids(), (std::vector<int>{123, 124}));
  ProcessInfo info = table.read(123, AttributeSet::all());
  EXPECT_EQ(info.name, "worker");
  EXPECT_EQ(info.ppid, 1);
  EXPECT_EQ(info.cmdline, (std::vector<std::string>{"worker", "--serve"}));
  EXPECT_EQ(info.cwd, "/srv");
  EXPECT_FALSE(info.exe);  // the link is missing but the process is there
  EXPECT_EQ(info.username, "54321");  // no account of that uid
  EXPECT_EQ(info.create_time, 1700000000.0 + 500.0 / static_cast<double>(sysconf(_SC_CLK_TCK)));
  ASSERT_TRUE(info.connections);
  ASSERT_EQ(info.connections->size(), 1u);
  EXPECT_EQ((*info.connections)[0].laddr, (SocketAddress{"0.0.0.0", 22}));
  EXPECT_EQ((*info.connections)[0].fd, 3);
  EXPECT_FALSE((*info.connections)[0].pid);
  // The kernel cuts names at 15 characters; the command line has the rest.
  EXPECT_EQ(table.read(124, ProcessAttribute::Name).name, "averyveryverylongname");
  EXPECT_THROW(table.read(125, AttributeSet::all()), NoSuchProcess);
}

// Names, command lines and ids as psutil reads them: the name from a long
// title's first word, a title split at spaces, uids of 2^31 and more (the
// macOS nobody is 4294967294) as numbers.
TEST_F(RecordedProcTree, NamesCommandLinesAndIdsAsPsutilReadsThem) {
  namespace fs = std::filesystem;
  struct Case {
    std::string comm, cmdline, uid_line;
    std::string name;
    std::vector<std::string> args;
    std::optional<std::vector<std::uint32_t>> uids;
  };
  const Case cases[] = {
      {"averyveryverylo", std::string("averyveryverylongname with  spaces\0", 35), "Uid:\t0\t0\t0\t0",
       "averyveryverylongname", {"averyveryverylongname", "with", "", "spaces"}, std::vector<std::uint32_t>{0, 0, 0}},
      {"averyveryverylo", std::string("/opt/averyveryverylongname\0-x\0", 30), "Uid:\t4294967294\t4294967294\t0\t0",
       "averyveryverylongname", {"/opt/averyveryverylongname", "-x"},
       std::vector<std::uint32_t>{4294967294u, 4294967294u, 0}},
      {"worker", std::string("worker\0", 7), "Uid:\t2147483648\t1\t2\t3", "worker", {"worker"},
       std::vector<std::uint32_t>{2147483648u, 1, 2}},
      {"worker", std::string("worker\0", 7), "Uid:\t4294967296\t1\t2\t3", "worker", {"worker"}, std::nullopt},
  };
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 500 5619712 200 0 0 0\n";
  LinuxProcessTable table(root.path().string());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cmdline + " / " + c.uid_line);
    const fs::path dir = root.path() / "130";
    fs::create_directories(dir);
    test::write_file(dir / "stat", "130 (" + c.comm + ") S 1" + tail);
    test::write_file(dir / "cmdline", c.cmdline);
    test::write_file(dir / "status", "Name:\t" + c.comm + "\n" + c.uid_line + "\n");
    const ProcessInfo info =
        table.read(130, ProcessAttribute::Name | ProcessAttribute::Cmdline | ProcessAttribute::Uids | ProcessAttribute::Username);
    EXPECT_EQ(info.name, c.name);
    EXPECT_EQ(info.cmdline, c.args);
    EXPECT_EQ(info.uids, c.uids);
    if (c.uids) EXPECT_EQ(info.username, (*c.uids)[0] == 0 ? "root" : std::to_string((*c.uids)[0]));
    else EXPECT_FALSE(info.username);
  }
}

// Open reads the stat file; the handle's first record read answers from
// that text, and every later read (through any copy) reads the file afresh.
TEST_F(RecordedProcTree, FirstRecordReadAfterOpenTakesWhatOpenRead) {
  auto table = std::make_shared<LinuxProcessTable>(root.path().string());
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 500 5619712 200 0 0 0\n";
  const Process handle = Process::open(table, 123);
  test::write_file(root.path() / "123" / "stat", "123 (worker) T 7" + tail);
  const Process copy = handle;
  const std::vector<std::string> names{"status", "ppid", "create_time"};
  const Json first = handle.as_dict(names);
  EXPECT_EQ(first["status"], "sleeping");
  EXPECT_EQ(first["ppid"], 1);
  const Json again = copy.as_dict(names);
  EXPECT_EQ(again["status"], "stopped");
  EXPECT_EQ(again["ppid"], 7);
  EXPECT_EQ(again["create_time"], first["create_time"]);
  EXPECT_EQ(handle.read(ProcessAttribute::Ppid).ppid, 7);
  // The table's own reads never take it.
  const Process unread = Process::open(table, 123);
  test::write_file(root.path() / "123" / "stat", "123 (worker) S 9" + tail);
  EXPECT_EQ(table->read(123, ProcessAttribute::Ppid).ppid, 9);
}

// The socket test reads the descriptor folder in several reads when it is
// large, and finds a socket in any of them; without one, no socket table is
// read and the process has no connections.
TEST_F(RecordedProcTree, SocketTestCoversEveryDescriptorOfALargeFolder) {
  namespace fs = std::filesystem;
  const auto& r = root.path();
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 500 5619712 200 0 0 0\n";
  for (const int pid : {125, 126}) {
    fs::create_directories(r / std::to_string(pid) / "fd");
    test::write_file(r / std::to_string(pid) / "stat", std::to_string(pid) + " (many) S 1" + tail);
    for (int fd = 0; fd < 900; ++fd) fs::create_symlink("/dev/null", r / std::to_string(pid) / "fd" / std::to_string(fd));
  }
  fs::create_symlink("socket:[17009]", r / "126" / "fd" / "900");
  LinuxProcessTable table(r.string());
  const auto without = table.read(125, ProcessAttribute::Connections).connections;
  ASSERT_TRUE(without);
  EXPECT_TRUE(without->empty());
  const auto with = table.read(126, ProcessAttribute::Connections).connections;
  ASSERT_TRUE(with);
  ASSERT_EQ(with->size(), 1u);
  EXPECT_EQ((*with)[0].fd, 900);
  EXPECT_EQ((*with)[0].laddr, (SocketAddress{"0.0.0.0", 80}));
}

TEST_F(RecordedProcTree, SystemWideSocketsNameTheirOwners) {
  LinuxSocketTable sockets(root.path().string());
  auto all = sockets.connections("tcp");  // no tcp6 table here: IPv4 only
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].pid, 123);
  EXPECT_EQ(all[0].fd, 3);
  EXPECT_FALSE(all[1].pid);
  EXPECT_EQ(all[1].fd, -1);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// Answers one read of a FIFO from a thread of its own: once a reader has
// opened it, runs `meanwhile`, then writes `text` and closes. A reader that
// never came is stood in for at the end, so the thread always ends.
class FifoAnswer {
 public:
  FifoAnswer(std::filesystem::path path, std::function<void()> meanwhile, std::string text)
      : path_(std::move(path)) {
    if (::mkfifo(path_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + path_.string());
    thread_ = std::thread([this, meanwhile = std::move(meanwhile), text = std::move(text)] {
      const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
      if (fd < 0) return;
      meanwhile();
      (void)!::write(fd, text.data(), text.size());
      ::close(fd);
    });
  }
  ~FifoAnswer() {
    const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    thread_.join();
    if (reader >= 0) ::close(reader);
  }
  FifoAnswer(const FifoAnswer&) = delete;
  FifoAnswer& operator=(const FifoAnswer&) = delete;

 private:
  std::filesystem::path path_;
  std::thread thread_;
};

// pid 100 passes from sshd (start tick 500, uid 0) to another program
// (uid 1000) while its record is read, which reads stat, cmdline, exe, cwd,
// status and fd in that order. The other program starts at another tick or
// within the same one. The hand-over is laid on as the kernel makes it: the
// ended process's directory is emptied (its stat file, held or not, reads
// nothing) and a new directory 100 holds the other program's files. It
// happens when cmdline or status is opened (a FIFO whose answer waits for
// it), after the stat file showed sshd.
TEST(ProcessRecordOfAPidThatChangesHands, IsOneProcessOrNoSuchProcess) {
  namespace fs = std::filesystem;
  struct Program {
    std::string stat, cmdline, exe, cwd, status, socket;
  };
  const std::string tail = " 1 1 0 -1 4194560 100 0 0 0 5 3 0 0 20 0 1 0 ";
  const Program sshd{"100 (sshd) S 1" + tail + "500 5619712 200 0 0 0\n", std::string("/usr/sbin/sshd\0-D\0", 18),
                     "/usr/sbin/sshd", "/", "Name:\tsshd\nUid:\t0\t0\t0\t0\n", "socket:[17001]"};
  const auto other_program = [&](const char* start_tick) {
    return Program{"100 (python3) S 4000" + tail + start_tick + " 5619712 200 0 0 0\n",
                   std::string("python3\0serve.py\0", 17), "/usr/bin/python3.11", "/home/dev",
                   "Name:\tpython3\nUid:\t1000\t1000\t1000\t1000\n", "socket:[17002]"};
  };
  const std::vector<std::string> names{"pid",      "ppid",     "name",        "exe",        "cmdline",
                                       "cwd",      "username", "create_time", "connections"};
  const std::string sshd_record =
      R"({"pid":100,"ppid":1,"name":"sshd","exe":"/usr/sbin/sshd","cmdline":["/usr/sbin/sshd","-D"],)"
      R"("cwd":"/","username":"root","create_time":)" +
      json_dumps(Json(1700000000.0 + 500.0 / static_cast<double>(sysconf(_SC_CLK_TCK)))) +
      R"(,"connections":[{"fd":3,"family":2,"type":1,"laddr":["0.0.0.0",22],"raddr":[],"status":"LISTEN"}]})";
  const auto lay = [](const fs::path& dir, const Program& p, const std::string& answered) {
    fs::create_directories(dir / "fd");
    test::write_file(dir / "stat", p.stat);
    if (answered != "cmdline") test::write_file(dir / "cmdline", p.cmdline);
    fs::create_symlink(p.exe, dir / "exe");
    fs::create_symlink(p.cwd, dir / "cwd");
    if (answered != "status") test::write_file(dir / "status", p.status);
    fs::create_symlink(p.socket, dir / "fd" / "3");
  };
  enum class Way { FreshTable, AfterIdentityPass, ThroughHandle };

  for (const std::string swap : {"cmdline", "status", ""}) {
    for (const char* start_tick : {"90000", "500"}) {
      for (const Way way : {Way::FreshTable, Way::AfterIdentityPass, Way::ThroughHandle}) {
        const bool swapped = !swap.empty();
        SCOPED_TRACE("swap at " + (swapped ? swap : std::string("none")) + ", other start tick " + start_tick +
                     ", way " + std::to_string(static_cast<int>(way)));
        test::TempDir root;
        const fs::path r = root.path();
        const fs::path dir = r / "100";
        test::write_file(r / "stat", "cpu  1 2 3 4\nbtime 1700000000\n");
        fs::create_directories(r / "net");
        test::write_file(r / "net" / "tcp",
                         "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                         "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17001 1\n"
                         "   1: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 17002 1\n");
        const std::string answered = swapped ? swap : "cmdline";
        lay(dir, sshd, answered);

        auto table = std::make_shared<LinuxProcessTable>(r.string());
        std::optional<Process> handle;
        if (way == Way::AfterIdentityPass) {
          ASSERT_EQ(table->read_all(ProcessAttribute::CreateTime).size(), 1u);
        }
        if (way == Way::ThroughHandle) handle = Process::open(table, 100);
        {
          const auto take_the_pid = [&] {
            if (!swapped) return;
            const fs::path ended = r / "ended";
            fs::rename(dir, ended);
            fs::resize_file(ended / "stat", 0);
            for (const char* file : {"cmdline", "exe", "cwd", "status"}) fs::remove(ended / file);
            fs::remove_all(ended / "fd");
            lay(dir, other_program(start_tick), "");
          };
          FifoAnswer fifo(dir / answered, take_the_pid, answered == "cmdline" ? sshd.cmdline : sshd.status);
          try {
            const Json record = handle ? handle->as_dict(names) : table->as_dict(100, names);
            EXPECT_EQ(json_dumps(record, json_compact_options()), sshd_record);
          } catch (const NoSuchProcess& gone) {
            EXPECT_TRUE(swapped) << gone.what();
            EXPECT_EQ(gone.pid(), 100);
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// The files of /proc/<pid>/maps: the path field to the end of its line,
// spaces and all, without the kernel's deletion mark; pseudo and anonymous
// mappings name no file; consecutive mappings of one file give it once.
TEST(ProcMapsPaths, PathFieldsOfTheMappingsThatNameFiles) {
  struct Case {
    const char* label;
    std::string text;
    std::vector<std::string> paths;
  };
  const Case cases[] = {
      {"a program and a library, several mappings each",
       "5600-5601 r--p 00000000 08:01 12                         /usr/bin/sleep\n"
       "5601-5602 r-xp 00001000 08:01 12                         /usr/bin/sleep\n"
       "7f00-7f01 r--p 00000000 08:01 34                         /usr/lib/libc.so.6\n"
       "7f01-7f02 r-xp 00001000 08:01 34                         /usr/lib/libc.so.6\n",
       {"/usr/bin/sleep", "/usr/lib/libc.so.6"}},
      {"anonymous, heap, stack and vdso name no file",
       "5600-5601 rw-p 00000000 00:00 0 \n"
       "5601-5602 rw-p 00000000 00:00 0                          [heap]\n"
       "7ffd-7ffe rw-p 00000000 00:00 0                          [stack]\n"
       "7fff-8000 r-xp 00000000 00:00 0                          [vdso]\n",
       {}},
      {"a path with spaces, removed since it was mapped",
       "5600-5601 r-xp 00000000 08:01 12                         /opt/an app/lib x.so (deleted)\n",
       {"/opt/an app/lib x.so"}},
      {"the same file again after another one",
       "1-2 r--p 0 08:01 1 /a\n2-3 r--p 0 08:01 2 /b\n3-4 r--p 0 08:01 1 /a\n", {"/a", "/b", "/a"}},
      {"a last line without its newline, a cut line", "1-2 r--p 0 08:01 1 /a\n2-3 r--p 0 08", {"/a"}},
      {"an empty text", "", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(parse_proc_maps_paths(c.text), c.paths);
  }
}

// The mapped files of this program, read as any process's: its own
// executable and the C library are among them.
TEST(LinuxProcessTable, ReadsTheMappedFilesOfAProcess) {
  auto table = real_table();
  const ProcessInfo info = table->read(::getpid(), ProcessAttribute::MappedFiles | ProcessAttribute::Exe);
  ASSERT_TRUE(info.mapped_files);
  ASSERT_TRUE(info.exe);
  EXPECT_NE(std::find(info.mapped_files->begin(), info.mapped_files->end(), *info.exe), info.mapped_files->end());
  EXPECT_TRUE(std::any_of(info.mapped_files->begin(), info.mapped_files->end(),
                          [](const std::string& path) { return path.find("libc.so") != std::string::npos; }));
  EXPECT_FALSE(info.refused);
  EXPECT_FALSE(AttributeSet::all().has(ProcessAttribute::MappedFiles));
}

}  // namespace
}  // namespace qor
