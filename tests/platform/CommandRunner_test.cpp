#include "platform/qor_CommandRunner.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/qor_errors.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// The whole script travels as one argument after -c, so only the shell started here interprets it.
CommandResult run_shell(const std::string& script, CommandOptions options = {}) {
  PosixCommandRunner runner;
  return runner.run("/bin/sh", {"-c", script}, options);
}

TEST(PosixCommandRunner, ExitStatusAndBothStreams) {
  struct Case {
    std::string script;
    int exit_code;
    // A command ended by a signal has exit code -1 and the signal's number here; one that exits by
    // itself has 0 here.
    int signal;
    std::string out, err;
  };
  // The second row expects three bytes: a, NUL, b. The explicit length keeps the part after the
  // NUL, which a plain literal would drop, so capture must not stop at a NUL.
  const Case cases[] = {
      {"echo hello; echo oops >&2", 0, 0, "hello\n", "oops\n"},
      {"printf 'a\\0b'; exit 3", 3, 0, std::string("a\0b", 3), ""},
      {"kill -9 $$", -1, SIGKILL, "", ""},
  };
  for (const auto& c : cases) {
    CommandResult r = run_shell(c.script);
    EXPECT_EQ(r.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(r.signal, c.signal) << c.script;
    EXPECT_EQ(r.stdout_text, c.out) << c.script;
    EXPECT_EQ(r.stderr_text, c.err) << c.script;
    EXPECT_FALSE(r.timed_out);
    // Both exit code 3 and the -1 of a killed command count as not succeeded.
    EXPECT_EQ(r.succeeded(), c.exit_code == 0);
  }
}

TEST(PosixCommandRunner, DeadlineKillsAndReapsTheCommand) {
  PosixCommandRunner runner;
  CommandOptions options;
  options.timeout = std::chrono::milliseconds(200);
  CommandResult r = runner.run("/bin/sleep", {"30"}, options);
  EXPECT_TRUE(r.timed_out);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_FALSE(r.succeeded());
  // Reaped: no such process is left behind, not even a zombie.
  LinuxProcessTable table;
  EXPECT_FALSE(table.pid_exists(r.pid));
}

TEST(PosixCommandRunner, DeadlineAlsoEndsWhatTheCommandStarted) {
  // The shell leaves a background sleep holding its output open. The
  // deadline leaves a slow machine ample time to start the shell and print.
  CommandOptions options;
  options.timeout = std::chrono::seconds(10);
  // The wait keeps the shell itself alive as long as its 30 second sleep, so the 10 second
  // deadline comes first.
  CommandResult r = run_shell("/bin/sleep 30 & echo started; wait", options);
  EXPECT_TRUE(r.timed_out);
  // Output captured before the deadline is kept in the result of a timed-out command.
  EXPECT_EQ(r.stdout_text, "started\n");
}

TEST(PosixCommandRunner, OnlyAbsolutePathsAreRun) {
  PosixCommandRunner runner;
  // A path that does not begin with a slash, the empty one included, is refused as a bad value,
  // whether or not such a program could be found through PATH.
  for (const char* path : {"sleep", "bin/sleep", "./sleep", ""})
    EXPECT_THROW(runner.run(path, {"0"}), ValueError) << path;
  EXPECT_THROW(runner.run("/nonexistent/program", {}), FileNotFoundError);
  test::TempDir dir;
  test::write_file(dir / "plain", "not a program");
  // The file exists but cannot be executed, which is told apart from a missing one.
  EXPECT_THROW(runner.run((dir / "plain").string(), {}), PermissionError);
}

TEST(PosixCommandRunner, EnvironmentIsOnlyWhatIsGiven) {
  // Set in the test's own environment, so it would show up in the output of env if the runner
  // passed its environment on.
  test::ScopedEnv secret("QOR_TEST_SECRET", "leaked");
  PosixCommandRunner runner;
  CommandResult r = runner.run("/usr/bin/env", {});
  EXPECT_EQ(r.stdout_text, "PATH=/usr/bin:/bin:/usr/sbin:/sbin\n");
  CommandOptions options;
  // A given list replaces the default as a whole: the expected output below has no PATH line
  // either.
  options.environment = {"A=1", "B=two words"};
  r = runner.run("/usr/bin/env", {}, options);
  EXPECT_EQ(r.stdout_text, "A=1\nB=two words\n");
}

TEST(PosixCommandRunner, ArgumentsReachTheProgramUnchangedWithoutAShell) {
  PosixCommandRunner runner;
  // A shell would expand the variable, end the command at the semicolon and run id. Here echo just
  // joins its four arguments with single spaces.
  CommandResult r = runner.run("/bin/echo", {"$HOME", "a b", ";", "`id`"});
  EXPECT_EQ(r.stdout_text, "$HOME a b ; `id`\n");
}

TEST(PosixCommandRunner, InputAndOutputLimit) {
  PosixCommandRunner runner;
  CommandOptions options;
  options.input = std::string(300000, 'x');  // more than a pipe holds
  // cat writes back while it still reads, so input and output must be moved in turns. Writing all
  // 300000 bytes first would block both sides once the output pipe is full.
  CommandResult r = runner.run("/bin/cat", {}, options);
  EXPECT_EQ(r.stdout_text.size(), 300000u);
  EXPECT_FALSE(r.stdout_truncated);

  options.input = "ignored";
  r = runner.run("/bin/true", {}, options);  // stops reading at once: no SIGPIPE for us
  EXPECT_EQ(r.exit_code, 0);

  CommandOptions small;
  // The limit caps what is kept, not what the command may write: 10 of the 100000 bytes remain and
  // the result is marked truncated.
  small.output_limit = 10;
  r = run_shell("head -c 100000 /dev/zero", small);
  EXPECT_EQ(r.stdout_text.size(), 10u);
  EXPECT_TRUE(r.stdout_truncated);
  EXPECT_EQ(r.exit_code, 0);  // drained to the end, not killed
}

TEST(PosixCommandRunner, DetachedStartInANewSessionWithALogFile) {
  test::TempDir dir;
  const std::string log = (dir / "update.log").string();
  PosixCommandRunner runner;
  DetachedOptions options;
  options.log_file = log;
  // Both streams go to the same log, and the session id to a second file. Within the script $$ is
  // the shell's own pid, and "sid=" prints the id without a header line.
  pid_t pid = runner.start_detached("/bin/sh", {"-c", "echo out; echo err >&2; ps -o sid= -p $$ > " +
                                                          (dir / "sid").string()},
                                    options);
  EXPECT_GT(pid, 0);
  // The start does not wait for the program to finish, so the files are polled until both have
  // their content.
  ASSERT_TRUE(test::wait_until([&] {
    return test::read_file(log) == "out\nerr\n" && !test::read_file(dir / "sid").empty();
  }));
  // A session of its own, not ours, that it leads: its id is the pid.
  EXPECT_NE(std::stoi(test::read_file(dir / "sid")), getsid(0));
  EXPECT_EQ(std::stoi(test::read_file(dir / "sid")), pid);
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  // The mask leaves the permission bits alone: the log is readable and writable by its owner only.
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A detached start reports a missing program or a relative path to the caller at once, with the
  // same errors as run.
  EXPECT_THROW(runner.start_detached("/nonexistent/update.sh", {}), FileNotFoundError);
  EXPECT_THROW(runner.start_detached("update.sh", {}), ValueError);
}

TEST(CommandRunner, DetachedStartOptions) {
  test::TempDir dir;
  PosixCommandRunner runner;
  const std::string script = (dir / "probe.sh").string();
  // The script writes to relative names, so where its files appear shows the directory it ran in.
  test::write_file(script, "#!/bin/sh\npwd > cwd.txt\necho \"$QOR_DETACHED_PROBE\" > env.txt\n");
  ::chmod(script.c_str(), 0755);
  test::ScopedEnv probe("QOR_DETACHED_PROBE", "inherited");
  DetachedOptions options;
  // This folder does not exist yet; the first start below relies on that.
  options.working_directory = (dir / "work").string();
  options.inherit_environment = true;
  options.inherit_standard_streams = true;
  struct stat st {};
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  // Device and inode name the file itself, not its path, so a later replacement at the same path
  // no longer matches.
  options.expected_identity = std::make_pair(st.st_dev, st.st_ino);
  // A working directory that is missing is a start failure.
  EXPECT_THROW(runner.start_detached(script, {}, options), FileNotFoundError);
  std::filesystem::create_directories(dir / "work");
  EXPECT_GT(runner.start_detached(script, {}, options), 0);
  // env.txt is written after cwd.txt, so once it has content both can be read.
  ASSERT_TRUE(test::wait_until([&] { return !test::read_file(dir / "work" / "env.txt").empty(); }));
  EXPECT_EQ(test::read_file(dir / "work" / "cwd.txt"), (dir / "work").string() + "\n");
  EXPECT_EQ(test::read_file(dir / "work" / "env.txt"), "inherited\n");
  // Another file at the path: not started.
  test::write_file(script + ".new", "#!/bin/sh\necho swapped > swapped.txt\n");
  ::chmod((script + ".new").c_str(), 0755);
  // The rename puts a different inode at the old path while the options still hold the first
  // file's pair, so the next start must be refused.
  std::filesystem::rename(script + ".new", script);
  EXPECT_THROW(runner.start_detached(script, {}, options), OSError);
  EXPECT_FALSE(std::filesystem::exists(dir / "work" / "swapped.txt"));
}

TEST(FakeHostRoot, StandInCommandsAnswerThroughTheHostPath) {
  test::TempDir dir;
  test::lay_fake_host_root(dir.path());
  test::lay_fake_host_root(dir.path());  // idempotent
  // From here on run_host and host_path resolve below the temporary folder instead of the real
  // system.
  test::ScopedEnv root("QOR_HOST_ROOT", dir.path().string());
  PosixCommandRunner runner;
  CommandResult r = runner.run_host("/usr/bin/sw_vers", {});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.stdout_text, "ProductName:\tmacOS\nProductVersion:\t13.4\nBuildVersion:\t22F66\n");
  EXPECT_EQ(runner.run_host("/usr/bin/sw_vers", {"-productVersion"}).stdout_text, "13.4\n");

  r = runner.run_host("/sbin/pfctl", {"-e"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.stderr_text.find("pf enabled"), std::string::npos);
  EXPECT_EQ(runner.run_host("/sbin/pfctl", {"-e"}).exit_code, 1);  // already enabled
  EXPECT_EQ(test::read_file(host_path("/var/log/fake-pfctl.log")), "-e\n--\n-e\n--\n");

  const std::string rtf = test::read_file(
      host_path("/System/Library/CoreServices/Setup Assistant.app/Contents/Resources/en.lproj/OSXSoftwareLicense.rtf"));
  EXPECT_NE(rtf.find("\n\\f0\\b SOFTWARE LICENSE AGREEMENT FOR macOS Ventura\\"), std::string::npos);
  EXPECT_FALSE(test::read_file(host_path("/etc/hosts")).empty());
  EXPECT_FALSE(test::read_file(host_path("/etc/pf.conf")).empty());
  for (const char* site : {"/Library/Application Support/OrmsteadWorks/Obelon/Agent",
                           "/Library/Logs/OrmsteadWorks/Obelon/Agent"}) {
    struct stat st {};
    ASSERT_EQ(::stat(host_path(site).c_str(), &st), 0) << site;
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0700u) << site;
  }
}

TEST(FakeCommandRunner, ScriptedAnswersFailuresAndCalls) {
  test::FakeCommandRunner runner;
  runner.script("/usr/bin/sw_vers", test::command_result(0, "ProductName:\tmacOS\n"));
  // The one-time answer is used up before the standing one: the first run exits with 1, the second
  // gets the product name.
  runner.script_once("/usr/bin/sw_vers", test::command_result(1, "", "boom"));
  EXPECT_EQ(runner.run("/usr/bin/sw_vers", {}).exit_code, 1);
  EXPECT_EQ(runner.run("/usr/bin/sw_vers", {}).stdout_text, "ProductName:\tmacOS\n");
  // A path with no script behaves like a missing program, and a relative one is refused as by the
  // real runner.
  EXPECT_THROW(runner.run("/sbin/pfctl", {"-e"}), FileNotFoundError);
  EXPECT_THROW(runner.run("sw_vers", {}), ValueError);
  runner.fail("/sbin/pfctl", std::make_exception_ptr(PermissionError("denied")));
  EXPECT_THROW(runner.run("/sbin/pfctl", {"-d"}), PermissionError);
  auto calls = runner.calls();
  // Five runs were asked for and four are recorded. The last is the one with -d, so a run that
  // throws its scripted failure still counts.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[3].args, std::vector<std::string>{"-d"});
}

}  // namespace
}  // namespace qor
