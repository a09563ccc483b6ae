// Test cases that run as pid 1 of a private pid and mount namespace with a
// fresh /proc, where the pid of the next process can be chosen (through
// /proc/sys/kernel/ns_last_pid), so that a case can hand a pid from one real
// process to another at any moment it likes, for instance between two reads
// of a consumer under test.
//
//   TEST(Suite, Case) {
//     QOR_IN_PID_NAMESPACE();
//     test::NsProcess a = test::spawn_at(500, {"/bin/sleep", "1000"});
//     ...
//     test::NsProcess b = test::hand_over(a, {"/usr/bin/tail", "-f", "/dev/null"});
//   }
//
// Outside the namespace the macro runs this test program again, filtered to
// the current case, as pid 1 of a new namespace (the case's output goes to
// this program's output) and returns: the case's failures fail the test, and
// a kernel that refuses the namespace, the /proc mount or the pid choice
// skips it with the reason. Inside, the macro does nothing and the case goes
// on. The namespace ends with the case: every process left in it is killed.
// Only the test's own thread may start processes inside (another thread
// starting one could take a chosen pid; spawn_at then fails). Test code only.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qor::test {

// Whether this program is the case running as pid 1 of its namespace.
bool in_pid_namespace();
// Outside: runs the current case in a namespace as described above.
void run_current_case_in_pid_namespace();

#define QOR_IN_PID_NAMESPACE()                              \
  do {                                                      \
    if (!::qor::test::in_pid_namespace()) {                 \
      ::qor::test::run_current_case_in_pid_namespace();     \
      return;                                               \
    }                                                       \
  } while (false)

// A process of the case. Ending it (or destroying the handle) kills it with
// SIGKILL and reaps it, so its pid is free again at once. A handle made from
// a pid adopts a process the case did not start (one left to pid 1 when its
// parent ended is reaped here; another is reaped by its parent).
class NsProcess {
 public:
  NsProcess() = default;
  explicit NsProcess(pid_t pid) : pid_(pid) {}
  NsProcess(NsProcess&& other) noexcept : pid_(other.pid_) { other.pid_ = -1; }
  NsProcess& operator=(NsProcess&& other) noexcept;
  NsProcess(const NsProcess&) = delete;
  NsProcess& operator=(const NsProcess&) = delete;
  ~NsProcess() { end(); }

  pid_t pid() const { return pid_; }
  explicit operator bool() const { return pid_ > 0; }
  void end();

 private:
  pid_t pid_ = -1;
};

// Starts `argv` (argv[0] an absolute path) as process `pid` of the
// namespace and returns once it has executed the program. The descriptors
// in `keep` become its descriptors 3, 4, ... in that order; it has no other
// descriptor above 2. Raises std::runtime_error when the pid is taken or
// the program cannot be started.
NsProcess spawn_at(pid_t pid, const std::vector<std::string>& argv, const std::vector<int>& keep = {});
// Waits (up to 20 s) until the boot-time clock is past the clock tick
// process `pid` started in: a process started from then on reads another
// start time, as one started before the next call that reads the clock
// reads an earlier one. False when the process cannot be read or the wait
// timed out. Works in and out of a namespace case.
bool wait_past_start_tick(pid_t pid);
// Ends `from` and starts `argv` as the process that holds its pid now.
NsProcess hand_over(NsProcess& from, const std::vector<std::string>& argv, const std::vector<int>& keep = {});

}  // namespace qor::test
