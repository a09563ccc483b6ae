#include "instruments/qor_ObelonAgentHeartbeatInstrument.hpp"

#include <gtest/gtest.h>
#include <set>
#include <unistd.h>
#include <sys/syscall.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/qor_SerialTimers.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// A heartbeat on fake timers and a fake UTC clock, with a recording consumer.
struct HeartbeatFixture {
  explicit HeartbeatFixture(Json timeout = Json(30.0)) {
    settings.set(ObelonAgentHeartbeatInstrument::kTimeoutKey, timeout);
    heart = std::make_shared<ObelonAgentHeartbeatInstrument>(timers, clock.function());
    heart->settings = &settings;
    heart->cue_consumer = [this](CuePtr cue) {
      std::lock_guard lock(mutex);
      cues.push_back(cue);
    };
  }
  std::size_t beats() const {
    std::lock_guard lock(mutex);
    return cues.size();
  }
  void apply(const std::string& event) {
    if (event == "begin") heart->begin();
    else if (event == "defib") heart->defib();
    else if (event == "start") heart->trigger(true);
    else if (event == "call") heart->trigger(false);
    else if (event == "fire") timers->fire_armed();
    else if (event == "cease_support") heart->cease_support();
    else if (event == "cease") heart->cease(3.0);
    else FAIL() << event;
  }

  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  test::FakeClock clock;
  std::shared_ptr<ObelonAgentHeartbeatInstrument> heart;
  mutable std::mutex mutex;
  std::vector<CuePtr> cues;
};

struct EventCase {
  const char* name;
  std::vector<std::string> events;
  std::size_t beats;
  bool armed;
  bool started;
};

class HeartbeatEvents : public ::testing::TestWithParam<EventCase> {};

TEST_P(HeartbeatEvents, BeatsAndArming) {
  const EventCase& c = GetParam();
  HeartbeatFixture f;
  for (const std::string& e : c.events) f.apply(e);
  EXPECT_EQ(f.beats(), c.beats);
  EXPECT_EQ(f.timers->armed_count(), c.armed ? 1u : 0u);
  EXPECT_EQ(f.heart->started(), c.started);
  EXPECT_LE(f.timers->most_armed_at_creation(), 1u) << "two timers were armed at once";
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatEvents,
    ::testing::Values(
        EventCase{"begin_before_start_arms_nothing", {"begin"}, 0, false, false},
        EventCase{"defib_before_start_arms_nothing", {"defib", "defib"}, 0, false, false},
        EventCase{"start_trigger_beats_once_unarmed", {"start"}, 1, false, true},
        EventCase{"call_without_start_beats_but_stays_off", {"call", "defib"}, 1, false, false},
        EventCase{"next_defib_arms", {"start", "defib"}, 1, true, true},
        EventCase{"expiry_beats_and_rearms_without_a_defib", {"start", "defib", "fire"}, 2, true, true},
        EventCase{"every_expiry_rearms", {"start", "defib", "fire", "fire", "fire"}, 4, true, true},
        EventCase{"defib_after_expiry_restarts", {"start", "defib", "fire", "defib"}, 2, true, true},
        EventCase{"cease_after_expiry_leaves_nothing_armed", {"start", "defib", "fire", "cease"}, 2, false, true},
        EventCase{"repeated_defib_never_beats", {"start", "defib", "defib", "defib", "defib", "defib"}, 1, true, true},
        EventCase{"cease_support_leaves_timer_to_fire_once", {"start", "defib", "cease_support", "fire"}, 2, false,
                  false},
        EventCase{"defib_after_cease_support_only_cancels", {"start", "defib", "cease_support", "defib"}, 1, false,
                  false},
        EventCase{"cease_cancels", {"start", "defib", "cease"}, 1, false, true},
        EventCase{"cease_twice_and_without_timer", {"cease", "start", "cease", "cease"}, 1, false, true},
        EventCase{"restart_gives_one_beat", {"start", "defib", "cease_support", "cease", "start"}, 2, false, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Heartbeat, TheCueAndTheTimer) {
  HeartbeatFixture f;
  f.heart->trigger(true);
  f.heart->defib();
  ASSERT_EQ(f.beats(), 1u);
  EXPECT_EQ(f.cues[0]->facility, "qor.Heartbeat");
  EXPECT_EQ(f.cues[0]->version, Json(2));
  EXPECT_EQ(f.cues[0]->data, Json("Beat."));
  const auto timer = f.timers->last();
  EXPECT_EQ(timer->name(), "ObelonAgentHeartbeatInstrument-qor.Heartbeat-Timer");
  EXPECT_DOUBLE_EQ(timer->interval(), 30.0);
  EXPECT_EQ(f.heart->dependency_list(), std::vector<std::string>{"qor.Application.Heartbeat.TimeoutSeconds"});
}

TEST(Heartbeat, TheSettingIsReadAtEveryArming) {
  HeartbeatFixture f;
  f.heart->trigger(true);
  f.heart->defib();
  f.settings.set(ObelonAgentHeartbeatInstrument::kTimeoutKey, Json(12.5));
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 30.0);
  f.heart->defib();
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 12.5);
}

struct IntervalCase {
  const char* name;
  Json value;
  double armed;
  bool logged;
};

class HeartbeatInterval : public ::testing::TestWithParam<IntervalCase> {};

TEST_P(HeartbeatInterval, OnlyPositiveNumbersAreArmed) {
  const IntervalCase& c = GetParam();
  test::LogCapture log;
  HeartbeatFixture f(c.value);
  f.heart->trigger(true);
  f.heart->defib();
  f.heart->defib();
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), c.armed);
  EXPECT_EQ(f.heart->current_timeout_interval(), std::optional<double>(c.armed));
  EXPECT_EQ(log.count_containing("InvalidTimeout("), c.logged ? 1u : 0u) << "logged once per bad value";
}

INSTANTIATE_TEST_SUITE_P(Table, HeartbeatInterval,
                         ::testing::Values(IntervalCase{"float", Json(30.0), 30.0, false},
                                           IntervalCase{"integer", Json(45), 45.0, false},
                                           IntervalCase{"fraction", Json(1.25), 1.25, false},
                                           // Under the floor of a second: the floor.
                                           IntervalCase{"quarter", Json(0.25), 1.0, false},
                                           IntervalCase{"zero", Json(0), 3600.0, true},
                                           IntervalCase{"negative", Json(-5.0), 3600.0, true},
                                           IntervalCase{"none", Json(nullptr), 3600.0, true},
                                           IntervalCase{"text", Json("soon"), 3600.0, true},
                                           IntervalCase{"boolean", Json(true), 3600.0, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Heartbeat, EachNewBadValueIsLoggedAgain) {
  test::LogCapture log;
  HeartbeatFixture f(Json(0));
  f.heart->trigger(true);
  f.heart->defib();
  f.heart->defib();
  f.settings.set(ObelonAgentHeartbeatInstrument::kTimeoutKey, Json("x"));
  f.heart->defib();
  f.heart->defib();
  EXPECT_EQ(log.count_containing("InvalidTimeout("), 2u);
  EXPECT_EQ(log.count_containing("InvalidTimeout(0) and Fallback(3600.0)."), 1u);
}

struct TempCase {
  const char* name;
  std::optional<double> interval;
  std::optional<int> final_offset_s;  // from the start of the clock
  int now_offset_s;                   // at the arming
  double armed;
  bool cleared;
  bool expiry_line;
};

class HeartbeatTempTimeout : public ::testing::TestWithParam<TempCase> {};

TEST_P(HeartbeatTempTimeout, ChoosesTheInterval) {
  const TempCase& c = GetParam();
  test::LogCapture log;
  HeartbeatFixture f;
  const auto start = f.clock.now();
  std::optional<Clock::time_point> final_time;
  if (c.final_offset_s) final_time = start + std::chrono::seconds(*c.final_offset_s);
  f.heart->trigger(true);
  f.heart->set_temp_timeout(c.interval, final_time);
  f.clock.set(start + std::chrono::seconds(c.now_offset_s));
  f.heart->defib();
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), c.armed);
  EXPECT_EQ(f.heart->identification().find("TempTimeoutUntil:None") != std::string::npos,
            c.cleared || !c.final_offset_s);
  EXPECT_EQ(log.count_containing("Progressing with State(Expired)."), c.expiry_line ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Table, HeartbeatTempTimeout,
    ::testing::Values(TempCase{"six_without_final_time_never_expires", 6.0, std::nullopt, 100000, 6.0, false, false},
                      TempCase{"none_and_none_uses_the_setting", std::nullopt, std::nullopt, 0, 30.0, false, false},
                      TempCase{"zero_counts_as_none", 0.0, 60, 0, 30.0, false, false},
                      TempCase{"before_final_time", 6.0, 60, 59, 6.0, false, false},
                      TempCase{"at_final_time_expired", 6.0, 60, 60, 30.0, true, true},
                      TempCase{"no_interval_is_cleared_after_final_time", std::nullopt, 60, 61, 30.0, true, true}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Heartbeat, TempTimeoutNeverShortensTheArmedTimer) {
  HeartbeatFixture f;
  f.heart->trigger(true);
  f.heart->defib();
  f.heart->set_temp_timeout(6.0);  // the server interface's form: until one minute from now
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 30.0);
  EXPECT_TRUE(f.timers->last()->armed());
  f.heart->defib();
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 6.0);
  f.clock.advance(61s);
  f.heart->defib();
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 30.0);
}

TEST(Heartbeat, SetTempTimeoutLinesAndNoneWritesNothing) {
  test::LogCapture log;
  HeartbeatFixture f;
  const auto final_time = f.clock.now() + 60s + 250ms;
  f.heart->set_temp_timeout(std::nullopt, std::nullopt);
  f.heart->set_temp_timeout(0.0, final_time);
  EXPECT_EQ(log.count_containing("SetTempTimeout"), 0u);
  f.heart->set_temp_timeout(6.0, final_time);
  EXPECT_EQ(log.count("SetTempTimeout for ObelonAgentHeartbeatInstrument[Started:False, CurrentTimeout:None, "
                      "TempTimeoutUntil:10:14:20pm] Progressing with Interval(6.0) and "
                      "FinalTime(2023-11-14 22:14:20.250000)."),
            1u)
      << ::testing::PrintToString(log.messages());
}

struct IdentityCase {
  const char* name;
  int hour, minute, second;
  const char* text;
};

class HeartbeatIdentification : public ::testing::TestWithParam<IdentityCase> {};

TEST_P(HeartbeatIdentification, FinalTimeOnATwelveHourClock) {
  const IdentityCase& c = GetParam();
  // 2023-11-14 00:00:00 UTC.
  const Clock::time_point midnight{std::chrono::seconds(1699920000)};
  const auto when = midnight + std::chrono::hours(c.hour) + std::chrono::minutes(c.minute) +
                    std::chrono::seconds(c.second);
  EXPECT_EQ(heartbeat_clock_text(when), c.text);
  HeartbeatFixture f;
  f.heart->set_temp_timeout(6.0, when);
  EXPECT_EQ(f.heart->identification(), std::string("ObelonAgentHeartbeatInstrument[Started:False, "
                                                   "CurrentTimeout:None, TempTimeoutUntil:") +
                                           c.text + "]");
}

INSTANTIATE_TEST_SUITE_P(Table, HeartbeatIdentification,
                         ::testing::Values(IdentityCase{"afternoon", 15, 4, 5, "03:04:05pm"},
                                           IdentityCase{"after_midnight", 0, 30, 0, "12:30:00am"},
                                           IdentityCase{"noon", 12, 0, 1, "12:00:01pm"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Heartbeat, IdentificationFollowsTheState) {
  HeartbeatFixture f(Json(3600.0));
  EXPECT_EQ(f.heart->identification(),
            "ObelonAgentHeartbeatInstrument[Started:False, CurrentTimeout:None, TempTimeoutUntil:None]");
  f.heart->trigger(true);
  f.heart->defib();
  EXPECT_EQ(f.heart->identification(),
            "ObelonAgentHeartbeatInstrument[Started:True, CurrentTimeout:3600.0, TempTimeoutUntil:None]");
}

TEST(Heartbeat, BeginWithoutSettingsFailsToTheCaller) {
  auto heart = std::make_shared<ObelonAgentHeartbeatInstrument>(std::make_shared<test::FakeTimerFactory>());
  heart->cue_consumer = [](CuePtr) {};
  heart->trigger(true);
  EXPECT_THROW(heart->begin(), AttributeError);
}

// ---- real timers -------------------------------------------------------------

// The heartbeat's own real timers (one thread for every arming), waiting
// `seconds` where the heartbeat arms its floor of one second: the beats of
// these tests come milliseconds apart.
class ShortenedTimers : public TimerFactory {
 public:
  explicit ShortenedTimers(double seconds) : seconds_(seconds) {}
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override {
    return serial_.make_timer(interval_s == ObelonAgentHeartbeatInstrument::kMinTimeoutSeconds ? seconds_ : interval_s,
                              std::move(function), std::move(name));
  }

 private:
  const double seconds_;
  SerialTimerFactory serial_{"HeartbeatTest"};
};

struct HeartbeatRealFixture {
  explicit HeartbeatRealFixture(double seconds) {
    settings.set(ObelonAgentHeartbeatInstrument::kTimeoutKey, Json(seconds));
    heart = std::make_shared<ObelonAgentHeartbeatInstrument>(std::make_shared<ShortenedTimers>(seconds));
    heart->settings = &settings;
    heart->cue_consumer = [this](CuePtr) {
      if (on_beat) on_beat();
      beats.fetch_add(1);
    };
  }
  ~HeartbeatRealFixture() {
    heart->cease_support();
    heart->cease(0.0);
  }
  ObelonAgentSettings settings;
  std::shared_ptr<ObelonAgentHeartbeatInstrument> heart;
  std::function<void()> on_beat;
  std::atomic<int> beats{0};
};

// A beat the sender never attempts (diverted, or dropped by a sender that no
// longer accepts) calls no defib: the heartbeat still keeps beating.
TEST(HeartbeatRealTimer, KeepsBeatingWhenNoBeatIsAttempted) {
  HeartbeatRealFixture f(0.02);
  f.heart->trigger(true);
  f.heart->defib();
  ASSERT_TRUE(test::wait_until([&] { return f.beats.load() >= 5; }));
  f.heart->cease_support();
  f.heart->cease(0.0);
  const int settled = f.beats.load();
  EXPECT_FALSE(f.heart->armed());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(f.beats.load(), settled) << "a beat left after cease";
}

// Every arming of the silence timer, by a beat or by a defib, runs on one
// thread that lives as long as the heartbeat: restarting it starts none.
TEST(HeartbeatRealTimer, EveryArmingRunsOnOneThread) {
  HeartbeatRealFixture f(0.01);
  std::mutex mutex;
  std::set<long> threads;
  f.on_beat = [&] {
    std::lock_guard lock(mutex);
    threads.insert(static_cast<long>(::syscall(SYS_gettid)));
  };
  f.heart->trigger(true);
  f.heart->defib();
  ASSERT_TRUE(test::wait_until([&] { return f.beats.load() >= 4; })) << "four beats";
  f.heart->defib();
  ASSERT_TRUE(test::wait_until([&] { return f.beats.load() >= 8; })) << "four more beats after a defib";
  f.heart->cease_support();
  f.heart->cease(0.0);
  f.on_beat = nullptr;
  std::lock_guard lock(mutex);
  // The first beat comes from trigger on this thread; every other from the timer.
  threads.erase(static_cast<long>(::syscall(SYS_gettid)));
  EXPECT_EQ(threads.size(), 1u) << "beats came from " << threads.size() << " timer threads";
}

TEST(HeartbeatRealTimer, CeaseWaitsUntilTheBeatReachedTheConsumer) {
  HeartbeatRealFixture f(0.01);
  test::Gate release;
  std::atomic<bool> in_consumer{false};
  f.heart->trigger(true);
  f.on_beat = [&] {
    in_consumer = true;
    release.wait();
  };
  f.heart->defib();
  ASSERT_TRUE(test::wait_until([&] { return in_consumer.load(); }));
  std::atomic<bool> ceased{false};
  std::thread ceasing([&] {
    f.heart->cease(0.003);
    ceased = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(ceased.load());
  release.open();
  ceasing.join();
  EXPECT_TRUE(ceased.load());
  EXPECT_EQ(f.beats.load(), 2);
  f.on_beat = nullptr;
}

// defib on the sender's thread while the timer fires and a restart ceases
// the heartbeat on another. The pauses around the 1 ms interval let timers
// run out between defibs, and the run goes on until some did; no beat may
// come after the final cease.
TEST(HeartbeatRealTimer, ConcurrentDefibFiringAndRestart) {
  HeartbeatRealFixture f(0.001);
  std::atomic<int> triggers{1};
  f.heart->trigger(true);
  const auto timer_beats = [&] { return f.beats.load() - triggers.load(); };
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    std::minstd_rand pause(11);
    while (!stop.load()) {
      f.heart->defib();
      std::this_thread::sleep_for(std::chrono::microseconds(pause() % 2000));
    }
  });
  std::thread restarter([&] {
    std::minstd_rand pause(13);
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    for (int i = 0; i < 200 || (timer_beats() < 20 && std::chrono::steady_clock::now() < give_up); ++i) {
      f.heart->cease_support();
      f.heart->cease(3000.0);
      f.heart->trigger(true);
      triggers.fetch_add(1);
      std::this_thread::sleep_for(std::chrono::microseconds(pause() % 3000));
    }
  });
  restarter.join();
  stop = true;
  sender.join();
  f.heart->cease_support();
  f.heart->cease(0.0);
  const int settled = f.beats.load();
  EXPECT_GE(timer_beats(), 20) << "the timer hardly fired while defib and restarts ran";
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(f.beats.load(), settled) << "a beat left after cease";
  EXPECT_FALSE(f.heart->armed());
}

}  // namespace
}  // namespace qor
