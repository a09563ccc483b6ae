/*
 * Drives InstrumentManager through registration, delayed begins, restarts, triggers and staged
 * shutdown. Fake instruments write their actions to one shared Journal, so order can be compared
 * across instruments; the captured log is the second record, for counts and contained failures.
 * The fixture's timers, clock and sleeper are fakes too: a delayed begin runs when a test fires
 * its timer, and a sleep just moves the clock. Registering an instrument without a delay begins
 * it, so a test that cares about later steps clears the journal first.
 */
#include "core/qor_InstrumentManager.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/qor_InstrumentMixin.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// What the fake instruments did, in order, across all of them.
using qor::test::Journal;

// Each action writes its journal entry first, then runs the optional callback, then throws if its
// flag is set. A failing step therefore still shows in the journal, and whatever a callback causes
// is listed after the step that caused it.
class FakeInstrument : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(FakeInstrument)
  FakeInstrument(Journal& journal, std::string name, std::optional<std::string> facility,
                 std::vector<std::string> dependencies = {})
      : journal_(journal), name_(std::move(name)), facility_(std::move(facility)),
        dependencies_(std::move(dependencies)) {}
  std::string identification() const override { return name_; }
  std::optional<std::string> facility() const override { return facility_; }
  std::vector<std::string> dependency_list() const override { return dependencies_; }
  std::vector<std::string> feeds_list() const override { return feeds; }
  void begin() override {
    journal_.add("begin " + name_);
    if (on_begin) on_begin();
    if (fail_begin) throw ValueError("begin failed");
  }
  void cease(double timeout) override {
    // The timeout is part of the entry, so a test can tell a restart, which ceases with 3000.0,
    // from a shutdown with a timeout of its own such as 0.003.
    journal_.add("cease " + name_ + " " + py_float_repr(timeout));
    if (on_cease) on_cease();
    if (fail_cease) throw ValueError("cease failed");
  }
  void operator()() override {
    journal_.add("call " + name_);
    if (on_call) on_call();
    if (fail_call) throw ValueError("call failed");
  }
  bool fail_begin = false;
  bool fail_cease = false;
  bool fail_call = false;
  // Facilities that this instrument feeds. A test sets it before registration, and the order of
  // shutdown depends on it.
  std::vector<std::string> feeds;
  std::function<void()> on_cease;
  std::function<void()> on_call;
  std::function<void()> on_begin;

 protected:
  // A reference, so the journal must outlive the instrument; the fixture declares its journal
  // before the manager, which is therefore destroyed first.
  Journal& journal_;
  std::string name_;
  std::optional<std::string> facility_;
  std::vector<std::string> dependencies_;
};

// Its hook entry names both the provider and the instrument it was shown, which makes the pairing
// and the order visible.
class FakeProvider : public FakeInstrument, public PostRegisterHookProvider {
 public:
  using FakeInstrument::FakeInstrument;
  void post_register_hook(InstrumentAbstract& instrument) override {
    journal_.add("hook " + name_ + " sees " + instrument.identification());
  }
};

// Has two separate ways to stop: the manager calls cease_support ahead of cease, and in a full
// shutdown the other instruments are ceased between the two.
class FakeSupport : public FakeInstrument, public InstrumentSupportProvider {
 public:
  using FakeInstrument::FakeInstrument;
  void cease_support() override {
    journal_.add("cease_support " + name_);
    if (fail_cease_support) throw ValueError("cease_support failed");
  }
  bool fail_cease_support = false;
};

class FakeHeartbeat : public FakeSupport, public HeartbeatInstrumentKind {
 public:
  using FakeSupport::FakeSupport;
  // Writes an entry other than "begin", so a test can see that the manager started the heartbeat
  // by trigger and not by begin.
  void trigger(bool start) override { journal_.add("heartbeat " + name_ + (start ? " True" : " False")); }
};

// Asks for its begin to be put off. The delay may be nullopt, which lets a test register an
// instrument that has no delay to give.
class FakeDelayed : public FakeInstrument, public DelayedBegin {
 public:
  FakeDelayed(Journal& j, std::string name, std::optional<std::string> facility, std::optional<double> delay)
      : FakeInstrument(j, std::move(name), std::move(facility)), delay_(delay) {}
  std::optional<double> delayed_begin_seconds() override { return delay_; }

 private:
  std::optional<double> delay_;
};

// Adds a multiplier to the delay, for the case where instruments of one facility are spread out in
// time.
class FakeMultiplied : public FakeInstrument, public MultipliedDelayedBegin {
 public:
  FakeMultiplied(Journal& j, std::string name, std::string facility, double delay, double multiplier)
      : FakeInstrument(j, std::move(name), std::move(facility)), delay_(delay), multiplier_(multiplier) {}
  std::optional<double> delayed_begin_seconds() override { return delay_; }
  std::optional<double> delayed_begin_multiplier() override { return multiplier_; }

 private:
  double delay_;
  double multiplier_;
};

class FakeLazy : public Lazy<FakeInstrument> {
 public:
  using Lazy<FakeInstrument>::Lazy;
};

// Has the instrument_manager pointer that the manager's own hook is expected to fill.
class WantsManager : public FakeInstrument, public WantsInstrumentManager {
 public:
  using FakeInstrument::FakeInstrument;
};

class InstrumentManagerTest : public ::testing::Test {
 protected:
  template <class T, class... A>
  std::shared_ptr<T> make(A&&... args) {
    return std::make_shared<T>(journal, std::forward<A>(args)...);
  }
  // Enters the manager through its change handler, as a stored setting would. The tests look at
  // the key; the value 1 plays no part in what they expect.
  void store(const std::string& key) { manager.settings_change_reception_handler(settings, key, SettingValue(1)); }

  test::LogCapture log;
  Journal journal;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  test::FakeClock clock;
  std::vector<double> sleeps;
  // Declared after the timers, clock and sleeps because its initializer uses the first two and its
  // sleeper writes to the last two. The sleeper returns at once and advances the fake clock, so a
  // wait of many seconds takes no real time.
  InstrumentManager manager{timers, clock.function(), [this](double s) {
                              sleeps.push_back(s);
                              clock.advance(std::chrono::microseconds(static_cast<long long>(s * 1e6)));
                            }};
  ObelonAgentSettings settings;
};

TEST_F(InstrumentManagerTest, TextFormCountsEachRegistry) {
  EXPECT_EQ(manager.py_repr(),
            "InstrumentManager[UserInstrumentCount:0, InstrumentCount:0, SupportProviderInstrumentCount:0]");
  manager.register_instrument(make<FakeInstrument>("a1", "qor.A"));
  manager.register_instrument(make<FakeInstrument>("b1", "qor.B"));
  manager.register_instrument(make<FakeInstrument>("a2", "qor.A"));
  manager.register_instrument(make<FakeSupport>("s1", "qor.S"));
  manager.register_instrument(make<FakeSupport>("s2", "qor.S"));
  manager.register_user("alice", make<FakeInstrument>("u1", "qor.U"));
  manager.register_user("alice", make<FakeInstrument>("u2", "qor.V"));
  manager.register_user("bob", make<FakeInstrument>("u3", "qor.U"));
  EXPECT_EQ(manager.py_repr(),
            "InstrumentManager[UserInstrumentCount:3, InstrumentCount:3, SupportProviderInstrumentCount:2]");
  // Per-user first, then by facility in first-filing order, then support.
  std::vector<std::string> order;
  for (const auto& i : manager.all_instruments()) order.push_back(i->identification());
  // a2 comes before b1 although it was registered later, because the walk goes by facility and
  // qor.A was filed first.
  EXPECT_EQ(order, (std::vector<std::string>{"u1", "u2", "u3", "a1", "a2", "b1", "s1", "s2"}));
  EXPECT_EQ(log.count("Register Instrument with Facility(qor.S) and Identity(s2) is Complete with Count(2)."), 1u);
  EXPECT_EQ(log.count("Register Instrument with Facility(qor.A) and Identity(a2) is Complete with Count(3)."), 1u);
  EXPECT_EQ(log.count("RegisterUserInstrument with UserName(bob) and Facility(qor.U) and Identity(u3) is Complete "
                      "with Count(3)."),
            1u);
}

// An instrument is shown to the providers before it begins, start-up providers first. A registered
// provider sees neither itself nor anything registered earlier: p1 gets no entry for p1, and p2
// sees only wants.
TEST_F(InstrumentManagerTest, ProvidersSeeOnlyLaterInstrumentsInTheOrderAdded) {
  // Handed over as a raw pointer to a local object, so it has to stay alive for the registrations
  // that follow.
  FakeProvider startup(journal, "startup", "qor.Startup");
  manager.add_post_register_hook_provider(&startup);
  // The manager is a hook provider too. It writes nothing to the journal; its effect is the
  // instrument_manager pointer checked below.
  manager.add_post_register_hook_provider(&manager);
  auto p1 = make<FakeProvider>("p1", "qor.P");
  auto plain = make<FakeInstrument>("plain", "qor.X");
  auto p2 = make<FakeProvider>("p2", "qor.P");
  auto wants = make<WantsManager>("wants", "qor.W");
  manager.register_instrument(p1);
  manager.register_instrument(plain);
  manager.register_instrument(p2);
  manager.register_instrument(wants);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{
                                   "hook startup sees p1", "begin p1",
                                   "hook startup sees plain", "hook p1 sees plain", "begin plain",
                                   "hook startup sees p2", "hook p1 sees p2", "begin p2",
                                   "hook startup sees wants", "hook p1 sees wants", "hook p2 sees wants",
                                   "begin wants"}));
  EXPECT_EQ(wants->instrument_manager, &manager);
  // The start-up providers are never filed or counted.
  EXPECT_EQ(manager._get_instrument_dict_sum_len(), 4);
  EXPECT_THROW(manager.add_post_register_hook_provider(nullptr), TypeError);
}

// A begin that throws does not undo the filing: the failed instrument is still counted, which is
// why the next one logs Count(2).
TEST_F(InstrumentManagerTest, FailingBeginIsLoggedAndRegistrationGoesOn) {
  auto bad = make<FakeInstrument>("bad", "qor.Bad");
  bad->fail_begin = true;
  manager.register_instrument(bad);
  manager.register_instrument(make<FakeInstrument>("good", "qor.Good"));
  EXPECT_EQ(log.count_containing("ApplyPostRegisterHooks for InstrumentManager[UserInstrumentCount:0, "
                                 "InstrumentCount:1, SupportProviderInstrumentCount:0] is Complete with "
                                 "LastStep(Begin) and Facility(qor.Bad) and UnexpectedException(begin failed)."),
            1u);
  EXPECT_EQ(log.count("Register Instrument with Facility(qor.Good) and Identity(good) is Complete with Count(2)."), 1u);
}

TEST_F(InstrumentManagerTest, DelayedBeginsRunFromTheirTimers) {
  auto delayed = make<FakeDelayed>("d", "qor.D", 2.9);
  manager.register_instrument(delayed);
  EXPECT_TRUE(journal.entries().empty());  // not begun during registration
  ASSERT_EQ(timers->timers().size(), 1u);
  auto timer = timers->last();
  EXPECT_EQ(timer->name(), "InstrumentManager-qor.D-DelayedBeginTimer");
  // The timer gets the full 2.9 seconds, while the log line shows the delay cut to whole seconds.
  EXPECT_DOUBLE_EQ(timer->interval(), 2.9);
  EXPECT_EQ(manager.delayed_begin_pending(), 1u);
  EXPECT_EQ(log.count_containing("in Seconds(2) with TargetTime("), 1u);
  ASSERT_TRUE(timer->fire());
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"begin d"}));
  // The entry leaves the pending list once its timer has run, after a failed begin as well as a
  // successful one.
  EXPECT_EQ(manager.delayed_begin_pending(), 0u);
  EXPECT_EQ(log.count_containing("and Facility(qor.D) and Result(Success)."), 1u);
  EXPECT_TRUE(manager.delayed_begin_multipliers().empty());
}

// The interval is delay times multiplier times a counter that starts at 1 for each facility: 10 x
// 1.5 gives 15, then 30, then 45. The table holds the next counter value, so three registrations
// leave qor.X at 4 and one leaves qor.Y at 2.
TEST_F(InstrumentManagerTest, MultipliedDelaysGrowPerFacility) {
  for (int i = 0; i < 3; ++i) manager.register_instrument(make<FakeMultiplied>("x", "qor.X", 10.0, 1.5));
  manager.register_instrument(make<FakeMultiplied>("y", "qor.Y", 10.0, 1.5));
  std::vector<double> intervals;
  for (const auto& t : timers->timers()) intervals.push_back(t->interval());
  EXPECT_EQ(intervals, (std::vector<double>{15.0, 30.0, 45.0, 15.0}));
  EXPECT_EQ(manager.delayed_begin_multipliers(),
            (std::vector<std::pair<std::string, long long>>{{"qor.X", 4}, {"qor.Y", 2}}));
  // Same facility, same timer name.
  EXPECT_EQ(timers->timers()[0]->name(), timers->timers()[1]->name());
}

// The two failures end in different places. A missing delay is thrown to whoever registers the
// instrument and leaves nothing pending; a begin that throws inside the timer is logged there,
// since no caller is waiting for it.
TEST_F(InstrumentManagerTest, DelayedBeginFailuresAreContained) {
  auto none_delay = make<FakeDelayed>("n", "qor.N", std::nullopt);
  EXPECT_THROW(manager.register_instrument(none_delay), TypeError);
  EXPECT_EQ(manager.delayed_begin_pending(), 0u);

  auto failing = make<FakeDelayed>("f", "qor.F", 1.0);
  failing->fail_begin = true;
  manager.register_instrument(failing);
  ASSERT_TRUE(timers->last()->fire());
  EXPECT_EQ(manager.delayed_begin_pending(), 0u);
  EXPECT_EQ(log.count_containing("and Facility(qor.F) and Result(UnexpectedException::begin failed)."), 1u);
}

TEST_F(InstrumentManagerTest, WaitForDelayedBeginAimsAtTheLastTarget) {
  // No pending begin: returns at once without asking the callable.
  bool asked = false;
  manager.wait_for_delayed_begin([&] { return asked = true; });
  EXPECT_FALSE(asked);

  manager.register_instrument(make<FakeDelayed>("d", "qor.D", 10.0));
  auto timer = timers->last();
  // The fake sleeper moves the clock; the timer fires once the target passed.
  int checks = 0;
  // Asked before each sleep; true would end the wait. The checks come at 0, 3, 6, 9 and 11 seconds
  // of fake time, and the target is at 10, so the timer fires in the fifth.
  manager.wait_for_delayed_begin([&] {
    if (++checks > 1 && clock.now() >= manager.delayed_begin_last_time()) timer->fire();
    return false;
  });
  // Three full steps, then the 1 s left plus 1; the timer fires during the
  // check that follows, so the last line shows Count(0) and its sleep is
  // the 1 s past the target minus 1.
  ASSERT_EQ(sleeps.size(), 5u);
  EXPECT_EQ(sleeps[0], 3.0);
  EXPECT_EQ(sleeps[1], 3.0);
  EXPECT_EQ(sleeps[2], 3.0);
  // Compared with a tolerance because these sleeps are worked out from clock times, and the
  // sleeper cuts its steps to whole microseconds.
  EXPECT_NEAR(sleeps[3], 2.0, 1e-6);
  EXPECT_NEAR(sleeps[4], 0.0, 1e-6);
  EXPECT_EQ(log.count_containing("Waiting on Delayed Begin with Count(1) and LastTargetTime("), 4u);
  EXPECT_EQ(log.count_containing("Waiting on Delayed Begin with Count(0) and LastTargetTime("), 1u);

  // A teardown already requested stops the wait at once.
  manager.register_instrument(make<FakeDelayed>("e", "qor.E", 10.0));
  sleeps.clear();
  manager.wait_for_delayed_begin([] { return true; });
  EXPECT_TRUE(sleeps.empty());
}

// A restart walks per-user instruments first, then the others, then support instruments. The key
// that a lists twice restarts it once, and the lazy instrument is left alone although it depends
// on the key.
TEST_F(InstrumentManagerTest, RestartOnlyDependentsOfTheKeyInWalkOrder) {
  auto a = make<FakeInstrument>("a", "qor.A", std::vector<std::string>{"qor.K", "qor.K"});
  auto b = make<FakeInstrument>("b", "qor.B", std::vector<std::string>{"qor.Other"});
  auto lazy = make<FakeLazy>("lazy", "qor.L", std::vector<std::string>{"qor.K"});
  auto support = make<FakeSupport>("s", "qor.S", std::vector<std::string>{"qor.K"});
  auto user = make<FakeInstrument>("u", "qor.U", std::vector<std::string>{"qor.K"});
  // The support instrument is registered first and still restarts last, so the order comes from
  // the registries and not from the time of registration.
  manager.register_instrument(support);
  manager.register_instrument(a);
  manager.register_instrument(b);
  manager.register_instrument(lazy);
  manager.register_user("alice", user);
  journal.clear();

  store("qor.K");
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cease u 3000.0", "begin u", "cease a 3000.0", "begin a",
                                                         "cease_support s", "cease s 3000.0", "begin s"}));
  journal.clear();
  // Keys are matched whole and with their case: a different letter case, a shorter key and a
  // longer key restart nothing.
  for (const char* key : {"qor.k", "qor.", "qor.KK"}) store(key);
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(log.count("Restart Instrument with Dependency(qor.k) is Complete with LastStep(Release Lock)."), 1u);
}

TEST_F(InstrumentManagerTest, RestartGoesOnAfterAFailingBeginAndUsesTheHeartbeatTrigger) {
  auto bad = make<FakeInstrument>("bad", "qor.A", std::vector<std::string>{"qor.K"});
  auto good = make<FakeInstrument>("good", "qor.A", std::vector<std::string>{"qor.K"});
  auto heartbeat = make<FakeHeartbeat>("hb", "qor.Heartbeat",
                                       std::vector<std::string>{"qor.K"});
  manager.register_instrument(bad);
  manager.register_instrument(good);
  manager.register_instrument(heartbeat);
  // Set after registration, so that the first begin succeeds and just the one in the restart
  // fails.
  bad->fail_begin = true;
  journal.clear();
  store("qor.K");
  // The failing begin does not keep good from its restart. The heartbeat goes through
  // cease_support and cease like other support instruments, but is started again by trigger(true)
  // in place of begin.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"cease bad 3000.0", "begin bad", "cease good 3000.0", "begin good",
                                      "cease_support hb", "cease hb 3000.0", "heartbeat hb True"}));
  EXPECT_EQ(log.count_containing("Result(UnexpectedExeception::begin failed)."), 1u);
  EXPECT_EQ(log.count("Restart Instrument with Dependency(qor.K) is Complete."), 1u);
}

// An instrument that stores a setting from its own thread is restarted
// without joining that thread and without waiting out the cease timeout.
class SelfStoringInstrument : public Instrument<SelfStoringInstrument, PeriodicThreaded<InstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "SelfStoringInstrument";
  static constexpr std::string_view kFacility = "qor.SelfStoring";
  static std::vector<std::string> DependencyList() { return {"qor.SelfStoring.Key"}; }
  std::function<void()> work;
  // Atomic because the instrument's own thread changes these counters while the test thread reads
  // them.
  std::atomic<int> calls{0};
  std::atomic<int> begins{0};
  void begin() override {
    ++begins;
    Instrument::begin();
  }
  void operator()() override {
    // Only the first call does the work. If later calls stored the key as well, each would ask for
    // another restart and the count of begins would not stay at 2.
    if (++calls == 1 && work) work();
  }

 protected:
  // A short period, so that the first call comes soon after begin.
  Json _interval_seconds() const override { return 0.01; }
};

TEST_F(InstrumentManagerTest, RestartFromTheInstrumentsOwnThreadDoesNotSelfJoin) {
  auto instrument = std::make_shared<SelfStoringInstrument>();
  std::atomic<bool> stored{false};
  // Set before registration, because registering starts the thread that reads it. The store runs
  // on that thread, so the restart has to cease the instrument from inside its own call.
  instrument->work = [&] {
    store("qor.SelfStoring.Key");
    stored = true;
  };
  manager.register_instrument(instrument);
  // The flag is set after store returns, so by then the restart is over and begins holds the one
  // from registration and the one from the restart.
  ASSERT_TRUE(test::wait_until([&] { return stored.load(); }));
  EXPECT_EQ(instrument->begins.load(), 2);
  EXPECT_EQ(log.count_containing("and Identity(SelfStoringInstrument) is Complete with Result(Success)."), 1u);
  // Stops the thread while the locals captured by work are still alive.
  instrument->cease(5.0);
}

// Informers are chosen by the facility prefix "qor.Informers." with its final dot, so
// "qor.Informers" and "qor.InformersX.A" are not called. The calls go by facility, which puts
// third ahead of failing, and a call that throws is logged without stopping the rest.
TEST_F(InstrumentManagerTest, TriggersCallInformersOutsideTheLockAndSurviveFailures) {
  auto first = make<FakeInstrument>("first", "qor.Informers.A");
  auto failing = make<FakeInstrument>("failing", "qor.Informers.B");
  auto third = make<FakeInstrument>("third", "qor.Informers.A");
  auto not_informer = make<FakeInstrument>("plain", "qor.Informers");
  auto lookalike = make<FakeInstrument>("lookalike", "qor.InformersX.A");
  failing->fail_call = true;
  manager.register_instrument(first);
  manager.register_instrument(failing);
  manager.register_instrument(third);
  manager.register_instrument(not_informer);
  manager.register_instrument(lookalike);
  journal.clear();
  // An informer that stores a setting re-enters the manager through the
  // change hook; with the lock held this would deadlock or throw.
  auto storing = make<FakeInstrument>("storing", "qor.Informers.C", std::vector<std::string>{"qor.Z"});
  // The instrument depends on the key it stores, so its own restart shows in the journal right
  // after its call.
  storing->on_call = [&] { store("qor.Z"); };
  manager.register_instrument(storing);
  journal.clear();
  manager.trigger_informers();
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"call first", "call third", "call failing", "call storing",
                                                         "cease storing 3000.0", "begin storing"}));
  EXPECT_EQ(log.count_containing("Identity(failing) and UnexpectedException(call failed)."), 1u);
}

TEST_F(InstrumentManagerTest, HeartbeatIsTheFirstHeartbeatSupportInstrument) {
  // With no heartbeat registered the trigger logs a failure and returns without throwing.
  manager.trigger_heartbeat(true);
  EXPECT_EQ(log.count("SelectHeartbeat for InstrumentManager resulted in Failure."), 1u);
  manager.register_instrument(make<FakeSupport>("other", "qor.S"));
  manager.register_instrument(make<FakeHeartbeat>("hb1", "qor.Heartbeat"));
  manager.register_instrument(make<FakeHeartbeat>("hb2", "qor.Heartbeat"));
  journal.clear();
  manager.trigger_heartbeat(false);
  // The plain support instrument is passed over although it came first, and hb2 is not triggered
  // because hb1 was registered before it.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"heartbeat hb1 False"}));
}

TEST_F(InstrumentManagerTest, SupportedSettingsSkipSupportInstrumentsButKeepTheHeartbeatKey) {
  // The heartbeat timeout key is in the set even when nothing is registered. The keys of support
  // instruments are not collected, so qor.Observer.Enabled stays out below.
  EXPECT_EQ(manager.get_supported_settings(), (std::set<std::string>{"qor.Application.Heartbeat.TimeoutSeconds"}));
  manager.register_instrument(make<FakeInstrument>("a", "qor.A", std::vector<std::string>{"qor.K1", "qor.K2"}));
  manager.register_instrument(make<FakeInstrument>("b", "qor.B", std::vector<std::string>{"qor.K2"}));
  manager.register_instrument(make<FakeSupport>("s", "qor.S", std::vector<std::string>{"qor.Observer.Enabled"}));
  manager.register_user("u", make<FakeInstrument>("u", "qor.U", std::vector<std::string>{"qor.K3"}));
  EXPECT_EQ(manager.get_supported_settings(),
            (std::set<std::string>{"qor.Application.Heartbeat.TimeoutSeconds", "qor.K1", "qor.K2", "qor.K3"}));
}

TEST_F(InstrumentManagerTest, StagedShutdownOrder) {
  auto sa = make<FakeSupport>("A", "qor.S");
  auto sb = make<FakeSupport>("B", "qor.S");
  auto a1 = make<FakeInstrument>("a1", "qor.A");
  auto a2 = make<FakeInstrument>("a2", "qor.A");
  auto b1 = make<FakeInstrument>("b1", "qor.B");
  auto u1 = make<FakeInstrument>("u1", "qor.U");
  auto delayed = make<FakeDelayed>("d", "qor.D", 60.0);
  // The list is typed as InstrumentPtr because its elements have different classes.
  for (auto& i : std::vector<InstrumentPtr>{sa, sb, a1, a2, b1}) manager.register_instrument(i);
  manager.register_user("alice", u1);
  manager.register_instrument(delayed);
  a1->fail_cease = true;
  journal.clear();
  manager.jettison_all(0.003);
  // Support instruments get cease_support first, newest first; then users, then facilities in
  // registration order; and at the end the support instruments are ceased, again newest first.
  // Inside a facility the newest goes first as well, so a2 precedes a1. The failing cease of a1
  // does not stop b1, and d is ceased although its begin was still pending.
  EXPECT_EQ(journal.entries(),
            (std::vector<std::string>{"cease_support B", "cease_support A", "cease u1 0.003", "cease a2 0.003",
                                      "cease a1 0.003", "cease b1 0.003", "cease d 0.003", "cease B 0.003",
                                      "cease A 0.003"}));
  EXPECT_TRUE(timers->last()->cancelled());
  // A cancelled timer refuses to run, so d cannot begin after the shutdown.
  EXPECT_FALSE(timers->last()->fire());
  EXPECT_EQ(manager.delayed_begin_pending(), 1u);  // the cancelled entry stays
  // The bookmark names the last instrument that the shutdown reached, here A in the final support
  // stage.
  EXPECT_EQ(manager.jettison_bookmark(), "SupportInstrument(A)");
  EXPECT_EQ(log.count("Jettison Instrument  with Identity(a1) resulted in an UnexpectedException(cease failed)."), 1u);
  EXPECT_EQ(log.count("Jettison Instruments with Facility(qor.A) is Complete."), 1u);
  EXPECT_EQ(log.count("Jettison Instruments with Selector(All) is Complete."), 1u);
}

// The facility stage ceases every facility after the facilities whose
// instruments feed it, and otherwise keeps the registration order (an
// instrument that feeds its own facility, or one nobody registered, changes
// nothing; a ring goes once nothing else can, in its registration order).
TEST_F(InstrumentManagerTest, EachFacilityCeasesAfterTheFacilitiesThatFeedIt) {
  struct Entry {
    std::string name;
    std::string facility;
    std::vector<std::string> feeds;
  };
  struct Case {
    const char* label;
    std::vector<Entry> registered;  // in registration order
    std::vector<std::string> ceased;
  };
  // In the backwards chain, c waits for b and b waits for a, which gives a, b, c against the
  // registration order. In the row with two instruments in one facility, a single feeding
  // instrument holds back the sink for the whole facility, and s2 precedes s1 because the newest
  // goes first.
  const std::vector<Case> cases{
      {"no feeds: registration order", {{"a", "qor.A", {}}, {"b", "qor.B", {}}}, {"a", "b"}},
      {"a consumer registered before its producer",
       {{"consumer", "qor.Sink", {}}, {"other", "qor.Other", {}}, {"producer", "qor.Source", {"qor.Sink"}}},
       {"other", "producer", "consumer"}},
      {"a chain registered backwards",
       {{"c", "qor.C", {}}, {"b", "qor.B", {"qor.C"}}, {"a", "qor.A", {"qor.B"}}},
       {"a", "b", "c"}},
      {"two producers of one consumer, one already before it",
       {{"p1", "qor.P1", {"qor.Sink"}}, {"sink", "qor.Sink", {}}, {"p2", "qor.P2", {"qor.Sink"}}},
       {"p1", "p2", "sink"}},
      {"one instrument of a facility feeds, the other not",
       {{"sink", "qor.Sink", {}}, {"s1", "qor.Source", {}}, {"s2", "qor.Source", {"qor.Sink"}}},
       {"s2", "s1", "sink"}},
      {"itself and an unregistered facility",
       {{"a", "qor.A", {"qor.A", "qor.Nowhere"}}, {"b", "qor.B", {}}},
       {"a", "b"}},
      {"a ring after a facility free to go",
       {{"a", "qor.A", {"qor.B"}}, {"b", "qor.B", {"qor.A"}}, {"c", "qor.C", {}}},
       {"c", "a", "b"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A manager for each case, so that no facility from an earlier row is still registered.
    InstrumentManager shutdown{timers, clock.function(), [](double) {}};
    for (const Entry& e : c.registered) {
      auto instrument = make<FakeInstrument>(e.name, e.facility);
      instrument->feeds = e.feeds;
      shutdown.register_instrument(instrument);
    }
    journal.clear();
    shutdown.jettison_all(0.003);
    std::vector<std::string> ceased;
    for (const std::string& entry : journal.entries()) {
      // Cuts the name out of an entry: in "cease p1 0.003" the last space is at 8, so two
      // characters are taken from position 6. The space in the prefix keeps cease_support entries
      // out.
      if (entry.rfind("cease ", 0) == 0) ceased.push_back(entry.substr(6, entry.rfind(' ') - 6));
    }
    EXPECT_EQ(ceased, c.ceased);
  }
}

// Each user's instruments leave the registry at that user's turn: while the
// first user's are ceased, the second user's are still registered.
TEST_F(InstrumentManagerTest, ShutdownTakesEachUserAtTheirTurn) {
  auto u1 = make<FakeInstrument>("u1", "qor.U");
  auto u2 = make<FakeInstrument>("u2", "qor.U");
  auto u3 = make<FakeInstrument>("u3", "qor.V");
  manager.register_user("alice", u1);
  manager.register_user("bob", u2);
  manager.register_user("bob", u3);
  std::vector<long long> counts;
  for (auto& u : {u1, u2, u3}) u->on_cease = [&] { counts.push_back(manager._get_user_instrument_dict_sum_len()); };
  journal.clear();
  manager.jettison_all(0.003);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cease u1 0.003", "cease u2 0.003", "cease u3 0.003"}));
  // Alice's instrument is already gone when u1 is ceased, which leaves bob's two. Both of bob's
  // leave together before the first of them is ceased, so u2 and u3 each see 0.
  EXPECT_EQ(counts, (std::vector<long long>{2, 0, 0}));
  EXPECT_EQ(manager._get_user_instrument_dict_sum_len(), 0);
}

TEST_F(InstrumentManagerTest, EmptyShutdownLogsNineLines) {
  log.clear();
  manager.jettison_all(0.003);
  EXPECT_EQ(log.messages(), (std::vector<std::string>{
                                "Jettison Instruments with Selector(All) Progressing.",
                                "Jettison Support Instruments with Stage(One) Progressing.",
                                "Jettison Support Instruments with Stage(One) is Complete.",
                                "Jettison Delayed Begin Progressing with Count(0).",
                                "Jettison Delayed Begin is Complete.",
                                "Jettison Instruments Progressing with Count(0).",
                                "Jettison Support Instruments with Stage(Two) Progressing with Count(0).",
                                "Jettison Support Instruments with Stage(Two) is Complete.",
                                "Jettison Instruments with Selector(All) is Complete."}));
  // No instrument was reached, so there is no bookmark.
  EXPECT_FALSE(manager.jettison_bookmark());
}

// Unlike a failing cease, a failing cease_support is not contained: it leaves jettison_all as an
// exception, and the later stages do not run, so a is not ceased. The bookmark still tells which
// instrument was being stopped.
TEST_F(InstrumentManagerTest, FailingCeaseSupportEndsTheShutdownAndFreesTheLock) {
  auto bad = make<FakeSupport>("bad", "qor.S");
  bad->fail_cease_support = true;
  manager.register_instrument(bad);
  manager.register_instrument(make<FakeInstrument>("a", "qor.A"));
  journal.clear();
  EXPECT_THROW(manager.jettison_all(0.003), ValueError);
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cease_support bad"}));
  EXPECT_EQ(manager.jettison_bookmark(), "SupportInstrument(bad)");
  manager.trigger_informers();  // the lock is free
}

TEST_F(InstrumentManagerTest, CeaseThatStoresASettingDuringShutdownDoesNotDeadlock) {
  auto a = make<FakeInstrument>("a", "qor.A", std::vector<std::string>{"qor.K"});
  auto b = make<FakeInstrument>("b", "qor.B");
  // By the time b is ceased, a has been ceased already; the store asks for a restart of a in the
  // middle of the shutdown.
  b->on_cease = [&] { store("qor.K"); };
  manager.register_instrument(a);
  manager.register_instrument(b);
  journal.clear();
  manager.jettison_all(0.003);
  // The restart that the store asked for is skipped: a is ceased once, by
  // the shutdown, and never begun again.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cease a 0.003", "cease b 0.003"}));
}

// Keeps every timer body so a test can run one the way a timer that had
// already passed its wait would, whether or not it was cancelled since.
class RawTimerFactory final : public TimerFactory {
 public:
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override {
    // The body is copied here because the next line moves it into the timer; the other way round
    // would store an empty function.
    bodies.push_back(function);
    return std::make_shared<test::FakeTimer>(interval_s, std::move(function), std::move(name), 1);
  }
  std::vector<std::function<void()>> bodies;
};

// Covers a timer whose body starts too late to be cancelled. The begin must then be stopped by the
// manager's own check in that body, which logs the skip.
TEST(InstrumentManagerShutdown, NoDelayedBeginAfterShutdownStarted) {
  test::LogCapture log;
  Journal journal;
  auto timers = std::make_shared<RawTimerFactory>();
  InstrumentManager manager(timers);
  auto delayed = std::make_shared<FakeDelayed>(journal, "d", "qor.D", 1.0);
  manager.register_instrument(delayed);
  ASSERT_EQ(timers->bodies.size(), 1u);
  manager.jettison_all(0.003);
  journal.clear();
  // Calls the body directly, past the timer's cancelled state; firing the fake timer would be
  // refused before the manager's check could run.
  timers->bodies[0]();
  EXPECT_TRUE(journal.entries().empty());
  EXPECT_EQ(log.count_containing("and Facility(qor.D) and Result(Skipped::Shutdown Started)."), 1u);
}

TEST_F(InstrumentManagerTest, ARestartOvertakenByTheShutdownLeavesTheInstrumentCeased) {
  auto a = make<FakeInstrument>("a", "qor.A", std::vector<std::string>{"qor.K"});
  manager.register_instrument(a);
  // The shutdown starts while the restart's begin is under way.
  a->on_begin = [&] {
    a->on_begin = nullptr;
    manager.jettison_all(0.003);
  };
  journal.clear();
  store("qor.K");
  const auto entries = journal.entries();
  ASSERT_FALSE(entries.empty());
  // Just the two ends are compared. The first entry is the restart's cease with 3000.0; the last
  // has to be a cease with the shutdown's 0.003, so that the begin in between does not leave the
  // instrument running.
  EXPECT_EQ(entries.front(), "cease a 3000.0");
  EXPECT_EQ(entries.back(), "cease a 0.003");
  EXPECT_EQ(log.count("Cease Instrument with Identity(a) Progressing with Reason(Shutdown Started)."), 1u);
}

TEST_F(InstrumentManagerTest, JettisonSpecificAndUser) {
  auto a = make<FakeInstrument>("a", "qor.A");
  auto stray = make<FakeInstrument>("stray", "qor.Nowhere");
  manager.register_instrument(a);
  manager.jettison_specific(a, 1.0);
  EXPECT_EQ(manager._get_instrument_dict_sum_len(), 0);
  // The instrument is no longer registered, so this call logs Missing Member, as does the one for
  // stray; that makes the two lines counted below. The cease goes ahead all the same, as the last
  // journal entry shows for stray.
  manager.jettison_specific(a, 1.0);
  manager.jettison_specific(stray, 1.0);
  EXPECT_EQ(log.count_containing("and Result(Missing Member) and Details([])."), 2u);
  EXPECT_EQ(journal.entries().back(), "cease stray 1.0");

  auto a1 = make<FakeInstrument>("a1", "qor.A");
  auto a2 = make<FakeInstrument>("a2", "qor.A");
  auto b1 = make<FakeInstrument>("b1", "qor.B");
  for (auto& i : {a1, a2, b1}) manager.register_user("alice", i);
  journal.clear();
  manager.jettison_user("alice", 0.0);
  // Same order as in a full shutdown: facilities as they were filed, the newest instrument first
  // within each.
  EXPECT_EQ(journal.entries(), (std::vector<std::string>{"cease a2 0.0", "cease a1 0.0", "cease b1 0.0"}));
  EXPECT_EQ(manager.jettison_bookmark(), "UserName(alice) Facility(qor.B) Instrument(b1)");
  EXPECT_EQ(log.count("Jettison Instruments with UserName(alice) and Facility(qor.A) Progressing with Count(2)."), 1u);
  // The first call took the user's entry out, so a second one is logged as skipped and does not
  // throw.
  manager.jettison_user("alice", 0.0);
  EXPECT_EQ(log.count("Jettison Instruments with UserName(alice) is Complete with Result(Skipped::No Instruments "
                      "Registered for User)."),
            1u);
}

// With a plain std::mutex, locking again on the owning thread is undefined and often hangs; here
// it must throw, so that a re-entry into locked code shows at once.
TEST(CheckedMutex, RelockingOnTheSameThreadFailsLoudly) {
  CheckedMutex mutex;
  mutex.lock();
  EXPECT_TRUE(mutex.held_by_this_thread());
  EXPECT_THROW(mutex.lock(), RuntimeError);
  // Ownership is per thread: another thread gets false although the mutex is locked at that
  // moment.
  std::thread other([&] { EXPECT_FALSE(mutex.held_by_this_thread()); });
  other.join();
  // The refused second lock left the first one in place, so one unlock is enough, and it must come
  // before the mutex is destroyed.
  mutex.unlock();
}

}  // namespace
}  // namespace qor
