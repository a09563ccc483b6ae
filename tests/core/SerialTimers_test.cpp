#include "core/qor_SerialTimers.hpp"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/qor_test_support.hpp"

namespace qor {
namespace {

long kernel_thread_id() { return static_cast<long>(::syscall(SYS_gettid)); }

// What the timers of one factory did: the order of their calls and the
// kernel thread of each.
struct Calls {
  std::mutex mutex;
  std::vector<int> order;
  std::vector<long> threads;
  void add(int which) {
    std::lock_guard lock(mutex);
    order.push_back(which);
    threads.push_back(kernel_thread_id());
  }
  std::size_t size() {
    std::lock_guard lock(mutex);
    return order.size();
  }
};

// Timers started in one order with different intervals run in deadline
// order, one at a time, all on one thread that the factory started once;
// a cancelled one never runs, a failing one does not stop the next.
TEST(SerialTimers, TimersRunInDeadlineOrderOnOneThread) {
  struct Case {
    int which;
    double interval_s;
    bool cancelled;
    bool throws;
  };
  // Started in this order: only the first waits longer than the others'
  // start, so the order of the calls does not depend on how fast they start.
  const std::vector<Case> cases{
      {1, 2.0, false, false},  {2, 0.0, false, true},    {3, 0.01, false, false},
      {4, 0.02, true, false},  {5, 3600.0, true, false}, {6, 0.03, false, false},
  };
  SerialTimerFactory factory("SerialTimersTest");
  Calls calls;
  std::vector<TimerPtr> timers;
  for (const Case& c : cases) {
    timers.push_back(factory.make_timer(
        c.interval_s,
        [&calls, c] {
          calls.add(c.which);
          if (c.throws) throw std::runtime_error("a failing timer");
        },
        "timer-" + std::to_string(c.which)));
  }
  for (std::size_t i = 0; i < cases.size(); ++i) {
    timers[i]->start();
    if (cases[i].cancelled) timers[i]->cancel();
  }
  ASSERT_TRUE(test::wait_until([&] { return calls.size() >= 4; })) << "the due timers did not all run";
  for (const auto& timer : timers) static_cast<SerialTimer&>(*timer).wait();
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.order, (std::vector<int>{2, 3, 6, 1}));
  EXPECT_EQ(std::set<long>(calls.threads.begin(), calls.threads.end()).size(), 1u);
  EXPECT_NE(calls.threads.front(), kernel_thread_id());
  EXPECT_EQ(factory.threads_started(), 1);
  for (const auto& timer : timers) EXPECT_EQ(timer->ident(), timers.front()->ident());
}

// A timer re-armed from inside a timer's own call (a chain) runs on the
// same thread; `wait` from inside a call returns at once; `cancel` from
// inside a call does not stop the call.
TEST(SerialTimers, AChainReArmsFromInsideACall) {
  auto factory = std::make_shared<SerialTimerFactory>("SerialTimersChain");
  Calls calls;
  std::mutex mutex;
  std::vector<TimerPtr> chain;
  std::function<void(int)> arm = [&](int n) {
    TimerPtr timer = factory->make_timer(
        0.001,
        [&, n] {
          TimerPtr self;
          {
            std::lock_guard lock(mutex);
            self = chain.back();
          }
          self->cancel();
          static_cast<SerialTimer&>(*self).wait();
          calls.add(n);
          if (n < 5) arm(n + 1);
        },
        "chain");
    {
      std::lock_guard lock(mutex);
      chain.push_back(timer);
    }
    timer->start();
  };
  arm(1);
  ASSERT_TRUE(test::wait_until([&] { return calls.size() == 5; })) << "the chain of five timers did not end";
  std::lock_guard lock(calls.mutex);
  EXPECT_EQ(calls.order, (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(std::set<long>(calls.threads.begin(), calls.threads.end()).size(), 1u);
  EXPECT_EQ(factory->threads_started(), 1);
}

// `wait` returns only once a call under way has returned; the factory's end
// waits for that call too, and a timer still pending then never runs (its
// waiters return).
TEST(SerialTimers, WaitAndTheFactoryEndWaitForACallUnderWay) {
  auto factory = std::make_shared<SerialTimerFactory>("SerialTimersEnd");
  test::Gate entered, release;
  std::atomic<bool> returned{false};
  TimerPtr busy = factory->make_timer(
      0.0,
      [&] {
        entered.open();
        release.wait();
        returned = true;
      },
      "busy");
  TimerPtr pending = factory->make_timer(3600.0, [] { FAIL() << "a pending timer ran"; }, "pending");
  TimerPtr late = factory->make_timer(0.0, [] { FAIL() << "a timer started after the end ran"; }, "late");
  busy->start();
  pending->start();
  entered.wait();
  std::atomic<bool> waited{false};
  std::thread waiter([&] {
    static_cast<SerialTimer&>(*busy).wait();
    waited = returned.load();
  });
  release.open();
  waiter.join();
  EXPECT_TRUE(waited.load()) << "wait returned before the call did";
  factory.reset();
  static_cast<SerialTimer&>(*pending).wait();
  EXPECT_TRUE(static_cast<SerialTimer&>(*pending).finished());
  // A timer made before the end and started after it never runs either.
  late->start();
  EXPECT_TRUE(static_cast<SerialTimer&>(*late).finished());
}

}  // namespace
}  // namespace qor
