/*
 * Runs a gtest case a second time as the first process of a new pid and mount namespace, and
 * starts processes there under pids the case picks. The outer run clones a child, which mounts its
 * own /proc and executes this same program with an environment variable naming the write end of a
 * pipe. The inner run recognises itself by that variable and pid 1, writes its mark and goes on
 * with the case. The outer run reads the pipe to its end, reaps the child and turns report and
 * exit status into a pass, a skip or a failure.
 */
#include "support/qor_pid_namespace.hpp"

#include "support/qor_test_support.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace qor::test {
namespace {

// The descriptor the case reports through: "R" once it runs, "S<reason>"
// when the namespace could not be set up.
constexpr const char* kNsReportVariable = "QOR_PID_NAMESPACE_REPORT";
// Holds the last pid given out in the namespace; the kernel tries the number after it for the next
// process.
constexpr const char* kNsLastPid = "/proc/sys/kernel/ns_last_pid";

int ns_report_fd() {
  const char* value = std::getenv(kNsReportVariable);
  return value ? std::atoi(value) : -1;
}

// A write may take only part of the data, so the loop goes on from where it stopped. A failure is
// dropped: the outer run treats a report without an R as a failed case.
void ns_write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

// In the namespace's first process, before the case's program starts: only
// system calls and fixed texts. Reports why the set-up failed and ends.
[[noreturn]] void ns_refuse(int report, const char* step) {
  // Saved first, because the writes below may change errno before strerror uses it.
  const int err = errno;
  ns_write_all(report, "S", 1);
  ns_write_all(report, step, std::strlen(step));
  ns_write_all(report, " (", 2);
  const char* reason = std::strerror(err);
  ns_write_all(report, reason, std::strlen(reason));
  ns_write_all(report, ")", 1);
  ::_exit(77);
}

[[noreturn]] void ns_become_init(int report, const char* program, char* const* argv, char* const* envp) {
  // Mounts made here stay in this namespace; the fresh /proc shows only the
  // namespace's processes, and its ns_last_pid chooses their pids.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ns_refuse(report, "making the mounts private");
  if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
    ns_refuse(report, "mounting a fresh /proc");
  const int last = ::open(kNsLastPid, O_WRONLY | O_CLOEXEC);
  if (last < 0) ns_refuse(report, "opening /proc/sys/kernel/ns_last_pid");
  // A trial write: 1 is this process's own pid, so the next one stays 2. A refusal becomes a skip
  // here instead of an exception from spawn_at in the middle of the case.
  if (::write(last, "1", 1) != 1) ns_refuse(report, "choosing a pid through /proc/sys/kernel/ns_last_pid");
  ::close(last);
  // The pipe was made close-on-exec; clearing the flag lets the write end survive execve under the
  // number the environment variable carries.
  if (::fcntl(report, F_SETFD, 0) != 0) ns_refuse(report, "keeping the report descriptor");
  ::execve(program, argv, envp);
  ns_refuse(report, "starting the case");
}

}  // namespace

// Both conditions count: a process the case starts can inherit the variable, but it is not pid 1.
// Repeated calls write further R marks, which the outer run accepts.
bool in_pid_namespace() {
  const int fd = ns_report_fd();
  if (fd < 0 || ::getpid() != 1) return false;
  ns_write_all(fd, "R", 1);
  return true;
}

void run_current_case_in_pid_namespace() {
  const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
  if (!info) {
    ADD_FAILURE() << "no test case is running";
    return;
  }
  char program[PATH_MAX];
  // readlink adds no terminator, hence the spare byte in the buffer.
  const ssize_t length = ::readlink("/proc/self/exe", program, sizeof program - 1);
  if (length <= 0) {
    ADD_FAILURE() << "cannot find this test program: " << std::strerror(errno);
    return;
  }
  program[length] = '\0';
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe2: " << std::strerror(errno);
    return;
  }
  // Everything the first process needs is made before it exists.
  std::vector<std::string> args = {program,
                                   std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name(),
                                   "--gtest_color=no", "--gtest_brief=1"};
  std::vector<std::string> environment;
  // An inherited report variable is left out, so that getenv in the inner run finds the one
  // appended below.
  for (char** e = environ; *e; ++e)
    if (std::strncmp(*e, kNsReportVariable, std::strlen(kNsReportVariable)) != 0) environment.emplace_back(*e);
  environment.push_back(std::string(kNsReportVariable) + "=" + std::to_string(report[1]));
  // These pointers lead into args and environment, so neither may change from here to the execve.
  std::vector<char*> argv, envp;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (std::string& e : environment) envp.push_back(e.data());
  envp.push_back(nullptr);
  // Both runs write to the same output; flushing puts this run's buffered text before the case's
  // lines.
  std::fflush(nullptr);
  // A raw clone: the child starts as pid 1 of the new pid namespace, in its
  // own mount namespace, and makes only system calls until it executes.
  const long child = ::syscall(SYS_clone, CLONE_NEWPID | CLONE_NEWNS | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
  if (child == 0) ns_become_init(report[1], program, argv.data(), envp.data());
  // Copied before close can change errno. The write end must be closed in this process, or the
  // read loop below would never see the end of the pipe.
  const int clone_error = errno;
  ::close(report[1]);
  if (child < 0) {
    ::close(report[0]);
    GTEST_SKIP() << "the kernel refuses a private pid and mount namespace (clone: " << std::strerror(clone_error)
                 << "); these cases need CAP_SYS_ADMIN";
  }
  std::string reported;
  char buffer[512];
  for (;;) {
    const ssize_t n = ::read(report[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    reported.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(report[0]);
  int status = 0;
  while (::waitpid(static_cast<pid_t>(child), &status, 0) < 0 && errno == EINTR) {
  }
  // An S is written before the case's program starts, so it can only stand first.
  if (!reported.empty() && reported[0] == 'S') {
    GTEST_SKIP() << "the kernel refuses the pid namespace case's set-up: " << reported.substr(1);
  }
  if (reported.find('R') == std::string::npos) {
    ADD_FAILURE() << "the case did not run as pid 1 of its namespace (status " << status << ")";
    return;
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  ADD_FAILURE() << "the case failed as pid 1 of its namespace ("
                << (WIFEXITED(status) ? "exit status " + std::to_string(WEXITSTATUS(status))
                                      : "signal " + std::to_string(WTERMSIG(status)))
                << "); its failures are above";
}

// The process held so far is ended first, and the source is emptied so that its destructor cannot
// kill the process that moved here.
NsProcess& NsProcess::operator=(NsProcess&& other) noexcept {
  if (this != &other) {
    end();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

// The guard matters: kill with -1 would signal every process it may reach. The pid is free only
// after waitpid, which hand_over relies on; for a process that is not a child waitpid fails at
// once and the loop ends.
void NsProcess::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

// Chooses the pid, forks, and learns through a close-on-exec pipe how the exec went: end of file
// means it worked, an errno value means it did not. For pid 500 the text 499 is written; if 500 is
// in use, the kernel gives another number and the comparison at the end refuses it.
NsProcess spawn_at(pid_t pid, const std::vector<std::string>& argv, const std::vector<int>& keep) {
  if (ns_report_fd() < 0 || ::getpid() != 1) throw std::runtime_error("spawn_at runs only in a pid namespace case");
  if (argv.empty() || argv[0].empty() || argv[0][0] != '/') throw std::runtime_error("spawn_at needs an absolute path");
  std::vector<std::string> copies = argv;
  std::vector<char*> args;
  for (std::string& a : copies) args.push_back(a.data());
  args.push_back(nullptr);
  int started[2];
  if (::pipe2(started, O_CLOEXEC) != 0) throw std::runtime_error(std::string("pipe2: ") + std::strerror(errno));
  const int last = ::open(kNsLastPid, O_WRONLY | O_CLOEXEC);
  const std::string previous = std::to_string(pid - 1);
  const bool chosen = last >= 0 && ::write(last, previous.data(), previous.size()) ==
                                       static_cast<ssize_t>(previous.size());
  const int choose_error = errno;
  if (last >= 0) ::close(last);
  if (!chosen) {
    ::close(started[0]);
    ::close(started[1]);
    throw std::runtime_error(std::string("cannot choose a pid: ") + std::strerror(choose_error));
  }
  std::vector<int> moved(keep.size(), -1);  // made here: the child only makes system calls
  const pid_t child = ::fork();
  if (child == 0) {
    // The kept descriptors move above every target first, then down to 3, 4, ...
    const int base = 1000;
    // The pipe end moves up too, since a dup2 onto 3, 4, ... could overwrite it.
    const int report = ::fcntl(started[1], F_DUPFD_CLOEXEC, base);
    for (std::size_t i = 0; i < keep.size(); ++i) moved[i] = ::fcntl(keep[i], F_DUPFD_CLOEXEC, base + 1);
    // With keep = {4, 3}, a direct copy of 4 onto 3 would destroy the old 3 before its turn; by
    // way of 1001 and 1002 both survive. dup2 also leaves close-on-exec off, so the targets stay
    // open in the new program.
    for (std::size_t i = 0; i < keep.size(); ++i) {
      if (moved[i] < 0 || ::dup2(moved[i], static_cast<int>(3 + i)) < 0) {
        const int err = errno ? errno : EBADF;
        ns_write_all(report, reinterpret_cast<const char*>(&err), sizeof err);
        ::_exit(127);
      }
    }
    ::close_range(static_cast<unsigned>(3 + keep.size()), ~0U, CLOSE_RANGE_CLOEXEC);
    ::execv(args[0], args.data());
    const int err = errno;
    ns_write_all(report, reinterpret_cast<const char*>(&err), sizeof err);
    ::_exit(127);
  }
  const int fork_error = errno;
  ::close(started[1]);
  int err = 0;
  ssize_t n = 0;
  while ((n = ::read(started[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(started[0]);
  if (child < 0) throw std::runtime_error(std::string("fork: ") + std::strerror(fork_error));
  // From here the handle owns the child, so the throws below also kill and reap it.
  NsProcess process(child);
  if (n > 0) throw std::runtime_error("cannot start " + argv[0] + ": " + std::strerror(err));
  if (child != pid) {
    throw std::runtime_error("pid " + std::to_string(pid) + " is taken: the process got pid " +
                             std::to_string(child));
  }
  return process;
}

bool wait_past_start_tick(pid_t pid) {
  std::FILE* file = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
  if (!file) return false;
  char text[1024];
  const std::size_t size = std::fread(text, 1, sizeof text - 1, file);
  std::fclose(file);
  text[size] = '\0';
  // The start time is field 22, the 20th after the name's closing parenthesis.
  const char* field = std::strrchr(text, ')');
  // The name may itself hold spaces and parentheses, so counting starts at the last one. The first
  // space leads to field 3, the twentieth to field 22; a text that ends earlier gives null.
  for (int i = 0; field && i < 20; ++i) field = std::strchr(field + 1, ' ');
  if (!field) return false;
  const unsigned long long started = std::strtoull(field + 1, nullptr, 10);
  const long hz = ::sysconf(_SC_CLK_TCK);
  return wait_until([&] {
    timespec now{};
    ::clock_gettime(CLOCK_BOOTTIME, &now);
    // At 100 ticks a second a tick lasts 10000000 ns, so 12.345 s gives 1200 + 34 = 1234. A
    // process started in tick 1234 is passed at 1235.
    const unsigned long long ticks = static_cast<unsigned long long>(now.tv_sec) * static_cast<unsigned long long>(hz) +
                                     static_cast<unsigned long long>(now.tv_nsec) / (1000000000ull / static_cast<unsigned long long>(hz));
    return ticks > started;
  });
}

NsProcess hand_over(NsProcess& from, const std::vector<std::string>& argv, const std::vector<int>& keep) {
  // Read before end() resets it to -1.
  const pid_t pid = from.pid();
  from.end();
  return spawn_at(pid, argv, keep);
}

}  // namespace qor::test
