// The start-time clock of the Linux process table, and the pid namespace
// fixture the consumers' hand-over tests run in.
#include <gtest/gtest.h>
#include <unistd.h>

#include <optional>
#include <string>

#include "platform/qor_ProcessTable.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// A process started after start_time_now never reads a start time below
// it; one that started before reads no later than it. This process was
// started on any core, whose clock may lead this core's by a tick.
TEST(ProcessStartClock, ProcessesStartedLaterNeverReadBelowIt) {
  LinuxProcessTable table;
  const std::optional<double> before = table.start_time_now();
  ASSERT_TRUE(before.has_value());
  const std::optional<double> self = table.read(::getpid(), ProcessAttribute::CreateTime).create_time;
  ASSERT_TRUE(self.has_value());
  EXPECT_LT(*self, *before + 1.0 / ::sysconf(_SC_CLK_TCK) + 1e-9);
  for (int i = 0; i < 20; ++i) {
    const std::optional<double> now = table.start_time_now();
    const pid_t child = ::fork();
    if (child == 0) {
      ::pause();
      ::_exit(0);
    }
    ASSERT_GT(child, 0);
    const std::optional<double> created = table.read(child, ProcessAttribute::CreateTime).create_time;
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(created.has_value());
    EXPECT_GE(*created, *now);
  }
  // A recorded tree has no clock of its own.
  EXPECT_FALSE(LinuxProcessTable(test::TempDir().path().string()).start_time_now().has_value());
}

// Inside the namespace the case is pid 1, /proc lists only the
// namespace's processes, a process can be started at a chosen pid and its
// pid given to another process.
TEST(PidNamespaceFixture, ChosenPidsChangeHands) {
  QOR_IN_PID_NAMESPACE();
  EXPECT_EQ(::getpid(), 1);
  LinuxProcessTable table;
  EXPECT_EQ(table.pids(), std::vector<int>{1});
  test::NsProcess a = test::spawn_at(420, {"/bin/sleep", "1000"});
  EXPECT_EQ(a.pid(), 420);
  EXPECT_EQ(table.pids(), (std::vector<int>{1, 420}));
  const ProcessInfo first = table.read(420, ProcessAttribute::Name | ProcessAttribute::CreateTime);
  EXPECT_EQ(first.name, "sleep");
  EXPECT_THROW(test::spawn_at(420, {"/bin/sleep", "1000"}), std::runtime_error);
  test::NsProcess b = test::hand_over(a, {"/usr/bin/tail", "-f", "/dev/null"});
  EXPECT_FALSE(a);
  EXPECT_EQ(b.pid(), 420);
  const ProcessInfo second = table.read(420, ProcessAttribute::Name | ProcessAttribute::CreateTime);
  EXPECT_EQ(second.name, "tail");
  EXPECT_GE(*second.create_time, *first.create_time);
  b.end();
  EXPECT_EQ(table.pids(), std::vector<int>{1});
}

}  // namespace
}  // namespace qor
