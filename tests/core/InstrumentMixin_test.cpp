#include "core/qor_InstrumentMixin.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::FakeTimerFactory;
using test::LogCapture;
using test::wait_until;
using namespace std::chrono_literals;

// The end of the chains below: records the calls that reach it.
class RecordingRoot : public CueProducerInstrumentAbstract {
 public:
  void begin() override {
    if (on_root_begin) on_root_begin();
    ++root_begins;
  }
  void cease(double timeout_s) override {
    if (on_root_cease) on_root_cease();
    last_timeout = timeout_s;
    ++root_ceases;
  }
  std::function<void()> on_root_begin;
  std::function<void()> on_root_cease;
  std::atomic<int> root_begins{0};
  std::atomic<int> root_ceases{0};
  double last_timeout = -1;
};

// ---------------------------------------------------------------------------
// Periodic with a fake timer factory.

class ProbePeriodic final : public Instrument<ProbePeriodic, Periodic<RecordingRoot>> {
 public:
  static constexpr std::string_view kClassName = "ProbePeriodic";
  static constexpr std::string_view kFacility = "qor.Informers.Probe";

  void operator()() override {
    ++runs;
    if (work) work();
    Periodic::operator()();
  }
  std::optional<TimeDelta> _interval() const override {
    if (fail_interval) throw ValueError("bad interval");
    return interval;
  }
  bool _run_on_start() const override { return run_on_start; }

  std::function<void()> work;
  std::optional<TimeDelta> interval = std::chrono::milliseconds(90500);
  bool run_on_start = false;
  std::atomic<bool> fail_interval{false};
  std::atomic<int> runs{0};
};

class PeriodicTest : public ::testing::Test {
 protected:
  std::shared_ptr<ProbePeriodic> make(bool run_on_start = false) {
    auto p = std::make_shared<ProbePeriodic>();
    p->run_on_start = run_on_start;
    p->set_timer_factory(factory);
    return p;
  }
  std::shared_ptr<FakeTimerFactory> factory = std::make_shared<FakeTimerFactory>();
  LogCapture log;
};

TEST_F(PeriodicTest, RunOnStartArmsOneSecondFirstThenTheInterval) {
  auto p = make(true);
  p->begin();
  ASSERT_EQ(factory->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 1.0);
  EXPECT_EQ(factory->last()->name(), "ProbePeriodic-qor.Informers.Probe-PeriodicTimer");
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(p->runs.load(), 1);
  ASSERT_EQ(factory->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 90.5);
  EXPECT_EQ(p->root_begins.load(), 2);  // the re-arm runs the whole begin chain
  EXPECT_EQ(log.count("PeriodicBegin for ProbePeriodic Progressing with TimerName(ProbePeriodic-qor.Informers.Probe-"
                      "PeriodicTimer) and ThreadId(1001)."),
            1u);
}

TEST_F(PeriodicTest, CeaseDuringARunLetsTheWorkFinishAndArmsNothing) {
  auto p = make();
  p->begin();
  bool work_completed = false;
  p->work = [&] {
    p->cease(3000);
    work_completed = true;
  };
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_TRUE(work_completed);
  EXPECT_EQ(factory->armed_count(), 0u);
  EXPECT_EQ(factory->timers().size(), 1u);
  EXPECT_EQ(p->root_begins.load(), 1);  // the suppressed re-arm ends the chain
  EXPECT_EQ(p->root_ceases.load(), 1);
}

TEST_F(PeriodicTest, RestartAfterCeaseArmsTheIntervalAgainAndPeriodsGoOn) {
  auto p = make(true);
  p->begin();
  p->cease(3000);
  EXPECT_EQ(factory->armed_count(), 0u);
  EXPECT_TRUE(p->cease_requested());
  p->begin();  // the manager's restart: not a re-arm, so the cease is withdrawn
  EXPECT_FALSE(p->cease_requested());
  ASSERT_EQ(factory->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 90.5);  // the one-second start is spent
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(factory->armed_count(), 1u);
  EXPECT_EQ(p->runs.load(), 1);
}

TEST_F(PeriodicTest, DirectCallWhileArmedReplacesTheTimer) {
  auto p = make();
  p->begin();
  auto first = factory->last();
  (*p)();  // the informer trigger
  EXPECT_TRUE(first->cancelled());
  ASSERT_EQ(factory->armed_count(), 1u);
  EXPECT_NE(factory->last(), first);
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 90.5);
  p->cease(0.003);
  EXPECT_EQ(factory->armed_count(), 0u);
  EXPECT_FALSE(factory->fire_armed());
}

TEST_F(PeriodicTest, CeaseBeforeAnyBeginLogsAndStillPassesOn) {
  auto p = make();
  p->cease(7);
  EXPECT_EQ(log.count("PeriodicCease for ProbePeriodic is Progressing with UnexpectedException('NoneType' object has "
                      "no attribute 'cancel')."),
            1u);
  EXPECT_EQ(p->root_ceases.load(), 1);
  EXPECT_DOUBLE_EQ(p->last_timeout, 7.0);
}

TEST_F(PeriodicTest, MissingIntervalFailsBeginAndArmsNothing) {
  auto p = make();
  p->interval.reset();
  EXPECT_THROW(p->begin(), AttributeError);
  EXPECT_EQ(factory->timers().size(), 0u);
  EXPECT_EQ(p->root_begins.load(), 0);
}

TEST_F(PeriodicTest, FailingWorkIsLoggedAndTheNextPeriodIsStillArmed) {
  auto p = make();
  p->begin();
  p->work = [] { throw std::runtime_error("lookup failed"); };
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(log.count("PeriodicCall for ProbePeriodic resulted in an UnexpectedException(lookup failed)."), 1u);
  ASSERT_EQ(factory->armed_count(), 1u);
  p->work = nullptr;
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(p->runs.load(), 2);
  EXPECT_EQ(factory->armed_count(), 1u);
}

TEST_F(PeriodicTest, FailingWorkAfterCeaseDoesNotRearm) {
  auto p = make();
  p->begin();
  p->work = [&] {
    p->cease(1);
    throw std::runtime_error("late");
  };
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(factory->armed_count(), 0u);
}

TEST_F(PeriodicTest, FailingRearmIsLoggedAndEndsTheSeries) {
  auto p = make();
  p->begin();
  p->fail_interval = true;
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_EQ(log.count("PeriodicCall for ProbePeriodic resulted in an UnexpectedException(bad interval)."), 1u);
  EXPECT_EQ(factory->armed_count(), 0u);
  EXPECT_EQ(factory->timers().size(), 1u);  // no second attempt
}

TEST_F(PeriodicTest, DroppedInstrumentIsNotCalledByItsTimer) {
  auto p = make();
  p->begin();
  auto timer = factory->last();
  std::weak_ptr<ProbePeriodic> watch = p;
  p.reset();
  EXPECT_TRUE(watch.expired());
  EXPECT_TRUE(timer->cancelled());
  EXPECT_FALSE(timer->fire());
}

TEST_F(PeriodicTest, ConcurrentCallBeginCeaseAndFiringNeverArmTwoTimers) {
  auto p = make();
  p->begin();
  std::atomic<bool> go{false};
  auto loop = [&](std::function<void()> step) {
    return std::thread([&go, step] {
      while (!go.load()) std::this_thread::yield();
      for (int i = 0; i < 300; ++i) step();
    });
  };
  std::vector<std::thread> threads;
  threads.push_back(loop([&] { (*p)(); }));
  threads.push_back(loop([&] { p->begin(); }));
  threads.push_back(loop([&] { p->cease(1); }));
  threads.push_back(loop([&] { factory->fire_armed(); }));
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_EQ(factory->most_armed_at_creation(), 0u);
  EXPECT_LE(factory->armed_count(), 1u);
  p->cease(1);
  EXPECT_EQ(factory->armed_count(), 0u);
  const std::size_t made = factory->timers().size();
  for (const auto& t : factory->timers()) t->fire();
  EXPECT_EQ(factory->timers().size(), made);
}

// Real timers: every re-arm replaces the firing timer from inside its own
// callback.
TEST(PeriodicRealTimerTest, RearmsFromItsOwnTimerUntilCeased) {
  auto p = std::make_shared<ProbePeriodic>();
  p->interval = std::chrono::milliseconds(1);
  p->begin();
  EXPECT_TRUE(wait_until([&] { return p->runs.load() >= 5; }));
  p->cease(0.003);
  auto last = std::dynamic_pointer_cast<NamedTimer>(p->current_timer());
  ASSERT_TRUE(last);
  // The last timer either never fires or its re-arm is suppressed.
  EXPECT_TRUE(wait_until([&] { return !last->is_alive(); }));
  // Nothing re-armed after the cease.
  EXPECT_EQ(std::dynamic_pointer_cast<NamedTimer>(p->current_timer()), last);
}

// ---------------------------------------------------------------------------
// A thread that runs until asked to stop (a listener, say).
class StoppableThread final : public AgentThread {
 public:
  explicit StoppableThread(std::string name) : AgentThread(std::move(name)) {}
  void request_stop() override {
    {
      std::lock_guard<std::mutex> lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool join(std::optional<double> timeout_s) override {
    request_stop();
    return AgentThread::join(timeout_s);
  }

 protected:
  void run() override {
    std::unique_lock<std::mutex> lock(m_);
    cv_.wait(lock, [this] { return stop_; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  bool stop_ = false;
};

class ProbeThreaded final : public Instrument<ProbeThreaded, Threaded<RecordingRoot>> {
 public:
  static constexpr std::string_view kClassName = "ProbeThreaded";
  static constexpr std::string_view kFacility = "qor.Honeyport.Probe";
  std::shared_ptr<AgentThread> _construct_thread() override {
    if (!build) return nullptr;
    return std::make_shared<StoppableThread>(thread_name_for("Listener"));
  }
  bool build = true;
};

TEST(ThreadedTest, NullThreadStillReachesTheNextBeginAndCease) {
  LogCapture log;
  auto t = std::make_shared<ProbeThreaded>();
  t->build = false;
  t->cease(1);  // before any begin: nothing to join
  t->begin();
  EXPECT_FALSE(t->current_thread());
  t->cease(2);
  EXPECT_EQ(t->root_begins.load(), 1);
  EXPECT_EQ(t->root_ceases.load(), 2);
  EXPECT_EQ(log.count_containing("ThreadedBegin for ProbeThreaded Progressing with ThreadName("), 0u);
}

TEST(ThreadedTest, BeginWhileTheOldThreadRunsLeavesNoThreadCeaseCannotReach) {
  auto t = std::make_shared<ProbeThreaded>();
  t->begin();
  auto first = t->current_thread();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "ProbeThreaded-qor.Honeyport.Probe-Listener");
  t->begin();
  auto second = t->current_thread();
  EXPECT_NE(first, second);
  t->cease(600);
  EXPECT_FALSE(first->is_alive());
  EXPECT_FALSE(second->is_alive());
}

// ---------------------------------------------------------------------------
class ProbePeriodicThreaded final : public Instrument<ProbePeriodicThreaded, PeriodicThreaded<RecordingRoot>> {
 public:
  static constexpr std::string_view kClassName = "ProbePeriodicThreaded";
  static constexpr std::string_view kFacility = "qor.Application.Probe";
  void operator()() override {
    ++calls;
    if (work) work();
  }
  Json _interval_seconds() const override {
    if (fail_build) throw ValueError("no interval");
    std::lock_guard<std::mutex> lock(m);
    return interval;
  }
  bool _run_on_start() const override { return run_on_start; }
  void set_interval(Json value) {
    std::lock_guard<std::mutex> lock(m);
    interval = std::move(value);
  }

  mutable std::mutex m;
  Json interval = 3600;
  bool run_on_start = false;
  bool fail_build = false;
  std::function<void()> work;
  std::atomic<int> calls{0};
};

TEST(PeriodicThreadedTest, RestartBuildsAFreshThreadFromTheCurrentProperties) {
  LogCapture log;
  auto p = std::make_shared<ProbePeriodicThreaded>();
  p->begin();
  auto first = std::dynamic_pointer_cast<PeriodicThread>(p->current_thread());
  ASSERT_TRUE(first);
  EXPECT_EQ(first->name(), "ProbePeriodicThreaded-qor.Application.Probe-PeriodicThreaded");
  EXPECT_EQ(first->identification(), "PeriodicThread[ProbePeriodicThreaded]");
  EXPECT_EQ(log.count("ConstructThread for ProbePeriodicThreaded resulted in Success with IntervalSeconds(3600) and "
                      "RunOnStart(False)."),
            1u);
  EXPECT_EQ(log.count("ThreadedBegin for ProbePeriodicThreaded Progressing with ThreadName(ProbePeriodicThreaded-"
                      "qor.Application.Probe-PeriodicThreaded) and ThreadId(" +
                      std::to_string(first->ident()) + ")."),
            1u);
  // Long pause, then stop: the cease wakes the wait and the join is prompt.
  p->cease(3000);
  EXPECT_FALSE(first->is_alive());
  EXPECT_EQ(p->calls.load(), 0);

  p->set_interval(0.001);
  p->run_on_start = true;
  p->begin();
  auto second = std::dynamic_pointer_cast<PeriodicThread>(p->current_thread());
  ASSERT_TRUE(second);
  EXPECT_NE(first, second);
  EXPECT_EQ(second->interval(), Json(0.001));
  EXPECT_TRUE(wait_until([&] { return p->calls.load() >= 3; }));
  p->cease(3000);
  EXPECT_FALSE(second->is_alive());
  EXPECT_EQ(p->root_begins.load(), 2);
  EXPECT_EQ(p->root_ceases.load(), 2);
}

TEST(PeriodicThreadedTest, FailedBuildIsLoggedAndBeginCompletesWithoutAThread) {
  LogCapture log;
  auto p = std::make_shared<ProbePeriodicThreaded>();
  p->fail_build = true;
  p->begin();
  EXPECT_FALSE(p->current_thread());
  EXPECT_EQ(p->root_begins.load(), 1);
  EXPECT_EQ(log.count("ConstructThread for ProbePeriodicThreaded resulted in Failure with UnexpectedException(no "
                      "interval)."),
            1u);
  p->cease(1);
  EXPECT_EQ(p->root_ceases.load(), 1);
}

TEST(PeriodicThreadedTest, CeaseFromItsOwnThreadReturnsAtOnceAndStopsTheThread) {
  auto p = std::make_shared<ProbePeriodicThreaded>();
  p->set_interval(0.001);
  p->run_on_start = true;
  std::atomic<bool> ceased_inside{false};
  std::weak_ptr<ProbePeriodicThreaded> weak = p;
  p->work = [&ceased_inside, weak] {
    if (auto self = weak.lock()) {
      self->cease(3000);  // would wait 3000 s, or throw, if it joined itself
      ceased_inside = true;
    }
  };
  p->begin();
  auto thread = p->current_thread();
  EXPECT_TRUE(wait_until([&] { return ceased_inside.load(); }));
  EXPECT_TRUE(wait_until([&] { return !thread->is_alive(); }));
  EXPECT_EQ(p->calls.load(), 1);
  EXPECT_EQ(p->root_ceases.load(), 1);
}

TEST(PeriodicThreadedTest, DroppedInstrumentStopsItsThread) {
  auto p = std::make_shared<ProbePeriodicThreaded>();
  p->begin();
  auto thread = p->current_thread();
  p.reset();
  EXPECT_TRUE(wait_until([&] { return !thread->is_alive(); }));
}

// ---------------------------------------------------------------------------
// Order through a three-layer chain: each layer's own step comes before the
// next link's, for begin and for cease.
class ProbeChain final : public Instrument<ProbeChain, Periodic<Threaded<RecordingRoot>>> {
 public:
  static constexpr std::string_view kClassName = "ProbeChain";
  static constexpr std::string_view kFacility = "qor.Probe.Chain";
  static std::vector<std::string> DependencyList() { return {"qor.Probe.Chain.IntervalSeconds"}; }
  std::optional<TimeDelta> _interval() const override { return std::chrono::seconds(15); }
  std::shared_ptr<AgentThread> _construct_thread() override {
    events.push_back(factory->timers().size() == 1 ? "thread after timer" : "thread before timer");
    return std::make_shared<StoppableThread>("ProbeChain-Thread");
  }
  void begin() override {
    events.push_back("own begin");
    Instrument::begin();
  }
  std::shared_ptr<FakeTimerFactory> factory;
  std::vector<std::string> events;
};

TEST(MixinChainTest, BeginAndCeaseRunInChainOrder) {
  auto chain = std::make_shared<ProbeChain>();
  chain->factory = std::make_shared<FakeTimerFactory>();
  chain->set_timer_factory(chain->factory);
  chain->on_root_begin = [&] {
    chain->events.push_back(chain->current_thread() && chain->current_thread()->is_alive() ? "root after thread"
                                                                                            : "root early");
  };
  chain->on_root_cease = [&] {
    const bool timer_cancelled = chain->factory->last()->cancelled();
    const bool thread_ended = !chain->current_thread()->is_alive();
    chain->events.push_back(timer_cancelled && thread_ended ? "root after cancel and join" : "root early");
  };
  chain->begin();
  chain->cease(600);
  EXPECT_EQ(chain->events, (std::vector<std::string>{"own begin", "thread after timer", "root after thread",
                                                     "root after cancel and join"}));
  EXPECT_EQ(chain->class_name(), "ProbeChain");
  EXPECT_EQ(chain->facility(), "qor.Probe.Chain");
  EXPECT_EQ(chain->dependency_list(), (std::vector<std::string>{"qor.Probe.Chain.IntervalSeconds"}));
}

// ---------------------------------------------------------------------------
class ProbeLazy final : public Instrument<ProbeLazy, Lazy<Periodic<RecordingRoot>>>, public DelayedBegin {
 public:
  static constexpr std::string_view kClassName = "ProbeLazy";
};

TEST(MarkerTest, LazyEndsTheChainAndArmsNothing) {
  auto lazy = std::make_shared<ProbeLazy>();
  auto factory = std::make_shared<FakeTimerFactory>();
  lazy->set_timer_factory(factory);
  for (int i = 0; i < 3; ++i) {
    lazy->begin();
    lazy->cease(1);
  }
  EXPECT_EQ(factory->timers().size(), 0u);
  EXPECT_EQ(lazy->root_begins.load(), 0);
  EXPECT_EQ(lazy->root_ceases.load(), 0);
  InstrumentAbstract& base = *lazy;
  EXPECT_NE(dynamic_cast<LazyMarker*>(&base), nullptr);
  EXPECT_NE(dynamic_cast<DelayedBegin*>(&base), nullptr);
  EXPECT_EQ(dynamic_cast<MultipliedDelayedBegin*>(&base), nullptr);
  EXPECT_EQ(dynamic_cast<InstrumentSupportProvider*>(&base), nullptr);
  EXPECT_FALSE(dynamic_cast<DelayedBegin*>(&base)->delayed_begin_seconds().has_value());
}

class RecordingObservationConsumer final : public AgentObservationConsumerAbstract {
 public:
  void queue_observation(ObservationCallable callable) override { queued.push_back(std::move(callable)); }
  std::vector<ObservationCallable> queued;
};

class ProbeObserved final : public Instrument<ProbeObserved, RecordingRoot>, public AgentObservationProducerMixin {
 public:
  static constexpr std::string_view kClassName = "ProbeObserved";
  std::string identification() const override { return "Renamed"; }
  using AgentObservationProducerMixin::_produce_observation;
};

TEST(MarkerTest, ObservationProducerUnwiredLogsAndWiredQueuesTheSameCallable) {
  LogCapture log;
  auto producer = std::make_shared<ProbeObserved>();
  int produced = 0;
  auto callable = [&] {
    ++produced;
    return std::string("text");
  };
  producer->_produce_observation(callable);
  EXPECT_EQ(log.count("Default ObservationConsumer Called from Instrument(ProbeObserved)."), 1u);
  EXPECT_EQ(produced, 0);

  RecordingObservationConsumer consumer;
  producer->observation_consumer = &consumer;
  log.clear();
  producer->_produce_observation(callable);
  ASSERT_EQ(consumer.queued.size(), 1u);
  EXPECT_EQ(produced, 0);
  EXPECT_EQ(consumer.queued[0](), "text");
  EXPECT_EQ(produced, 1);
  EXPECT_EQ(log.count_containing("ObservationConsumer"), 0u);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

TEST(PeriodicOverride, TheOverrideArmsOnceAndZeroCountsAsNone) {
  auto factory = std::make_shared<test::FakeTimerFactory>();
  auto p = std::make_shared<ProbePeriodic>();
  p->run_on_start = true;
  p->set_timer_factory(factory);
  p->begin();
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 1.0);
  p->set_interval_override(std::chrono::seconds(900));
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 900.0);
  EXPECT_FALSE(p->interval_override());
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 90.5);
  p->set_interval_override(TimeDelta(0));
  ASSERT_TRUE(factory->fire_armed());
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 90.5);
  // An override set before the first arming wins over the first second.
  auto q = std::make_shared<ProbePeriodic>();
  q->run_on_start = true;
  q->set_timer_factory(factory);
  q->set_interval_override(std::chrono::milliseconds(2500));
  q->begin();
  EXPECT_DOUBLE_EQ(factory->last()->interval(), 2.5);
  p->cease(3000);
  q->cease(3000);
}

}  // namespace
}  // namespace qor
