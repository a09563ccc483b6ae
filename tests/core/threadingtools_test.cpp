/*
 * Runs named timers and agent threads on real threads and checks how they start, join, cancel,
 * replace themselves and log a body that throws. Timers call back after an interval, while plain
 * threads go through LambdaThread, which passes itself to the body it was given. Results that a
 * body leaves behind are read after a bounded join or a poll with wait_until, and go through
 * atomics or a mutex.
 */
#include "core/qor_threadingtools.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <thread>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::wait_until;

// A one-way gate a thread body can block on.
using test::Gate;

class LambdaThread final : public AgentThread {
 public:
  LambdaThread(std::string name, std::function<void(LambdaThread&)> body)
      : AgentThread(std::move(name)), body_(std::move(body)) {}

 protected:
  // Hands the thread itself to the body, so a test can call join or name on the object from inside
  // its own run.
  void run() override { body_(*this); }

 private:
  std::function<void(LambdaThread&)> body_;
};

TEST(NamedTimerTest, ZeroIntervalFiresOnItsOwnThreadWithItsName) {
  std::mutex m;
  std::thread::id fired_on;
  std::string log_name;
  std::string native_name;
  auto timer = make_named_timer(0, [&] {
    std::lock_guard<std::mutex> lock(m);
    fired_on = std::this_thread::get_id();
    log_name = current_thread_name();
    native_name = current_native_thread_name();
  }, "HostNameInformerInstrument-qor.Informers.HostName-PeriodicTimer");
  timer->start();
  EXPECT_NE(timer->ident(), 0u);
  EXPECT_EQ(timer->name(), "HostNameInformerInstrument-qor.Informers.HostName-PeriodicTimer");
  ASSERT_TRUE(timer->join(20.0));
  std::lock_guard<std::mutex> lock(m);
  EXPECT_NE(fired_on, std::this_thread::get_id());
  EXPECT_EQ(log_name, "HostNameInformerInstrument-qor.Informers.HostName-PeriodicTimer");
  // The native name keeps just the first 15 characters, the length Linux allows besides the
  // terminator, while the log name above keeps the whole text.
  EXPECT_EQ(native_name, "HostNameInforme");
  EXPECT_TRUE(timer->finished());
}

TEST(NamedTimerTest, CancelEndsTheWaitWithoutCalling) {
  // A cancel before start and a cancel during a long wait both end the
  // thread at once without the call.
  for (bool before_start : {true, false}) {
    std::atomic<bool> called{false};
    auto timer = make_named_timer(3600, [&] { called = true; }, "T");
    if (before_start) timer->cancel();
    timer->start();
    if (!before_start) timer->cancel();
    EXPECT_TRUE(timer->join(20.0)) << before_start;
    EXPECT_FALSE(called.load());
    // A cancelled timer counts as finished but not as called, so the two flags tell a cancel from
    // a completed call.
    EXPECT_FALSE(timer->called());
    EXPECT_TRUE(timer->finished());
  }
}

TEST(NamedTimerTest, IntervalsBeyondTheClockWaitUntilCancelled) {
  // Converting such an interval to the clock's ticks used to overflow; the
  // timer now waits (as good as) for ever and a cancel still ends it.
  for (double interval : {1e300, std::numeric_limits<double>::infinity(), 9.3e9}) {
    // 9.3e9 seconds is 9.3e18 nanoseconds, just past the signed 64-bit maximum of about 9.22e18;
    // the other two values lie far beyond it.
    std::atomic<bool> called{false};
    auto timer = make_named_timer(interval, [&] { called = true; }, "T");
    timer->start();
    // Gives the new thread a chance to run, and so to end too early, before the check.
    std::this_thread::yield();
    EXPECT_FALSE(timer->finished()) << interval;
    timer->cancel();
    EXPECT_TRUE(timer->join(20.0)) << interval;
    EXPECT_FALSE(called.load()) << interval;
  }
}

TEST(NamedTimerTest, EscapingExceptionIsLoggedAtTheEntryAndLeavesFinishedClear) {
  test::LogCapture log;
  auto timer = make_named_timer(0, [] { throw ValueError("boom"); }, "Failing-Timer");
  timer->start();
  ASSERT_TRUE(timer->join(20.0));
  EXPECT_FALSE(timer->finished());
  EXPECT_TRUE(wait_until([&] { return log.count("Exception in thread Failing-Timer: ValueError: boom") == 1; }));
}

TEST(NamedTimerTest, CancelledAndReplacedFromInsideItsOwnCallback) {
  std::mutex m;
  std::shared_ptr<NamedTimer> current;
  std::atomic<int> runs{0};
  std::function<void()> body;
  body = [&] {
    // Holds the running timer alive while current is pointed at its successor.
    std::shared_ptr<NamedTimer> self;
    {
      std::lock_guard<std::mutex> lock(m);
      self = current;
    }
    self->cancel();  // from inside: must neither block nor throw
    // Runs 1 and 2 each start a successor and run 3 starts none, so the chain ends at three.
    if (++runs < 3) {
      auto next = make_named_timer(0, body, "Replacing-Timer");
      {
        std::lock_guard<std::mutex> lock(m);
        current = next;
      }
      // Started only after current names it, because its callback looks itself up there.
      next->start();
    }
  };
  {
    std::lock_guard<std::mutex> lock(m);
    current = make_named_timer(0, body, "Replacing-Timer");
    current->start();
  }
  EXPECT_TRUE(wait_until([&] { return runs.load() == 3; }));
  std::shared_ptr<NamedTimer> last;
  {
    std::lock_guard<std::mutex> lock(m);
    last = current;
  }
  EXPECT_TRUE(last->join(20.0));
  EXPECT_EQ(runs.load(), 3);
}

TEST(AgentThreadTest, SelfJoinAndJoinBeforeStartRaiseWithoutBlocking) {
  std::atomic<bool> raised{false};
  auto thread = std::make_shared<LambdaThread>("SelfJoiner", [&](LambdaThread& self) {
    try {
      // The long limit makes a self-join that blocks show up as a failure of the 20 second join
      // outside.
      self.join(3000.0);
    } catch (const RuntimeError& e) {
      raised = std::string(e.what()) == "cannot join current thread";
    }
  });
  EXPECT_THROW(thread->join(1.0), RuntimeError);
  thread->start();
  EXPECT_TRUE(thread->join(20.0));
  EXPECT_TRUE(raised.load());
  EXPECT_THROW(thread->start(), RuntimeError);
}

TEST(AgentThreadTest, TimedJoinThatGivesUpKeepsTheThreadsStateAlive) {
  Gate gate;
  std::atomic<bool> finished{false};
  std::weak_ptr<AgentThread> watch;
  {
    auto thread = std::make_shared<LambdaThread>("Slow", [&](LambdaThread& self) {
      gate.wait();
      // Touches its own state after every outside reference is gone.
      finished = self.name() == "Slow";
    });
    watch = thread;
    thread->start();
    EXPECT_FALSE(thread->join(0.0));
    EXPECT_FALSE(thread->join(0.01));
    EXPECT_TRUE(thread->is_alive());
  }
  // No outside reference is left here, so the object lives because the running thread holds it.
  EXPECT_FALSE(watch.expired());
  gate.open();
  EXPECT_TRUE(wait_until([&] { return watch.expired(); }));
  EXPECT_TRUE(finished.load());
}

TEST(AgentThreadTest, UnknownExceptionAtEntryIsLogged) {
  test::LogCapture log;
  // An int is not a std::exception, so this reaches the handling for exceptions of unknown type.
  auto thread = std::make_shared<LambdaThread>("Thrower", [](LambdaThread&) { throw 42; });
  thread->start();
  ASSERT_TRUE(thread->join(20.0));
  EXPECT_TRUE(wait_until([&] { return log.count_containing("Exception in thread Thrower:") == 1; }));
}

TEST(AgentThreadTest, UnnamedThreadsGetDistinctDefaultNames) {
  auto a = std::make_shared<LambdaThread>("", [](LambdaThread&) {});
  auto b = std::make_shared<LambdaThread>("", [](LambdaThread&) {});
  EXPECT_EQ(a->name().rfind("Thread-", 0), 0u);
  EXPECT_NE(a->name(), b->name());
}

}  // namespace
}  // namespace qor
