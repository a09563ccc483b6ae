// Every interval a setting gives a loop or a refresh has a floor: the server
// (or an operator's override) may send 0, a thousandth or a negative number,
// and no loop may then wait less than its floor. One table over every
// interval key the agent reads; each row reads the interval the instrument
// really uses (the armed timer, the periodic thread's wait) for a value.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/qor_json.hpp"
#include "core/qor_PeriodicThread.hpp"
#include "instruments/qor_ContainmentInstrument.hpp"
#include "instruments/qor_HoneyPortInstruments.hpp"
#include "instruments/qor_HostNameInformerInstrument.hpp"
#include "instruments/qor_ListeningPortAuditingInstrument.hpp"
#include "instruments/qor_ObelonAgentHeartbeatInstrument.hpp"
#include "instruments/qor_ObelonAgentUpdateInstrument.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// The protected interval readers, opened for the table.
struct Processes : ProcessAuditingProviderInstrument {
  using ProcessAuditingProviderInstrument::_interval_seconds;
};
struct ListeningPorts : ListeningPortAuditingInstrument {
  using ListeningPortAuditingInstrument::_interval_seconds;
};
struct Aggregator : HoneyPortAggregatorInstrument {
  using HoneyPortAggregatorInstrument::_interval_seconds;
};
struct Update : ObelonAgentUpdateInstrument {
  using ObelonAgentUpdateInstrument::_interval;
};
struct HostName : HostNameInformerInstrument {
  using HostNameInformerInstrument::_interval;
};

double seconds_of(const Json& value) { return value.get<double>(); }
// The delta must hold a value, since it is read without a check. A delta of 600 s comes back as
// 600.0, so both overloads give the table plain seconds to compare.
double seconds_of(std::optional<TimeDelta> delta) { return std::chrono::duration<double>(*delta).count(); }

// Containment that acts on nothing.
class QuietContainmentPlatform : public ContainmentPlatform {
 public:
  // Each action reports success without doing anything, and the two state questions answer that no
  // state exists or loads, so beginning the instrument in its probe cannot change the host through
  // its platform.
  bool enable(const ServerEnrolment&, ObelonAgentSettings&, const std::string&) override { return true; }
  bool release(const ServerEnrolment&, ObelonAgentSettings&, const std::string&) override { return true; }
  bool whitelist(ObelonAgentSettings&, const Json&, const std::string&) override { return true; }
  bool state_exists(ObelonAgentSettings&, const std::string&) override { return false; }
  bool state_loads(ObelonAgentSettings&, const std::string&) override { return false; }
};

// The interval the instrument uses with the key's value already stored.
using IntervalProbe = std::function<double(ObelonAgentSettings&)>;

// A row pairs a settings key with the lowest interval its instrument may use. The tests store a
// value under the key first and call probe afterwards, so a probe must build its instrument anew
// and not overwrite the key.
struct FloorCase {
  const char* key;
  double floor;
  double kept;  // a value at or above the floor, used as it is (the demo's where it sets one)
  IntervalProbe probe;
};

// Works for an instrument whose interval can be read without begin. T needs a public
// _interval_seconds, which is why the structs above reopen the protected one, and the seconds_of
// overload is picked by what that method returns.
template <class T>
IntervalProbe periodic_probe() {
  return [](ObelonAgentSettings& settings) {
    T instrument;
    instrument.settings = &settings;
    return seconds_of(instrument._interval_seconds());
  };
}

// Floors differ by key: a stored 0.5 must come out as 1.0 for the process audit, as 5.0 for the
// containment check-in and as 60.0 for the update. A new interval key needs a row here to be
// covered by all three tests.
const FloorCase kFloorCases[] = {
    {"qor.Auditing.Processes.IntervalSeconds", 1.0, 5, periodic_probe<Processes>()},
    {"qor.Auditing.ListeningPorts.IntervalSeconds", 1.0, 60, periodic_probe<ListeningPorts>()},
    {"qor.Honeyport.ConnectionAttempt.Aggregation.BatchIntervalSeconds", 1.0, 10, periodic_probe<Aggregator>()},
    {"qor.Application.Update.IntervalSeconds", 60.0, 600,
     [](ObelonAgentSettings& settings) {
       Update instrument;
       instrument.settings = &settings;
       return seconds_of(instrument._interval());
     }},
    {"qor.Informers.HostName.IntervalSeconds", 60.0, 3600,
     [](ObelonAgentSettings& settings) {
       // Unlike the update row, this one begins the instrument before it asks for the interval. It
       // ceases before returning because the instrument points at settings that the calling test
       // destroys at the end of its loop step.
       auto instrument = std::make_shared<HostName>();
       instrument->settings = &settings;
       instrument->begin();
       const double seconds = seconds_of(instrument->_interval());
       instrument->cease(3.0);
       return seconds;
     }},
    {"qor.Application.Heartbeat.TimeoutSeconds", 1.0, 10,
     [](ObelonAgentSettings& settings) {
       auto timers = std::make_shared<test::FakeTimerFactory>();
       test::FakeClock clock;
       auto heart = std::make_shared<ObelonAgentHeartbeatInstrument>(timers, clock.function());
       heart->settings = &settings;
       heart->cue_consumer = [](CuePtr) {};
       heart->trigger(true);
       heart->defib();
       heart->defib();  // the second arming reads the setting
       return timers->last()->interval();
     }},
    {"qor.Containment.IntervalSeconds", 1.0, 1,
     [](ObelonAgentSettings& settings) {
       settings.set("qor.Containment.Enabled", Json(true));
       auto timers = std::make_shared<test::FakeTimerFactory>();
       auto instrument = std::make_shared<ContainmentInstrument>(
           timers, std::make_shared<QuietContainmentPlatform>(), [] { return ServerEnrolment("mgmt.example.net", "t"); });
       instrument->settings = &settings;
       instrument->begin();
       const double seconds = timers->last()->interval();
       instrument->cease(3000);
       return seconds;
     }},
    {"qor.Containment.CheckinIntervalSeconds", 5.0, 7,
     [](ObelonAgentSettings& settings) {
       auto timers = std::make_shared<test::FakeTimerFactory>();
       auto watcher = std::make_shared<ContainmentWatcherInstrument>(timers, [](bool) { return true; });
       watcher->settings = &settings;
       watcher->begin();
       const double seconds = timers->last()->interval();
       watcher->cease(3000);
       return seconds;
     }},
};

// The values a server or an override might send under each floor.
const Json kUnderTheFloor[] = {Json(0.001), Json(0.01), Json(0.5)};

TEST(IntervalFloors, NoValueGoesUnderTheFloor) {
  for (const FloorCase& c : kFloorCases) {
    SCOPED_TRACE(c.key);
    for (const Json& value : kUnderTheFloor) {
      // With 1.0 as the lowest floor no value is skipped at present. The check keeps the test
      // right for a row with a floor of 0.5 or less, where 0.5 would be a legal value.
      if (value.get<double>() >= c.floor) continue;
      SCOPED_TRACE(json_dumps(value));
      test::LogCapture log;
      ObelonAgentSettings settings;
      settings.set(c.key, value);
      EXPECT_DOUBLE_EQ(c.probe(settings), c.floor);
      std::size_t warnings = 0;
      for (const auto& record : log.records()) {
        // The key is part of the searched text, so a warning about another setting read by the
        // same probe does not count.
        if (record.levelno == WARNING &&
            record.message.find(std::string("Raised Setting(") + c.key + ") of Value(") != std::string::npos &&
            record.message.find("to its Floor(") != std::string::npos) {
          ++warnings;
        }
      }
      EXPECT_EQ(warnings, 1u);
    }
  }
}

TEST(IntervalFloors, ZeroAndNegativeNeverSpin) {
  for (const FloorCase& c : kFloorCases) {
    SCOPED_TRACE(c.key);
    for (const Json& value : {Json(0), Json(-5), Json(0.0)}) {
      SCOPED_TRACE(json_dumps(value));
      ObelonAgentSettings settings;
      settings.set(c.key, value);
      // At least the floor, not equal to it: a value of zero or below may be replaced by a default
      // instead of being raised. The listening port audit, for one, turns -1 into 28800 seconds.
      EXPECT_GE(c.probe(settings), c.floor);
    }
  }
}

TEST(IntervalFloors, ValuesAtOrAboveTheFloorAreKept) {
  for (const FloorCase& c : kFloorCases) {
    SCOPED_TRACE(c.key);
    // The floor itself is a legal value, so the comparison behind the warning must be strict: 60
    // stays 60 for the update and writes no line, just as 600 does.
    for (const double value : {c.floor, c.kept}) {
      test::LogCapture log;
      ObelonAgentSettings settings;
      settings.set(c.key, Json(value));
      EXPECT_DOUBLE_EQ(c.probe(settings), value);
      EXPECT_EQ(log.count_containing("to its Floor("), 0u);
    }
  }
}

}  // namespace
}  // namespace qor
