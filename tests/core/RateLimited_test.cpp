/*
 * Drives RateLimited around two small instruments, one that counts its begins and ceases and one
 * that runs on a real periodic thread. Each event is one at_ratelimit call; the one that reaches
 * the limit within the window ceases the instrument, arms a restart timer and returns true, and
 * firing that timer normally begins the instrument again. The timer factory is a fake, so a test
 * fires the restart itself instead of waiting for it. A begin or cease from outside also ends the
 * pause, each treating the armed timer in its own way.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <optional>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::FakeClock;
using test::FakeTimerFactory;
using test::LogCapture;
using namespace std::chrono_literals;

// Sits beneath RateLimited, so its counters show the calls that come through to the instrument
// itself, whether the owner or the limiter made them. The -1 in last_timeout is a value that no
// cease here passes.
class ProbeRoot : public InstrumentAbstract {
 public:
  void begin() override { ++begins; }
  void cease(double timeout_s) override {
    ++ceases;
    last_timeout = timeout_s;
  }
  std::atomic<int> begins{0};
  std::atomic<int> ceases{0};
  double last_timeout = -1;
};

class ProbeLimited final : public Instrument<ProbeLimited, RateLimited<ProbeRoot>> {
 public:
  static constexpr std::string_view kClassName = "ProbeLimited";
  static constexpr std::string_view kFacility = "qor.Probe.Limited";
  std::optional<long long> get_ratelimit() const override { return limit; }
  std::optional<long long> limit = 3;
};

class RateLimitedTest : public ::testing::Test {
 protected:
  // Clock and factory go in before the instrument is handed out, so its first event already uses
  // them.
  std::shared_ptr<ProbeLimited> make(std::optional<long long> limit) {
    auto p = std::make_shared<ProbeLimited>();
    p->limit = limit;
    p->set_ratelimit_clock(clock.function());
    p->set_timer_factory(factory);
    return p;
  }
  FakeClock clock;
  std::shared_ptr<FakeTimerFactory> factory = std::make_shared<FakeTimerFactory>();
  LogCapture log;
};

TEST_F(RateLimitedTest, LimitReachedCeasesAndArmsTheRestartInOrder) {
  auto p = make(3);
  EXPECT_FALSE(p->at_ratelimit());
  EXPECT_FALSE(p->at_ratelimit());
  // Drops what the first two events logged, so the exact list below holds only the breach.
  log.clear();
  EXPECT_TRUE(p->at_ratelimit());
  EXPECT_TRUE(p->ratelimit_paused());
  EXPECT_EQ(p->ceases.load(), 1);
  EXPECT_DOUBLE_EQ(p->last_timeout, 3.0);
  ASSERT_EQ(factory->timers().size(), 1u);
  EXPECT_EQ(factory->last()->name(), "ProbeLimited-qor.Probe.Limited-RateLimitTimer");
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 360.0);
  // The list fixes the order: the delay is reported, the cease runs to its end, and only then is
  // the restart timer announced.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "RateLimit for ProbeLimited is Complete with Result(Reached Now) and Delay(360.0).",
                                "CeaseRateLimit for ProbeLimited Progressing.",
                                "CeaseRateLimit for ProbeLimited is Complete.",
                                "AtRateLimit for ProbeLimited Progressing with TimerName(ProbeLimited-qor.Probe."
                                "Limited-RateLimitTimer) and ThreadId(1000).",
                            }));
  // Paused: true every time, nothing counted, no second cease or timer.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(p->at_ratelimit());
  EXPECT_EQ(p->ceases.load(), 1);
  EXPECT_EQ(factory->timers().size(), 1u);
  EXPECT_EQ(log.count("RateLimit for ProbeLimited is Complete with Result(Reached Previously)."), 3u);

  // The restart begins the instrument again with a fresh count.
  ASSERT_TRUE(factory->last()->fire());
  EXPECT_EQ(p->begins.load(), 1);
  EXPECT_FALSE(p->ratelimit_paused());
  EXPECT_EQ(p->ratelimit_counter(), 0);
  EXPECT_FALSE(p->at_ratelimit());
  EXPECT_EQ(p->ratelimit_counter(), 1);
}

TEST_F(RateLimitedTest, WindowEdges) {
  struct Case {
    std::optional<long long> limit;
    std::vector<std::chrono::microseconds> offsets;  // from the first event
    std::vector<bool> expected;
  };
  // In the third case event 0 opens the window, and event 1, a microsecond past its end, only
  // resets. Event 2 opens the new window and event 3 is its second, hence true. Had the late event
  // itself opened a window, event 2 would already be true. The fourth case shows that an event
  // before the window's start resets in the same way.
  const Case cases[] = {
      {1, {0s, 0s}, {false, true}},                         // a limit of 1 acts as 2
      {2, {0s, 1s}, {false, true}},                         // the window's end belongs to it
      {2, {0s, 1s + 1us, 1s + 2us, 1s + 3us}, {false, false, false, true}},  // late: reset, then a new window
      {2, {0s, -1us, 0s, 0s}, {false, false, false, true}},  // clock set back: reset
  };
  for (const auto& c : cases) {
    auto p = make(c.limit);
    const auto start = clock.now();
    for (std::size_t i = 0; i < c.offsets.size(); ++i) {
      clock.set(start + c.offsets[i]);
      EXPECT_EQ(p->at_ratelimit(), c.expected[i]) << "limit " << *c.limit << " event " << i;
    }
    clock.set(start + 1h);
  }
}

TEST_F(RateLimitedTest, CeaseWhilePausedCancelsTheRestart) {
  auto p = make(2);
  p->at_ratelimit();
  ASSERT_TRUE(p->at_ratelimit());
  auto timer = factory->last();
  p->cease(0.003);
  EXPECT_TRUE(timer->cancelled());
  EXPECT_FALSE(p->ratelimit_paused());
  EXPECT_FALSE(timer->fire());
  EXPECT_EQ(p->begins.load(), 0);
  // One cease came from the breach and one from the owner, whose 0.003 replaces the limiter's 3.0
  // as the last timeout.
  EXPECT_EQ(p->ceases.load(), 2);
  EXPECT_DOUBLE_EQ(p->last_timeout, 0.003);
}

TEST_F(RateLimitedTest, BeginWhilePausedMakesTheOldRestartANoOp) {
  auto p = make(2);
  p->at_ratelimit();
  ASSERT_TRUE(p->at_ratelimit());
  auto timer = factory->last();
  p->begin();
  EXPECT_FALSE(p->ratelimit_paused());
  EXPECT_FALSE(timer->cancelled());  // dropped, not cancelled
  // The callback still runs, but the pause it belonged to is over, so it must not begin the
  // running instrument a second time.
  EXPECT_TRUE(timer->fire());
  EXPECT_EQ(p->begins.load(), 1);  // only the explicit begin
}

TEST_F(RateLimitedTest, BreachAfterTheOwnerCeasedNeverBeginsTheInstrument) {
  auto p = make(2);
  p->begin();
  p->cease(3000);  // the owner stops it; a late event still arrives
  p->at_ratelimit();
  ASSERT_TRUE(p->at_ratelimit());
  ASSERT_TRUE(factory->last()->fire());
  EXPECT_EQ(p->begins.load(), 1);
  p->begin();  // the owner's own restart clears the flag
  p->at_ratelimit();
  ASSERT_TRUE(p->at_ratelimit());
  ASSERT_TRUE(factory->last()->fire());
  // The first begin, the owner's restart and the timer after the second breach make 3; the first
  // timer added none, because the owner had ceased the instrument before that breach.
  EXPECT_EQ(p->begins.load(), 3);
}

TEST_F(RateLimitedTest, MissingLimitFailsTheCountedEvent) {
  auto p = make(std::nullopt);
  EXPECT_FALSE(p->at_ratelimit());  // the opening event is not tested
  // The limit is looked at only from the second event of a window on, which is also why a limit of
  // 1 acts as 2.
  EXPECT_THROW(p->at_ratelimit(), TypeError);
}

// A periodic-thread instrument that reports events from its own thread and
// hits the limit there: the self-cease must not join its own thread.
class Reporter final : public Instrument<Reporter, RateLimited<PeriodicThreaded<InstrumentAbstract>>> {
 public:
  static constexpr std::string_view kClassName = "Reporter";
  std::optional<long long> get_ratelimit() const override { return 2; }
  Json _interval_seconds() const override { return 0.001; }
  bool _run_on_start() const override { return true; }
  // Runs on the periodic thread, where the second run trips the limit and the cease happens inside
  // this call. The flag is set after at_ratelimit returns, so seeing it proves that the self-cease
  // came back.
  void operator()() override {
    if (at_ratelimit()) reached = true;
  }
  std::atomic<bool> reached{false};
};

TEST(RateLimitedRealTimerTest, SelfCeaseFromTheInstrumentsOwnThreadDoesNotDeadlock) {
  auto r = std::make_shared<Reporter>();
  auto factory = std::make_shared<FakeTimerFactory>();
  r->set_timer_factory(factory);
  r->begin();
  // The test keeps its own pointer, so it can still ask is_alive whatever the instrument does with
  // its own after ceasing.
  auto thread = r->current_thread();
  ASSERT_TRUE(test::wait_until([&] { return r->reached.load(); }));
  EXPECT_TRUE(test::wait_until([&] { return !thread->is_alive(); }));
  // Nobody fires the fake timer, so the pause lasts until the cease below ends it.
  EXPECT_TRUE(r->ratelimit_paused());
  r->cease(600);
  EXPECT_FALSE(r->ratelimit_paused());
}

}  // namespace
}  // namespace qor
