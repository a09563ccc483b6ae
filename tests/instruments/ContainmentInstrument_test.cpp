// The containment instrument and the containment watcher, through a
// recording platform, fake timers and the real settings object.
#include "instruments/qor_ContainmentInstrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "common/qor_StopRequest.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "common/qor_json.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

// Records every platform call as one text; answers as told.
class RecordingContainmentPlatform : public ContainmentPlatform {
 public:
  // Recorded with the enrolled host name, for example "enable mgmt.example.net", so a test also
  // sees which enrolment was passed on.
  bool enable(const ServerEnrolment& e, ObelonAgentSettings&, const std::string&) override {
    return note("enable " + e.fqdn, enable_result, enable_throws);
  }
  bool release(const ServerEnrolment& e, ObelonAgentSettings&, const std::string&) override {
    return note("release " + e.fqdn, release_result, false);
  }
  bool whitelist(ObelonAgentSettings&, const Json& w, const std::string&) override {
    return note("whitelist " + json_dumps(w), whitelist_result, false);
  }
  // Both state questions share one flag: a state file here is either absent or present and
  // loadable.
  bool state_exists(ObelonAgentSettings&, const std::string&) override { return state_left; }
  bool state_loads(ObelonAgentSettings&, const std::string&) override { return state_left; }

  // Returns the calls since the last take and empties the list, so consecutive checks each see
  // only their own calls.
  std::vector<std::string> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    return std::exchange(calls_, {});
  }
  // Leaves the list as it is, which lets a test poll for progress while ticks run on other
  // threads.
  std::size_t count() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

  // These flags are atomic because the test may change them while a timer thread is inside a
  // platform call.
  std::atomic<bool> enable_result{true};
  std::atomic<bool> release_result{true};
  std::atomic<bool> whitelist_result{true};
  std::atomic<bool> enable_throws{false};
  std::atomic<bool> state_left{false};
  // Called inside every platform call (tests block or count there).
  std::function<void()> inside;

 private:
  // The call is recorded before anything else happens, so a call that blocks or throws still shows
  // up in take() and count().
  bool note(std::string call, bool result, bool throws) {
    {
      // The lock ends with this block, before inside runs. Held any longer, a blocked platform
      // call would also block count() and take() on the test thread.
      std::lock_guard<std::mutex> lock(mutex_);
      calls_.push_back(std::move(call));
    }
    if (inside) inside();
    if (throws) throw RuntimeError("pfctl went away");
    return result;
  }
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

using ContainmentCalls = std::vector<std::string>;

class ContainmentInstrumentTest : public ::testing::Test {
 protected:
  void SetUp() override { make(); }
  // Builds an instrument on the current timers and platform without beginning it. Replacing the
  // instrument also discards what it remembered, so its next begin counts as a first one.
  void make() {
    instrument = std::make_shared<ContainmentInstrument>(timers, platform,
                                                         [] { return ServerEnrolment("mgmt.example.net", "t"); });
    instrument->settings = &settings;
  }
  // Does what the instrument manager does for a changed dependency. Tests call it themselves,
  // since nothing here listens to the settings.
  void restart() {
    instrument->cease(3000);
    instrument->begin();
  }
  // A new instrument on new timers, begun, its platform calls dropped.
  void begin_afresh() {
    // The factory is replaced before make(), which hands the current one to the instrument. Timers
    // of the earlier instrument no longer count in armed().
    timers = std::make_shared<test::FakeTimerFactory>();
    make();
    instrument->begin();
    platform->take();
  }
  std::size_t armed() const { return timers->armed_count(); }

  test::FakeClock clock;
  // The settings take their time from the fake clock, so overrides expire when a test advances it.
  // The clock is declared first because this initialiser uses it.
  ObelonAgentSettings settings{clock.function()};
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<RecordingContainmentPlatform> platform = std::make_shared<RecordingContainmentPlatform>();
  std::shared_ptr<ContainmentInstrument> instrument;
};

TEST_F(ContainmentInstrumentTest, FacilityDependenciesAndNames) {
  EXPECT_EQ(instrument->facility(), "qor.Containment");
  EXPECT_EQ(instrument->dependency_list(),
            (std::vector<std::string>{"qor.Containment.Enabled", "qor.Containment.WhitelistedAddresses",
                                      "qor.Containment.IntervalSeconds", "qor.Containment.CheckinIntervalSeconds",
                                      "qor.MacOS.Containment.StatePath"}));
  EXPECT_EQ(instrument->identification(), "ContainmentInstrument");
  EXPECT_EQ(instrument->thread_name, "ContainmentInstrument-qor.Containment-Timer");
  // The comparison ignores order but respects repeats: [b, a] equals [a, b], while [a, a] equals
  // neither [a, b] nor [a].
  EXPECT_TRUE(ContainmentInstrument::check_equal_lists(Json::array({"b", "a"}), Json::array({"a", "b"})));
  EXPECT_FALSE(ContainmentInstrument::check_equal_lists(Json::array({"a", "a"}), Json::array({"a", "b"})));
  EXPECT_FALSE(ContainmentInstrument::check_equal_lists(Json::array({"a"}), Json::array({"a", "a"})));
  // A null is an error and not merely an unequal list.
  EXPECT_THROW(ContainmentInstrument::check_equal_lists(Json::array(), Json(nullptr)), TypeError);
}

// A sequence of settings, each followed by a restart, with the platform
// calls and the pending timers expected after it.
TEST_F(ContainmentInstrumentTest, SettingsSequenceTable) {
  // The settings of a step are stored together and followed by one restart. The calls are those
  // made by that restart alone, while armed is the number of timers pending after it.
  struct Step {
    std::vector<std::pair<std::string, Json>> set;
    ContainmentCalls calls;
    std::size_t armed;
  };
  struct Case {
    const char* label;
    std::vector<Step> steps;
  };
  // The same two addresses in opposite order, to show that a reordering causes no platform call.
  const Json list_ab = Json::array({"10.0.0.1", "10.0.0.2"});
  const Json list_ba = Json::array({"10.0.0.2", "10.0.0.1"});
  // In the AlsoFile case, Enabled true has no effect while AlsoFileContainment is true.
  // AlsoFileEnabled true then contains the host, and Enabled false afterwards neither releases it
  // nor stops the ticks. The number 0 counts as a takeover too, because it is not the boolean
  // false. List changes on a released host call the platform but arm no timer.
  const Case cases[] = {
      {"defaults: nothing", {{{}, {}, 0}}},
      {"enable, unchanged, release",
       {{{{"qor.Containment.Enabled", true}}, {"enable mgmt.example.net"}, 1},
        {{{"qor.Containment.IntervalSeconds", 7}}, {}, 1},
        {{{"qor.Containment.Enabled", false}}, {"release mgmt.example.net"}, 0}}},
      {"reordered list is no change, another length is",
       {{{{"qor.Containment.WhitelistedAddresses", list_ab}}, {"whitelist [\"10.0.0.1\", \"10.0.0.2\"]"}, 0},
        {{{"qor.Containment.WhitelistedAddresses", list_ba}}, {}, 0},
        {{{"qor.Containment.WhitelistedAddresses", Json::array({"10.0.0.1"})}}, {"whitelist [\"10.0.0.1\"]"}, 0},
        {{{"qor.Containment.WhitelistedAddresses", Json::array()}}, {"whitelist []"}, 0}}},
      {"enable before the list",
       {{{{"qor.Containment.Enabled", true}, {"qor.Containment.WhitelistedAddresses", list_ab}},
         {"enable mgmt.example.net", "whitelist [\"10.0.0.1\", \"10.0.0.2\"]"},
         1}}},
      {"AlsoFile keys decide once a file took over",
       {{{{"qor.Containment.AlsoFileContainment", true}, {"qor.Containment.Enabled", true}}, {}, 0},
        {{{"qor.Containment.AlsoFileEnabled", true}}, {"enable mgmt.example.net"}, 1},
        {{{"qor.Containment.Enabled", false}}, {}, 1}}},
      {"only the boolean false itself leaves the server's keys",
       {{{{"qor.Containment.AlsoFileContainment", 0}, {"qor.Containment.Enabled", true}}, {}, 0},
        {{{"qor.Containment.AlsoFileContainment", false}}, {"enable mgmt.example.net"}, 1}}},
      {"a null list after the enable: refused, the ticks still run",
       {{{{"qor.Containment.Enabled", true}, {"qor.Containment.WhitelistedAddresses", nullptr}},
         {"enable mgmt.example.net"},
         1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // The settings object outlives each case, so the keys that decide about containment are put
    // back before a new instrument is made.
    settings.set("qor.Containment.Enabled", Json(false));
    settings.set("qor.Containment.WhitelistedAddresses", Json::array());
    settings.set("qor.Containment.AlsoFileContainment", Json(false));
    settings.set("qor.Containment.AlsoFileEnabled", Json(false));
    timers = std::make_shared<test::FakeTimerFactory>();
    make();
    std::size_t step_number = 0;
    for (const Step& step : c.steps) {
      SCOPED_TRACE("step " + std::to_string(step_number++));
      for (const auto& [key, value] : step.set) settings.set(key, value);
      restart();
      // take() also empties the record, so a call left over from one step cannot satisfy the next.
      EXPECT_EQ(platform->take(), step.calls);
      EXPECT_EQ(armed(), step.armed);
    }
    instrument->cease(3000);
  }
}

TEST_F(ContainmentInstrumentTest, TicksReassertAndFollowTheInterval) {
  settings.set("qor.Containment.Enabled", Json(true));
  instrument->begin();
  ASSERT_EQ(armed(), 1u);
  EXPECT_EQ(timers->last()->name(), "ContainmentInstrument-qor.Containment-Timer");
  EXPECT_EQ(timers->last()->interval(), 5.0);
  platform->take();
  // Stored without a restart. The timer already armed keeps its 5 seconds, and the tick reads the
  // new value when it arms the next one.
  settings.set("qor.Containment.IntervalSeconds", Json(2.5));
  ASSERT_TRUE(timers->fire_armed());
  // The tick calls enable although the host is already contained, which is what restores rules
  // that were lost in the meantime.
  EXPECT_EQ(platform->take(), ContainmentCalls{"enable mgmt.example.net"});
  EXPECT_EQ(armed(), 1u);
  EXPECT_EQ(timers->last()->interval(), 2.5);
  // A zero interval would run pfctl nonstop: the default, logged once.
  test::LogCapture log;
  settings.set("qor.Containment.IntervalSeconds", Json(0));
  // Two ticks meet the same zero, and the log count of one shows that the warning is not repeated.
  ASSERT_TRUE(timers->fire_armed());
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(timers->last()->interval(), 5.0);
  EXPECT_EQ(log.count_containing("IntervalSeconds for ContainmentInstrument is not a positive number: 0"), 1u);
  // Cease: the pending timer is cancelled and a stale fire does nothing.
  instrument->cease(3000);
  EXPECT_EQ(armed(), 0u);
  platform->take();
  // Calls the timer's function by hand, as a timer would that had fired just before cease
  // cancelled it.
  instrument->operator()();
  EXPECT_TRUE(platform->take().empty());
}

TEST_F(ContainmentInstrumentTest, FailingTickIsLoggedAndTheChainGoesOn) {
  settings.set("qor.Containment.Enabled", Json(true));
  instrument->begin();
  // Set after the begin, so the first contain succeeds and the failure falls in a tick.
  platform->enable_throws = true;
  test::LogCapture log;
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(log.count("Containment UnexpectedException:\"pfctl went away\"."), 1u);
  // The next timer is armed even though the tick threw. Otherwise a single failure would end all
  // later re-assertions.
  EXPECT_EQ(armed(), 1u);
}

TEST_F(ContainmentInstrumentTest, EnableStoredOnlyAfterSuccess) {
  settings.set("qor.Containment.Enabled", Json(true));
  platform->enable_result = false;
  instrument->begin();
  // The stored value says what was achieved, not what was asked for. Had it been set to true here,
  // the restart below would see no change and make no call.
  EXPECT_FALSE(instrument->enable_value());
  // A failed enable still arms a timer, so the ticks try again without any change of settings.
  EXPECT_EQ(armed(), 1u);
  platform->enable_result = true;
  platform->take();
  restart();  // same value: asked again, since the last try failed
  EXPECT_EQ(platform->take(), ContainmentCalls{"enable mgmt.example.net"});
  EXPECT_TRUE(instrument->enable_value());
  platform->whitelist_result = false;
  settings.set("qor.Containment.WhitelistedAddresses", Json::array({"10.0.0.9"}));
  restart();
  // The same rule for the list: after a refused call the instrument keeps the former, empty list
  // and does not claim the new address.
  EXPECT_EQ(instrument->whitelist_addresses_value(), Json::array());
}

TEST_F(ContainmentInstrumentTest, FailedReleaseIsRetriedByTicks) {
  settings.set("qor.Containment.Enabled", Json(true));
  instrument->begin();
  // The host is contained at this point, and from here each release reports failure until the flag
  // is turned back.
  platform->release_result = false;
  settings.set("qor.Containment.Enabled", Json(false));
  restart();
  EXPECT_EQ(platform->take(), (ContainmentCalls{"enable mgmt.example.net", "release mgmt.example.net"}));
  // The wish is false, but a timer stays armed because the host is still contained.
  ASSERT_EQ(armed(), 1u);
  ASSERT_TRUE(timers->fire_armed());
  // The tick retries the release and does not re-assert the containment, since it follows the
  // setting and not the stored value.
  EXPECT_EQ(platform->take(), ContainmentCalls{"release mgmt.example.net"});
  EXPECT_EQ(armed(), 1u);
  platform->release_result = true;
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(platform->take(), ContainmentCalls{"release mgmt.example.net"});
  // Once the release has succeeded there is nothing left to retry or re-assert, so the chain of
  // timers ends.
  EXPECT_EQ(armed(), 0u);
  EXPECT_FALSE(instrument->enable_value());
}

TEST_F(ContainmentInstrumentTest, OverrideExpiringWhileContainedReleases) {
  // The stored setting stays false beneath the override. The override holds for 60 seconds of fake
  // time.
  settings.affix_local_override("qor.Containment.Enabled", Json(true), clock.now() + 60s);
  instrument->begin();
  EXPECT_EQ(platform->take(), ContainmentCalls{"enable mgmt.example.net"});
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(platform->take(), ContainmentCalls{"enable mgmt.example.net"});
  // Moves past the 60 seconds. Expiry brings no restart in this test, so it is the tick itself
  // that must notice the setting reads false again.
  clock.advance(120s);
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(platform->take(), ContainmentCalls{"release mgmt.example.net"});
  EXPECT_EQ(armed(), 0u);
}

TEST_F(ContainmentInstrumentTest, FirstBeginReleasesAHostLeftContained) {
  // Stands for a state file left by an earlier run, while the setting has its default false.
  platform->state_left = true;
  instrument->begin();
  EXPECT_EQ(platform->take(), ContainmentCalls{"release mgmt.example.net"});
  restart();  // only the first begin of a run looks
  EXPECT_TRUE(platform->take().empty());
  // With the setting true the earlier containment is re-asserted instead.
  make();
  // The state is still there and the new instrument has not begun yet, so the setting alone makes
  // the difference between a release and an enable.
  settings.set("qor.Containment.Enabled", Json(true));
  instrument->begin();
  EXPECT_EQ(platform->take(), ContainmentCalls{"enable mgmt.example.net"});
}

// A value of the wrong kind is refused with one line (once while it stays)
// and changes nothing: no enable, no release, no list call, and the ticks go
// on as they did.
TEST_F(ContainmentInstrumentTest, WrongTypedValuesChangeNothing) {
  // repr is the Python-style text that appears in the log line: null gives None, true gives True,
  // and texts carry single quotes.
  struct Case {
    Json value;
    std::string repr;
  };
  // Values that loose conversion would turn into a flag, such as 1, 0, "true" and the empty text,
  // are refused like all the others.
  const Case flags[] = {
      {"yes", "'yes'"}, {"true", "'true'"},   {"", "''"},    {1, "1"},
      {0, "0"},         {1.0, "1.0"},         {nullptr, "None"},
      {Json::object({{"on", true}}), "{'on': True}"}, {Json::array({true}), "[True]"},
  };
  const auto refused = [](const std::string& key, const std::string& repr, const std::string& why) {
    return "Refused Setting(" + key + ") of Value(" + repr + ") for ContainmentInstrument: " + why + ".";
  };
  // Each value is tried over a released and a contained host, since reading it as false would only
  // show on a contained one and reading it as true on a released one.
  for (const bool contained : {false, true}) {
    for (const Case& c : flags) {
      SCOPED_TRACE(c.repr + (contained ? " over a contained host" : ""));
      settings.set("qor.Containment.Enabled", Json(contained));
      // Begins while the setting is still a proper boolean, so the instrument has a good value to
      // hold on to, and drops the calls of that begin.
      begin_afresh();
      test::LogCapture log;
      settings.set("qor.Containment.Enabled", c.value);
      restart();
      // The second restart meets the same value again and must add neither a platform call nor a
      // second log line.
      restart();
      EXPECT_TRUE(platform->take().empty());
      EXPECT_EQ(armed(), contained ? 1u : 0u);
      if (contained) {
        // With a refused value the tick does not even re-assert the containment. It makes no
        // platform call and only arms the next timer.
        ASSERT_TRUE(timers->fire_armed());
        EXPECT_TRUE(platform->take().empty());
        EXPECT_EQ(armed(), 1u);
      }
      EXPECT_EQ(instrument->enable_value(), contained);
      EXPECT_EQ(log.count(refused("qor.Containment.Enabled", c.repr, "Not a Boolean")), 1u);
      instrument->cease(3000);
    }
  }

  const Case lists[] = {
      {"192.0.2.9", "'192.0.2.9'"},
      {1, "1"},
      {true, "True"},
      {nullptr, "None"},
      {Json::object({{"a", "192.0.2.9"}}), "{'a': '192.0.2.9'}"},
      {Json::array({"192.0.2.9", 7}), "['192.0.2.9', 7]"},
      {Json::array({nullptr}), "[None]"},
  };
  for (const Case& c : lists) {
    SCOPED_TRACE(c.repr);
    settings.set("qor.Containment.Enabled", Json(true));
    // A good list is in force first, so keeping the old value can be told apart from falling back
    // to an empty list.
    settings.set("qor.Containment.WhitelistedAddresses", Json::array({"10.0.0.1"}));
    begin_afresh();
    test::LogCapture log;
    settings.set("qor.Containment.WhitelistedAddresses", c.value);
    restart();
    EXPECT_TRUE(platform->take().empty());
    EXPECT_EQ(armed(), 1u);
    EXPECT_EQ(instrument->whitelist_addresses_value(), Json::array({"10.0.0.1"}));
    EXPECT_EQ(log.count(refused("qor.Containment.WhitelistedAddresses", c.repr, "Not a List of Address Texts")), 1u);
    instrument->cease(3000);
  }

  // The keys of an override file are read the same way.
  settings.set("qor.Containment.WhitelistedAddresses", Json::array());
  settings.set("qor.Containment.AlsoFileContainment", Json(true));
  // Enabled is still true from the loop above. That no call follows shows that the server's key
  // does not step in when the override file's value is refused.
  settings.set("qor.Containment.AlsoFileEnabled", Json("on"));
  make();
  test::LogCapture log;
  instrument->begin();
  EXPECT_TRUE(platform->take().empty());
  EXPECT_EQ(log.count(refused("qor.Containment.AlsoFileEnabled", "'on'", "Not a Boolean")), 1u);
}

TEST_F(ContainmentInstrumentTest, BeginWithoutEnrolmentIsLogged) {
  // Made with neither an enrolment callable nor a server interface, so the begin has nowhere to
  // take an enrolment from.
  auto bare = std::make_shared<ContainmentInstrument>(timers, platform);
  bare->settings = &settings;
  test::LogCapture log;
  // The error stays inside begin() and becomes a log line. It does not reach the caller.
  bare->begin();
  EXPECT_EQ(log.count("Containment UnexpectedException:\"'NoneType' object has no attribute '_server_enrolment'\"."),
            1u);
  bare->cease(3000);  // before any timer: nothing more
  EXPECT_EQ(armed(), 0u);
}

// Real timers that it counts.
class CountingTimerFactory : public TimerFactory {
 public:
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override {
    // Counts each request for a timer, so a test can tell that none was made over a stretch of
    // time. The counter is atomic because ticks arm their successors from timer threads.
    ++made;
    return default_timer_factory()->make_timer(interval_s, std::move(function), std::move(name));
  }
  std::atomic<int> made{0};
};

// Containment wanted, ticks every millisecond on real timers.
class ContainmentInstrumentThreads : public ::testing::Test {
 protected:
  // The instrument is not begun here. A test first sets platform->inside, a plain function object
  // that must not be assigned while ticks may be calling it.
  void SetUp() override {
    settings.set("qor.Containment.Enabled", Json(true));
    settings.set("qor.Containment.IntervalSeconds", Json(0.001));
    instrument = std::make_shared<ContainmentInstrument>(timers, platform,
                                                         [] { return ServerEnrolment("mgmt.example.net", "t"); });
    instrument->settings = &settings;
  }

  test::FakeClock clock;
  ObelonAgentSettings settings{clock.function()};
  std::shared_ptr<RecordingContainmentPlatform> platform = std::make_shared<RecordingContainmentPlatform>();
  std::shared_ptr<CountingTimerFactory> timers = std::make_shared<CountingTimerFactory>();
  std::shared_ptr<ContainmentInstrument> instrument;
};

// A tick never arms after cease returned, and never runs beside a begin.
TEST_F(ContainmentInstrumentThreads, CeaseStopsTicksAndTicksDoNotOverlapBegin) {
  // inside counts the threads currently in a platform call, and most keeps the highest count seen.
  std::atomic<int> inside{0};
  std::atomic<int> most{0};
  platform->inside = [&] {
    const int now = ++inside;
    int seen = most.load();
    // Raises most to now without losing a higher value from another thread. A failed exchange
    // reloads seen, and the loop ends once seen is at least now.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    // Stretches each call, so that a tick and a begin that were not kept apart would very likely
    // meet inside it.
    std::this_thread::sleep_for(200us);
    --inside;
  };
  instrument->begin();
  for (int round = 0; round < 20; ++round) {
    // Waits until calls have come in since the last take, so that cease is tried while the ticks
    // are really running.
    ASSERT_TRUE(test::wait_until([&] { return platform->count() >= 3; }));
    // Even rounds ask for a release and odd rounds leave the containment on, so begin is tried
    // against running ticks both with and without a platform call of its own.
    settings.set("qor.Containment.Enabled", Json(round % 2 == 0 ? false : true));
    instrument->cease(3000);
    instrument->begin();
    platform->take();
    settings.set("qor.Containment.Enabled", Json(true));
    instrument->cease(3000);
    instrument->begin();
  }
  instrument->cease(3000);
  platform->take();
  // Twenty times the tick interval of one millisecond, so a timer that survived the cease would
  // have left a call.
  std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(platform->take().empty());
  // Exactly 1 means that calls did happen and that no two of them overlapped.
  EXPECT_EQ(most.load(), 1);
}

// A tick whose platform call blocks (a hung lookup, a pfctl that does not
// answer): cease returns at its timeout, and the tick, once its call ends,
// arms nothing; no other tick starts.
TEST_F(ContainmentInstrumentThreads, CeaseReturnsAtItsTimeoutWhileATickBlocks) {
  std::mutex latch_mutex;
  std::condition_variable latch_cv;
  bool open = false;
  // While hold is false the calls pass straight through. Without this the begin below would block
  // on this thread, before the latch could be opened.
  std::atomic<bool> hold{false};
  std::atomic<int> held{0};
  platform->inside = [&] {
    if (!hold) return;
    // Counted before the wait, so the test can see that a tick has arrived and is stuck.
    ++held;
    std::unique_lock lock(latch_mutex);
    latch_cv.wait(lock, [&] { return open; });
  };
  const auto open_latch = [&] {
    {
      std::lock_guard lock(latch_mutex);
      // Set under the mutex that the waiting tick uses, so the change cannot fall between its
      // check of open and its going to sleep.
      open = true;
    }
    latch_cv.notify_all();
  };
  instrument->begin();  // its own enable passes
  hold = true;
  ASSERT_TRUE(test::wait_until([&] { return held.load() == 1; }));
  // Taken while the tick is stuck. The blocked call is already part of calls, because the platform
  // records a call before running inside.
  const int made = timers->made.load();
  const std::size_t calls = platform->count();

  std::atomic<bool> ceased{false};
  // Ceases on a thread of its own, so that a cease which did not return shows as a failed wait and
  // not at once as a hung test thread.
  std::thread stopper([&] {
    instrument->cease(0.05);
    ceased = true;
  });
  // It returns while the tick is still inside its call.
  EXPECT_TRUE(test::wait_until([&] { return ceased.load(); }));
  EXPECT_EQ(held.load(), 1);
  open_latch();
  stopper.join();
  instrument->cease(3000);  // waits for the tick to end its call
  std::this_thread::sleep_for(20ms);
  // The freed tick saw that it had been ceased and armed no successor. The two checks below show
  // that no further call was made either.
  EXPECT_EQ(timers->made.load(), made);
  EXPECT_EQ(platform->count(), calls);
  EXPECT_EQ(held.load(), 1);
}

// ---------------------------------------------------------------------------
// Watcher

class ContainmentWatcherTest : public ::testing::Test {
 protected:
  // The callback takes the place of the post to the server. It receives the containment flag, and
  // its result stands for whether the post succeeded.
  void SetUp() override {
    watcher = std::make_shared<ContainmentWatcherInstrument>(timers, [this](bool contained) {
      // Noted before a possible throw, so posts also counts the attempts that failed.
      posts.push_back(contained);
      // Runs where a server's reply would be handled, inside the check-in, which lets a test
      // change settings or restart the watcher from there.
      if (on_post) on_post();
      if (post_throws) throw ClientTokenIsNone();
      return post_result;
    });
    watcher->settings = &settings;
  }

  test::FakeClock clock;
  ObelonAgentSettings settings{clock.function()};
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<ContainmentWatcherInstrument> watcher;
  std::vector<bool> posts;
  std::function<void()> on_post;
  bool post_result = true;
  bool post_throws = false;
};

TEST_F(ContainmentWatcherTest, PostsAtBeginAndEveryInterval) {
  EXPECT_EQ(watcher->facility(), "qor.ContainmentWatcher");
  EXPECT_EQ(watcher->dependency_list(), std::vector<std::string>{"qor.Containment.CheckinIntervalSeconds"});
  EXPECT_EQ(watcher->identification(), "ContainmentWatcherInstrument");
  watcher->begin();
  // The first check-in happens within begin() itself. No timer has to fire for it.
  EXPECT_EQ(posts, std::vector<bool>{false});
  ASSERT_EQ(timers->armed_count(), 1u);
  EXPECT_EQ(timers->last()->name(), "ContainmentWatcherInstrument-qor.ContainmentWatcher-Checkin-Timer");
  EXPECT_EQ(timers->last()->interval(), 3600.0);
  // A local override is what is posted; a refused post still arms the next.
  settings.affix_local_override("qor.Containment.Enabled", Json(true), clock.now() + 1h);
  post_result = false;
  // The watcher reads the setting anew at each check-in, so the override shows up without a
  // restart.
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(posts, (std::vector<bool>{false, true}));
  EXPECT_EQ(timers->armed_count(), 1u);
  // Cease cancels; begin after cease posts at once.
  watcher->cease(0.003);
  EXPECT_EQ(timers->armed_count(), 0u);
  watcher->begin();
  // Two posts came before the cease, and the third is made by the new begin.
  EXPECT_EQ(posts.size(), 3u);
  EXPECT_EQ(timers->armed_count(), 1u);
}

// Begun while a stop is requested (the agent stopping during its start),
// the watcher checks in nowhere and arms no timer.
TEST_F(ContainmentWatcherTest, ABeginWhileStoppingChecksInNowhere) {
  request_stop();
  watcher->begin();
  // The stop request is not part of the fixture. It is cleared before the checks so that it does
  // not carry over into later tests.
  clear_stop_request();
  EXPECT_TRUE(posts.empty());
  EXPECT_EQ(timers->armed_count(), 0u);
}

TEST_F(ContainmentWatcherTest, NoTokenIsLoggedAndTheChainGoesOn) {
  post_throws = true;
  test::LogCapture log;
  watcher->begin();
  // The exception has an empty text, which is why there is nothing between the quotes.
  EXPECT_EQ(log.count("Containment UnexpectedException:\"\"."), 1u);
  EXPECT_EQ(timers->armed_count(), 1u);
  ASSERT_TRUE(timers->fire_armed());
  // A failed check-in does not end the chain: the timer armed after the first failure makes the
  // second attempt.
  EXPECT_EQ(posts.size(), 2u);
  EXPECT_EQ(timers->armed_count(), 1u);
}

TEST_F(ContainmentWatcherTest, ZeroIntervalUsesTheDefault) {
  // Stored before the begin, so the first timer armed already has to replace the zero.
  settings.set("qor.Containment.CheckinIntervalSeconds", Json(0));
  test::LogCapture log;
  watcher->begin();
  EXPECT_EQ(timers->last()->interval(), 3600.0);
  EXPECT_EQ(log.count_containing("CheckinIntervalSeconds for ContainmentWatcherInstrument is not a positive number"),
            1u);
}

TEST_F(ContainmentWatcherTest, IntervalChangeInTheReplyRestartsNested) {
  // The reply of the first check-in changes the interval: the manager
  // restarts the watcher on the check-in's own thread.
  on_post = [this] {
    // Restarts from the first reply only, since a later check-in could otherwise run this again.
    if (posts.size() != 1) return;
    settings.set("qor.Containment.CheckinIntervalSeconds", Json(600));
    // Called from within the check-in it is meant to stop. It has to return without waiting for
    // that check-in, which cannot end before this call does.
    watcher->cease(3000);
    watcher->begin();
  };
  watcher->begin();
  EXPECT_EQ(posts.size(), 1u);  // the check-in was just made: the restart only arms the next
  // Exactly one timer: the nested begin arms it, and the outer check-in does not add a second when
  // it finishes.
  ASSERT_EQ(timers->armed_count(), 1u);
  EXPECT_EQ(timers->armed().front()->interval(), 600.0);
  EXPECT_EQ(watcher->check_in_interval(), 600.0);
}

// A server whose every check-in reply changes the interval (3600, 3601,
// ...), stored through the settings and restarting the watcher through the
// real manager's change hook: the begin returns after one check-in, each timer
// fire makes one more, and no check-in runs inside another.
TEST_F(ContainmentWatcherTest, AnIntervalChangedByEveryReplyNeverNestsCheckIns) {
  // Shares the fixture's timer factory, so the counts of armed timers cover all that the manager
  // and the watcher arm together.
  InstrumentManager manager{timers};
  // depth rises while a reply is being handled and falls afterwards. A check-in started from
  // inside another would bring deepest to 2.
  int depth = 0;
  int deepest = 0;
  double next = 3600;
  on_post = [&] {
    ++depth;
    deepest = std::max(deepest, depth);
    if (depth < 50) {  // a nesting fault ends here instead of in a stack overflow
      // Stores next and then raises it, so next - 1 is the interval of the latest reply: the first
      // reply stores 3600 and leaves next at 3601.
      const Json interval(next++);
      settings.set("qor.Containment.CheckinIntervalSeconds", interval);
      // The settings object is not wired to the manager here, so the hook is called by hand right
      // after the value is stored.
      manager.settings_change_reception_handler(settings, "qor.Containment.CheckinIntervalSeconds",
                                                SettingValue(interval));
    }
    --depth;
  };
  // The registration begins the watcher: its first check-in.
  manager.register_instrument(watcher);
  EXPECT_EQ(posts.size(), 1u);
  EXPECT_EQ(deepest, 1);
  for (int fire = 1; fire <= 5; ++fire) {
    // A restart from the reply must replace the pending timer. With two armed, the number of
    // check-ins would grow from round to round.
    ASSERT_EQ(timers->armed_count(), 1u) << "fire " << fire;
    EXPECT_EQ(timers->armed().front()->interval(), next - 1) << "the interval of the last reply";
    ASSERT_TRUE(timers->fire_armed());
    EXPECT_EQ(posts.size(), static_cast<std::size_t>(1 + fire));
  }
  EXPECT_EQ(deepest, 1);
  watcher->cease(0.003);
}

// A value of the wrong kind is refused (one line per value); the watcher
// posts the last boolean it read, false before any.
TEST_F(ContainmentWatcherTest, AWrongTypedEnableValuePostsTheLastBoolean) {
  // No boolean has been read yet, so the first post carries false.
  settings.set("qor.Containment.Enabled", Json("yes"));
  test::LogCapture log;
  watcher->begin();
  settings.set("qor.Containment.Enabled", Json(true));
  ASSERT_TRUE(timers->fire_armed());
  // The number 1 is not taken as true. The two posts that follow carry true because that was the
  // last proper boolean.
  settings.set("qor.Containment.Enabled", Json(1));
  ASSERT_TRUE(timers->fire_armed());
  ASSERT_TRUE(timers->fire_armed());
  EXPECT_EQ(posts, (std::vector<bool>{false, true, true, true}));
  // The value 1 was met by two check-ins and 'yes' by one, yet each has a single log line.
  for (const char* repr : {"'yes'", "1"}) {
    EXPECT_EQ(log.count(std::string("Refused Setting(qor.Containment.Enabled) of Value(") + repr +
                        ") for ContainmentWatcherInstrument: Not a Boolean."),
              1u);
  }
}

// Real timers that wait a millisecond where the watcher arms its floor.
class QuickCheckinTimers : public TimerFactory {
 public:
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override {
    // The exact comparison of doubles works because the watcher passes on the constant itself when
    // it applies its floor. Other intervals go through unchanged.
    const bool floor = interval_s == ContainmentWatcherInstrument::kMinCheckinIntervalSeconds;
    return default_timer_factory()->make_timer(floor ? 0.001 : interval_s, std::move(function), std::move(name));
  }
};

TEST(ContainmentWatcherThreads, NestedRestartOnRealTimersAndCease) {
  test::FakeClock clock;
  ObelonAgentSettings settings{clock.function()};
  settings.set("qor.Containment.CheckinIntervalSeconds", Json(0.001));
  std::atomic<int> posts{0};
  std::atomic<bool> restarts{true};
  // Declared before it is assigned because the callback refers to the watcher it belongs to.
  std::shared_ptr<ContainmentWatcherInstrument> watcher;
  watcher = std::make_shared<ContainmentWatcherInstrument>(std::make_shared<QuickCheckinTimers>(), [&](bool) {
    // Every fifth check-in restarts the watcher from its own callback, the way a reply with a new
    // interval does, but here on a real timer thread.
    if (++posts % 5 == 0 && restarts) {
      // The two values take turns: post 5 stores 0.002 and post 10 stores 0.001, so each restart
      // comes with an actual change.
      settings.set("qor.Containment.CheckinIntervalSeconds", Json(posts % 10 == 0 ? 0.001 : 0.002));
      watcher->cease(3000);
      watcher->begin();
    }
    return true;
  });
  watcher->settings = &settings;
  watcher->begin();
  // Forty posts include several nested restarts. If one of them deadlocked or lost its timer, the
  // count would stop and the wait would fail.
  ASSERT_TRUE(test::wait_until([&] { return posts.load() >= 40; }));
  // The manager never ceases the watcher while a reply restarts it.
  restarts = false;
  // Ten more check-ins without new restarts, so a restart that was under way when the flag changed
  // is over before the cease below.
  ASSERT_TRUE(test::wait_until([&] { return posts.load() >= 50; }));
  watcher->cease(3000);
  const int after = posts.load();
  std::this_thread::sleep_for(20ms);
  // Any timer left behind by one of the nested restarts would have raised the count during the
  // sleep.
  EXPECT_EQ(posts.load(), after);
  // Lets go of the watcher while the counters and settings that its callback refers to still
  // exist.
  watcher.reset();
}

}  // namespace
}  // namespace qor
