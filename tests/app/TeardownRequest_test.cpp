#include "app/qor_TeardownRequest.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor::application {
namespace {

constexpr const char* kProgressing = "Submit Teardown Request Progressing.";
constexpr const char* kAlready =
    "Submit Teardown Request resulted in Success with Reason(Teardown Already Requested).";
constexpr const char* kSuccess = "Submitting Teardown Request resulted in Success.";

class TeardownRequest : public ::testing::Test {
 protected:
  void SetUp() override { clear_application_state_for_testing(); }
  void TearDown() override { clear_application_state_for_testing(); }
};

// A request before the run made its condition (a signal right after the
// signal thread started) is recorded, and the run's start keeps it.
TEST_F(TeardownRequest, ARequestBeforeTheConditionIsKept) {
  test::LogCapture log;
  EXPECT_TRUE(cease());
  EXPECT_TRUE(get_application_ceasing());
  EXPECT_TRUE(stop_requested());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kProgressing, kSuccess}));
  EXPECT_EQ(log.records()[0].name, "__main__");
  reset_application_condition();
  EXPECT_TRUE(get_application_ceasing());
  EXPECT_TRUE(stop_requested());
  EXPECT_NE(application_condition(), nullptr);
  EXPECT_TRUE(cease());
  EXPECT_EQ(log.count(kAlready), 1u);
}

TEST_F(TeardownRequest, FirstRequestSucceedsAndRepeatsOnlySayAlready) {
  reset_application_condition();
  test::LogCapture log;
  EXPECT_TRUE(cease());
  EXPECT_TRUE(get_application_ceasing());
  EXPECT_TRUE(cease());
  EXPECT_EQ(log.messages(), (std::vector<std::string>{kProgressing, kSuccess, kProgressing, kAlready}));
}

TEST_F(TeardownRequest, ManyThreadsAtOnceGiveOneSuccess) {
  reset_application_condition();
  test::LogCapture log;
  test::Gate go;
  std::atomic<int> recorded{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      go.wait();
      if (cease()) recorded.fetch_add(1);
    });
  }
  go.open();
  for (auto& t : threads) t.join();
  EXPECT_EQ(recorded.load(), 16);
  EXPECT_EQ(log.count(kSuccess), 1u);
  EXPECT_EQ(log.count(kAlready), 15u);
}

TEST_F(TeardownRequest, AWaiterIsWokenAndAnEarlyRequestIsNotLost) {
  reset_application_condition();
  auto running = application_condition();
  std::atomic<bool> woke{false};
  std::thread waiter([&] {
    std::unique_lock<std::recursive_mutex> lock(running->lock);
    running->condition.wait(lock, [] { return get_application_ceasing(); });
    woke = true;
  });
  EXPECT_TRUE(cease());
  waiter.join();
  EXPECT_TRUE(woke.load());
  // A request made before the wait: the waiter never blocks.
  {
    std::unique_lock<std::recursive_mutex> lock(running->lock);
    running->condition.wait(lock, [] { return get_application_ceasing(); });
  }
  // The lock is re-entrant: a request from a thread holding it does not block.
  reset_application_condition();
  auto again = application_condition();
  std::lock_guard<std::recursive_mutex> held(again->lock);
  EXPECT_TRUE(cease());
  EXPECT_TRUE(get_application_ceasing());
}

TEST_F(TeardownRequest, TheAgentRunsStartClearsNoRequest) {
  reset_application_condition();
  cease();
  reset_application_condition();
  EXPECT_TRUE(get_application_ceasing());
  EXPECT_TRUE(stop_requested());
  clear_application_state_for_testing();
  EXPECT_FALSE(get_application_ceasing());
  EXPECT_FALSE(stop_requested());
}

// A signal taken before the run made its condition: recorded all the same.
int early_signal_child_main() {
  clear_application_state_for_testing();
  SignalThread signals;
  signals.start();
  kill(getpid(), SIGTERM);
  if (!test::wait_until([] { return get_application_ceasing(); })) return 3;
  reset_application_condition();
  if (!get_application_ceasing() || !stop_requested()) return 4;
  signals.stop();
  return 0;
}

TEST(TeardownSignalEarly, ASignalBeforeTheConditionIsKept) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(early_signal_child_main());
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "3: the signal was not recorded, 4: the run's start cleared it";
}

// Real signals in a child process: the signal thread takes them, never the
// thread that waits, and each becomes one teardown request.
int child_main(int signum) {
  clear_application_state_for_testing();
  test::LogCapture log;
  SignalThread signals;
  signals.start();
  reset_application_condition();
  auto running = application_condition();
  kill(getpid(), signum);
  {
    std::unique_lock<std::recursive_mutex> lock(running->lock);
    running->condition.wait(lock, [] { return get_application_ceasing(); });
  }
  kill(getpid(), signum);  // a repeat is only logged
  if (!test::wait_until([&] { return log.count(kAlready) == 1; })) return 3;
  signals.stop();
  const std::vector<std::string> expected = {"Handling Signal(" + std::to_string(signum) + ").", kProgressing, kSuccess,
                                             "Handling Signal(" + std::to_string(signum) + ").", kProgressing,
                                             kAlready};
  return log.messages() == expected ? 0 : 4;
}

class TeardownSignal : public ::testing::TestWithParam<int> {};

TEST_P(TeardownSignal, BecomesATeardownRequest) {
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) _exit(child_main(GetParam()));
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status)) << "signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Signals, TeardownSignal, ::testing::Values(SIGTERM, SIGINT),
                         [](const auto& info) { return info.param == SIGTERM ? std::string("SIGTERM") : "SIGINT"; });

}  // namespace
}  // namespace qor::application
