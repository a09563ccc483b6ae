/*
 * Checks PeriodicThread through start, call_soon, join and the state it reports afterwards.
 * make_thread builds the thread, the callable raises an atomic count on the worker thread, and
 * wait_until polls where the worker's progress has to be seen. The interval is either so long, or
 * null, that only a wake-up can end the wait, or so short that calls follow quickly. Callables
 * capture the test's locals by reference, so a started thread is joined or seen dead before those
 * locals go.
 */
#include "core/qor_PeriodicThread.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::wait_until;

using test::Gate;

std::shared_ptr<PeriodicThread> make_thread(std::function<void()> call, Json interval, bool run_on_start,
                                            std::string periodic_name = "Probe") {
  return std::make_shared<PeriodicThread>(std::move(periodic_name), std::move(call), std::move(interval), run_on_start,
                                          "Probe-qor.Probe-PeriodicThreaded");
}

TEST(PeriodicThreadTest, LongPauseThenStopJoinsPromptlyWithoutACall) {
  std::atomic<int> calls{0};
  auto thread = make_thread([&] { ++calls; }, 3600, false);
  thread->start();
  // True means the thread has ended. The 600 seconds are only a ceiling, well under the 3600
  // second interval, so a missed wake-up can't pass as a normal end of the wait.
  EXPECT_TRUE(thread->join(600.0));  // returns as soon as the wait is woken
  EXPECT_FALSE(thread->is_alive());
  EXPECT_EQ(calls.load(), 0);
}

TEST(PeriodicThreadTest, RunOnStartCallsAtOnceAndNoneIntervalWaitsForTheStop) {
  // With null no interval can run out, so the single call comes from run_on_start alone.
  for (const Json& interval : {Json(3600), Json(nullptr)}) {
    std::atomic<int> calls{0};
    auto thread = make_thread([&] { ++calls; }, interval, true);
    thread->start();
    EXPECT_TRUE(wait_until([&] { return calls.load() == 1; }));
    EXPECT_TRUE(thread->join(600.0));
    EXPECT_EQ(calls.load(), 1) << interval;
  }
}

TEST(PeriodicThreadTest, ShortIntervalKeepsCallingUntilJoined) {
  std::atomic<int> calls{0};
  auto thread = make_thread([&] { ++calls; }, 0.002, false);
  thread->start();
  EXPECT_TRUE(wait_until([&] { return calls.load() >= 3; }));
  EXPECT_TRUE(thread->join(600.0));
  // Read after the join, when the worker can no longer raise the count; the second read would
  // differ only if a call ran on past the join.
  const int at_stop = calls.load();
  EXPECT_FALSE(thread->is_alive());
  EXPECT_EQ(calls.load(), at_stop);
}

// `call_soon` ends a long wait with one call; one asked for during a call is
// kept for the next wait; after the stop it calls nothing.
TEST(PeriodicThreadTest, CallSoonEndsTheWaitWithOneCall) {
  for (const Json& interval : {Json(3600), Json(nullptr)}) {
    SCOPED_TRACE(interval.dump());
    // The two gates pin the second request inside the first call: in_call opens once the worker is
    // in it, and release holds it there until the test has asked again. Without them the request
    // could land before the call began, which is a different case.
    Gate in_call;
    Gate release;
    std::atomic<int> calls{0};
    auto thread = make_thread(
        [&] {
          if (++calls == 1) {
            in_call.open();
            release.wait();
          }
        },
        interval, false);
    thread->start();
    thread->call_soon();
    in_call.wait();
    thread->call_soon();  // during the first call
    release.open();
    EXPECT_TRUE(wait_until([&] { return calls.load() == 2; }));
    EXPECT_TRUE(thread->join(600.0));
    thread->call_soon();
    EXPECT_EQ(calls.load(), 2);
  }
}

TEST(PeriodicThreadTest, TimedJoinDuringACallReturnsAndNoFurtherCallStarts) {
  Gate gate;
  std::atomic<int> calls{0};
  auto thread = make_thread([&] {
    ++calls;
    gate.wait();
  }, 0.001, true);
  thread->start();
  ASSERT_TRUE(wait_until([&] { return calls.load() == 1; }));
  // The worker is blocked in gate.wait, so this join times out and returns false. The stop stays
  // requested: once the gate opens the loop ends without a second call, although the interval is
  // just 0.001.
  EXPECT_FALSE(thread->join(0.01));
  EXPECT_TRUE(thread->is_alive());
  gate.open();
  EXPECT_TRUE(wait_until([&] { return !thread->is_alive(); }));
  EXPECT_EQ(calls.load(), 1);
}

TEST(PeriodicThreadTest, FailingCallableIsLoggedPerCallAndKeepsItsSchedule) {
  test::LogCapture log;
  std::atomic<int> calls{0};
  auto thread = make_thread([&] {
    ++calls;
    throw std::runtime_error("scan failed");
  }, 0.001, true, "ListeningPortAuditingInstrument");
  thread->start();
  const std::string line =
      "ChainToCallable for PeriodicThread[ListeningPortAuditingInstrument] resulted in an "
      "UnexpectedException(scan failed).";
  EXPECT_TRUE(wait_until([&] { return log.count(line) >= 3; }));
  EXPECT_TRUE(thread->join(600.0));
  // Compared after the join, when neither number can move: one line for each call.
  EXPECT_EQ(log.count(line), static_cast<std::size_t>(calls.load()));
}

TEST(PeriodicThreadTest, JoinFromInsideTheCallableDoesNotBlockAndEndsTheLoop) {
  test::LogCapture log;
  std::atomic<int> calls{0};
  std::shared_ptr<PeriodicThread> thread;
  std::mutex m;
  {
    // Held until start has returned, so the callable, which runs at once, can't copy the pointer
    // and join before then.
    std::lock_guard<std::mutex> lock(m);
    thread = make_thread([&] {
      ++calls;
      std::shared_ptr<PeriodicThread> self;
      {
        std::lock_guard<std::mutex> inner(m);
        self = thread;
      }
      // This join throws instead of waiting for its own thread, and the loop logs the error like
      // that of any failing callable. The stop is requested all the same, so the count stays at 1.
      self->join(3000.0);
    }, 0.001, true);
    thread->start();
  }
  EXPECT_TRUE(wait_until([&] { return !thread->is_alive(); }));
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(log.count("ChainToCallable for PeriodicThread[Probe] resulted in an UnexpectedException(cannot join "
                      "current thread)."),
            1u);
}

TEST(PeriodicThreadTest, IdentificationAndTimeoutText) {
  EXPECT_EQ(make_thread({}, 1, true, "ListeningPortAuditingInstrument")->identification(),
            "PeriodicThread[ListeningPortAuditingInstrument]");
  // An empty name drops the brackets too.
  EXPECT_EQ(make_thread({}, 1, true, "")->identification(), "PeriodicThread");
  EXPECT_EQ(timeout_text(3.0), "3");
  EXPECT_EQ(timeout_text(0.003), "0.003");
  EXPECT_EQ(timeout_text(std::nullopt), "None");
}

TEST(PeriodicThreadTest, SecondJoinOnAnEndedThreadReturnsAtOnce) {
  auto thread = make_thread([] {}, 3600, false);
  thread->start();
  EXPECT_TRUE(thread->join(600.0));
  EXPECT_TRUE(thread->join(600.0));
  EXPECT_TRUE(thread->_check_cease());
}

}  // namespace
}  // namespace qor
