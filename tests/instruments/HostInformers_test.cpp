#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <thread>

#include "common/qor_json.hpp"
#include "instruments/qor_ConnectedUsersInformerInstrument.hpp"
#include "instruments/qor_HostNameInformerInstrument.hpp"
#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"
#include "instruments/qor_HostPlatformInformerInstrument.hpp"
#include "instruments/qor_NetworkInterfaceInformerInstrument.hpp"
#include "platform/macos/qor_mac_state.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

// Records the cues an informer hands to its consumer.
struct CueSink {
  std::mutex mutex;
  std::vector<CuePtr> cues;
  void attach(CueProducerInstrumentAbstract& producer) {
    producer.cue_consumer = [this](CuePtr cue) {
      std::lock_guard<std::mutex> lock(mutex);
      cues.push_back(std::move(cue));
    };
  }
  std::size_t size() {
    std::lock_guard<std::mutex> lock(mutex);
    return cues.size();
  }
  std::string data(std::size_t i) {
    std::lock_guard<std::mutex> lock(mutex);
    return json_dumps(cues.at(i)->data);
  }
};

// Platform facts of a macOS host for the scope.
struct ScopedMacFacts {
  ScopedMacFacts() {
    PlatformFacts facts = platform_facts();
    facts.system = "Darwin";
    facts.machine = "x86_64";
    facts.version = "Darwin Kernel Version 21.6.0: Wed Aug 10 14:25:27 PDT 2022; root:xnu-8020.141.5~2/RELEASE_X86_64";
    set_platform_facts_for_testing(facts);
    reset_state_caches_for_testing();
  }
  ~ScopedMacFacts() {
    set_platform_facts_for_testing(std::nullopt);
    reset_state_caches_for_testing();
  }
};

// ---- host name ----------------------------------------------------------------

struct HostNameFixture {
  ScopedMacFacts mac;
  test::ScopedFakePlatform fakes;
  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<HostNameInformerInstrument> informer = std::make_shared<HostNameInformerInstrument>();
  CueSink sink;
  HostNameFixture() {
    fakes.resolver->set_hostname("mac-01");
    informer->settings = &settings;
    informer->set_timer_factory(timers);
    sink.attach(*informer);
  }
};

TEST(HostNameInformer, ReportsTheNamesWithNullWindowsFields) {
  HostNameFixture f;
  EXPECT_EQ(f.informer->facility(), "qor.Informers.HostName");
  EXPECT_EQ(f.informer->version(), 2);
  EXPECT_TRUE(f.informer->dependency_list().empty());
  f.informer->begin();
  EXPECT_EQ(f.sink.size(), 0u);  // begin only arms
  (*f.informer)();
  ASSERT_EQ(f.sink.size(), 1u);
  EXPECT_EQ(f.sink.data(0),
            R"({"hostname": "mac-01", "fqdn": "mac-01", "netbios": null, "server": null, "domain": null, )"
            R"("workstation": null})");
  EXPECT_EQ(f.sink.cues[0]->facility, "qor.Informers.HostName");
  host_name_informer::CueDataSchema record{"H", "F"};
  EXPECT_EQ(record.py_repr(),
            "<qor_HostNameInformerInstrument.CueDataSchema with Hostname(H) and Fqdn(F) and Netbios(None) and "
            "Server(None) and Domain(None) and Workstation(None)>");
}

TEST(HostNameInformer, ArmsTheSettingsIntervalOrTheDefault) {
  struct Case {
    const char* name;
    std::optional<Json> stored;
    double armed;
    bool logged;
  };
  const std::vector<Case> cases = {
      {"default", std::nullopt, 86400.0, false},
      {"an hour", Json(3600), 3600.0, false},
      {"a fraction", Json(90.5), 90.5, false},
      {"zero", Json(0), 86400.0, true},
      {"negative", Json(-5.0), 86400.0, true},
      {"a text", Json("3600"), 86400.0, true},
      {"null", Json(nullptr), 86400.0, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HostNameFixture f;
    if (c.stored) f.settings.set(HostNameInformerInstrument::kIntervalKey, *c.stored);
    test::LogCapture capture;
    f.informer->begin();
    f.informer->begin();
    ASSERT_EQ(f.timers->armed_count(), 1u);
    EXPECT_EQ(f.timers->last()->interval(), c.armed);
    EXPECT_EQ(f.timers->last()->name(), "HostNameInformerInstrument-qor.Informers.HostName-PeriodicTimer");
    EXPECT_EQ(capture.count_containing("InvalidInterval("), c.logged ? 1u : 0u);
    // The trigger's report re-arms: still one timer, one interval from now.
    (*f.informer)();
    EXPECT_EQ(f.sink.size(), 1u);
    EXPECT_EQ(f.timers->armed_count(), 1u);
    EXPECT_EQ(f.timers->last()->interval(), c.armed);
  }
}

TEST(HostNameInformer, ANewIntervalTakesEffectAtTheNextReArm) {
  HostNameFixture f;
  f.informer->begin();
  auto first = f.timers->last();
  f.settings.set(HostNameInformerInstrument::kIntervalKey, Json(3600.0));
  EXPECT_EQ(first->interval(), 86400.0);
  ASSERT_TRUE(f.timers->fire_armed());
  EXPECT_EQ(f.sink.size(), 1u);
  EXPECT_EQ(f.timers->last()->interval(), 3600.0);
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

TEST(HostNameInformer, CeaseStopsTheReArmButAnOutsideBeginArmsAgain) {
  HostNameFixture f;
  f.informer->begin();
  f.informer->cease(1.0);
  EXPECT_EQ(f.timers->armed_count(), 0u);
  (*f.informer)();  // a report under way still produces its cue
  EXPECT_EQ(f.sink.size(), 1u);
  EXPECT_EQ(f.timers->armed_count(), 0u);
  f.informer->begin();  // the manager's restart
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

// ---- host platform ------------------------------------------------------------

TEST(HostPlatformInformer, ReportsTheUnameFactsAndTheFriendlyName) {
  ScopedMacFacts mac;
  test::ScopedFakePlatform fakes;
  reset_mac_state_caches_for_testing();
  fakes.runner->script(host_path("/usr/bin/sw_vers"),
                       test::command_result(0, "ProductName:\tmacOS\nProductVersion:\t12.5\nBuildVersion:\t21G72\n"));
  auto informer = std::make_shared<HostPlatformInformerInstrument>();
  CueSink sink;
  sink.attach(*informer);
  (*informer)();
  (*informer)();
  ASSERT_EQ(sink.size(), 2u);
  const std::string expected =
      R"({"name": "Darwin", "product_name": "macOS 12.5 <Unknown>", "architecture": "x86_64", "kernel_version": )"
      R"("Darwin Kernel Version 21.6.0: Wed Aug 10 14:25:27 PDT 2022; root:xnu-8020.141.5~2/RELEASE_X86_64"})";
  EXPECT_EQ(sink.data(0), expected);
  EXPECT_EQ(sink.data(1), expected);
  EXPECT_NE(sink.cues[0]->id, sink.cues[1]->id);
  EXPECT_EQ(informer->facility(), "qor.Informers.HostPlatform");
  EXPECT_EQ((qorInformersHostPlatform{"Darwin", "P", "x86_64", "K"}.py_repr()),
            "<qor_HostPlatformInformerInstrument.qorInformersHostPlatform with Name(Darwin) and ProductName(P) and "
            "Architecture(x86_64) and KernelVersion(K)>");
  // A failing version command: no cue, and the next run tries again.
  reset_mac_state_caches_for_testing();
  fakes.runner->fail(host_path("/usr/bin/sw_vers"), std::make_exception_ptr(FileNotFoundError("no sw_vers")));
  EXPECT_THROW((*informer)(), FileNotFoundError);
  EXPECT_EQ(sink.size(), 2u);
  reset_mac_state_caches_for_testing();
}

TEST(HostPlatformInformer, TheRealUnameVersionIsFilled) {
  EXPECT_FALSE(platform_facts().version.empty());
}

// ---- connected users -----------------------------------------------------------

// Sets TZ for the scope (and re-reads the zone rules).
class ScopedTz {
 public:
  explicit ScopedTz(const char* zone) : env_("TZ", std::string(zone)) { tzset(); }
  ~ScopedTz() {
    // The environment is restored by env_'s destructor after this body.
  }

 private:
  test::ScopedEnv env_;
};

TEST(ConnectedUsersInformer, StartedCarriesTheOffsetOfTheLoginInstant) {
  struct Case {
    const char* zone;
    double started;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"UTC", 1631621702.0, "2021-09-14T12:15:02+00:00"},
      {"America/New_York", 1631621702.0, "2021-09-14T08:15:02-04:00"},         // summer
      {"America/New_York", 1642162502.0, "2022-01-14T07:15:02-05:00"},         // winter
      {"America/New_York", 1636263000.0, "2021-11-07T01:30:00-04:00"},         // first 01:30
      {"America/New_York", 1636266600.0, "2021-11-07T01:30:00-05:00"},         // repeated 01:30
      {"Asia/Kolkata", 1631621702.0, "2021-09-14T17:45:02+05:30"},
      {"UTC", 1631621702.25, "2021-09-14T12:15:02.250000+00:00"},
      {"UTC", 1631621702.0000004, "2021-09-14T12:15:02+00:00"},                // rounds to whole
      {"UTC", 1631621702.9999996, "2021-09-14T12:15:03+00:00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.zone) + " " + std::to_string(c.started));
    ScopedTz tz(c.zone);
    EXPECT_EQ(format_login_started(c.started), c.text);
  }
  tzset();
}

TEST(ConnectedUsersInformer, ListsEveryLoginInOrderAndEmptyAsAnArray) {
  ScopedTz tz("UTC");
  test::ScopedFakePlatform fakes;
  auto informer = std::make_shared<ConnectedUsersInformerInstrument>();
  CueSink sink;
  sink.attach(*informer);
  (*informer)();
  fakes.sessions->set_sessions({{"ann", "console", "", 1631621702.0, 1},
                                {"ann", "ttys000", "", 1631621702.5, 2},
                                {"bob", "ttys001", "", 1631621702.0, 3}});
  (*informer)();
  ASSERT_EQ(sink.size(), 2u);
  EXPECT_EQ(sink.data(0), "[]");
  EXPECT_EQ(sink.data(1),
            R"([{"name": "ann", "started": "2021-09-14T12:15:02+00:00"}, )"
            R"({"name": "ann", "started": "2021-09-14T12:15:02.500000+00:00"}, )"
            R"({"name": "bob", "started": "2021-09-14T12:15:02+00:00"}])");
  EXPECT_EQ((qorInformersConnectedUsersCueDataUserInfo{"U", "S"}.py_repr()),
            "<qor_ConnectedUsersInformerInstrument.qorInformersConnectedUsersCueDataUserInfo with Name(U) and "
            "Started(S)>");
  fakes.sessions->fail(std::make_exception_ptr(OSError("utmpx unreadable")));
  EXPECT_THROW((*informer)(), OSError);
  EXPECT_EQ(sink.size(), 2u);
  tzset();
}

// The cue's text form, as log lines show it, lists each login's own text
// form; its JSON body is the array of objects, byte for byte as before.
TEST(ConnectedUsersInformer, TheCueShowsEachLoginsTextFormAndSendsTheArray) {
  ScopedTz tz("UTC");
  test::ScopedFakePlatform fakes;
  fakes.sessions->set_sessions({{"ann", "console", "", 1631621702.0, 1},
                                {"j\xc3\xbcrgen", "ttys000", "", 1631621702.5, 2}});
  auto informer = std::make_shared<ConnectedUsersInformerInstrument>();
  CueSink sink;
  sink.attach(*informer);
  (*informer)();
  ASSERT_EQ(sink.size(), 1u);
  CueSchema cue = *sink.cues[0];
  cue.id = "0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908";
  cue.timestamp = "2021-09-14T13:00:00+00:00";
  const std::string record = "qor_ConnectedUsersInformerInstrument.qorInformersConnectedUsersCueDataUserInfo";
  EXPECT_EQ(cue.py_str(),
            "<qor_CueSchema.CueSchema with Id(0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908) and "
            "Facility(qor.Informers.ConnectedUsers) and TimeStamp(2021-09-14T13:00:00+00:00) and Data([<" +
                record + " with Name(ann) and Started(2021-09-14T12:15:02+00:00)>, <" + record +
                " with Name(j\xc3\xbcrgen) and Started(2021-09-14T12:15:02.500000+00:00)>]) and Version(2)>");
  EXPECT_EQ(cue.as_binary(),
            R"([{"id": "0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908", "timestamp": "2021-09-14T13:00:00+00:00", )"
            R"("data": [{"name": "ann", "started": "2021-09-14T12:15:02+00:00"}, )"
            R"({"name": "j\u00fcrgen", "started": "2021-09-14T12:15:02.500000+00:00"}], )"
            R"("version": 2, "facility": "qor.Informers.ConnectedUsers"}])");
  EXPECT_EQ(cue.summary(),
            "Id(0b5e6f2a-9c1d-4f3e-8a27-5d4c3b2a1908) and Facility(qor.Informers.ConnectedUsers) and "
            "TimeStamp(2021-09-14T13:00:00+00:00) and DataLen(2) and Version(2)");

  // The same text form in the line of a cue that reaches no sender.
  auto unconnected = std::make_shared<ConnectedUsersInformerInstrument>();
  test::LogCapture log;
  (*unconnected)();
  EXPECT_EQ(log.count_containing("Default CueConsumer Called with Cue(<qor_CueSchema.CueSchema with Id("), 1u);
  EXPECT_EQ(log.count_containing("and Data([<" + record + " with Name(ann) and Started(2021-09-14T12:15:02+00:00)>, <" +
                                 record + " with Name(j\xc3\xbcrgen) and Started(2021-09-14T12:15:02.500000+00:00)>]) and "
                                 "Version(2)>)."),
            1u);
  tzset();
}

// ---- network usage ---------------------------------------------------------------

// One interface whose counters the test sets.
struct UsageFixture {
  std::mutex mutex;
  InterfaceCounters counters{"en0"};
  bool fail = false;
  test::FakeClock clock;
  std::shared_ptr<HostNetworkUsageTracker> make() {
    return std::make_shared<HostNetworkUsageTracker>(
        [this] {
          std::lock_guard<std::mutex> lock(mutex);
          if (fail) throw OSError("[Errno 2] No such file or directory: '/proc/net/dev'");
          return std::vector<InterfaceCounters>{counters};
        },
        clock.function());
  }
  void set(std::uint64_t brx, std::uint64_t btx, std::uint64_t prx, std::uint64_t ptx) {
    std::lock_guard<std::mutex> lock(mutex);
    counters.bytes_recv = brx;
    counters.bytes_sent = btx;
    counters.packets_recv = prx;
    counters.packets_sent = ptx;
  }
};

TEST(HostNetworkUsageInformer, FirstTotalsThenDifferences) {
  UsageFixture f;
  auto tracker = f.make();
  struct Step {
    std::array<std::uint64_t, 4> reading;
    std::chrono::microseconds advance;
    bool fail;
    std::string json;  // empty: the call fails
  };
  const std::vector<Step> steps = {
      {{1000, 400, 10, 5}, 0us, false, R"({"bytes": {"rx": 1000, "tx": 400}, "packets": {"rx": 10, "tx": 5}, "interval": -1})"},
      {{2500, 1100, 22, 14}, 3600250000us, false,
       R"({"bytes": {"rx": 1500, "tx": 700}, "packets": {"rx": 12, "tx": 9}, "interval": 3600.25})"},
      {{2500, 1100, 22, 14}, 3600000000us, false,
       R"({"bytes": {"rx": 0, "tx": 0}, "packets": {"rx": 0, "tx": 0}, "interval": 3600.0})"},
      {{100, 1200, 22, 14}, 3600000000us, false,  // a counter reset: it counts from zero
       R"({"bytes": {"rx": 100, "tx": 100}, "packets": {"rx": 0, "tx": 0}, "interval": 3600.0})"},
      {{0, 0, 0, 0}, 3600000000us, true, ""},  // a failed read keeps the state
      {{300, 1300, 23, 15}, 3600000000us, false,
       R"({"bytes": {"rx": 200, "tx": 100}, "packets": {"rx": 1, "tx": 1}, "interval": 7200.0})"},
  };
  int n = 0;
  for (const Step& s : steps) {
    SCOPED_TRACE(++n);
    f.set(s.reading[0], s.reading[1], s.reading[2], s.reading[3]);
    f.fail = s.fail;
    f.clock.advance(s.advance);
    if (s.json.empty()) {
      EXPECT_THROW((*tracker)(), OSError);
    } else {
      EXPECT_EQ(json_dumps((*tracker)().as_dict()), s.json);
    }
  }
}

// Readings of a /proc/net/dev file as the kernel writes it, one after
// another, with the interfaces' indices: growth is counted per interface,
// so an interface that restarts counts from zero, one that vanishes (or
// comes) moves no total back, and one renamed goes on from its count.
TEST(HostNetworkUsageInformer, InterfacesThatRestartOrVanishNeverCountBackwards) {
  const auto dev = [](const std::vector<std::array<std::uint64_t, 5>>& lines) {
    static const char* const kNames[] = {"lo", "eth0", "tun0", "tun1"};
    std::string text =
        "Inter-|   Receive                                                |  Transmit\n"
        " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls "
        "carrier compressed\n";
    for (const auto& l : lines) {
      char line[256];
      std::snprintf(line, sizeof line, "%6s: %7llu %7llu    0    0    0     0          0         0 %8llu %7llu    0    0    0"
                    "     0       0          0\n",
                    kNames[l[0]], static_cast<unsigned long long>(l[1]), static_cast<unsigned long long>(l[2]),
                    static_cast<unsigned long long>(l[3]), static_cast<unsigned long long>(l[4]));
      text += line;
    }
    return text;
  };
  enum { lo, eth0, tun0, tun1 };
  // {interface, bytes received, packets received, bytes sent, packets sent}
  const std::string start = dev({{lo, 10000, 100, 10000, 100}, {eth0, 50000, 500, 20000, 200},
                                 {tun0, 900000, 9000, 400000, 4000}});
  struct Case {
    const char* name;
    std::vector<std::string> readings;  // after `start`
    std::vector<std::string> reports;   // their report data
    std::map<std::string, unsigned> indices_after = {};  // from the first reading on, when not empty
  };
  const std::map<std::string, unsigned> indices{{"lo", 1}, {"eth0", 2}, {"tun0", 3}, {"tun1", 4}};
  const std::vector<Case> cases = {
      {"every interface grows",
       {dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}, {tun0, 900300, 9003, 400100, 4001}})},
       {R"({"bytes": {"rx": 1400, "tx": 1200}, "packets": {"rx": 14, "tx": 12}, "interval": 60.0})"}},
      {"tun0 restarted, then grows from its new count",
       {dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}, {tun0, 2000, 20, 1000, 10}}),
        dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}, {tun0, 2500, 25, 1200, 12}})},
       {R"({"bytes": {"rx": 3100, "tx": 2100}, "packets": {"rx": 31, "tx": 21}, "interval": 60.0})",
        R"({"bytes": {"rx": 500, "tx": 200}, "packets": {"rx": 5, "tx": 2}, "interval": 60.0})"}},
      {"tun0 vanished, then came back",
       {dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}}),
        dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}, {tun0, 1500, 15, 700, 7}})},
       {R"({"bytes": {"rx": 1100, "tx": 1100}, "packets": {"rx": 11, "tx": 11}, "interval": 60.0})",
        R"({"bytes": {"rx": 1500, "tx": 700}, "packets": {"rx": 15, "tx": 7}, "interval": 60.0})"}},
      {"tun1 came: it counts from zero",
       {dev({{lo, 10000, 100, 10000, 100}, {eth0, 50000, 500, 20000, 200}, {tun0, 900000, 9000, 400000, 4000},
             {tun1, 800, 8, 300, 3}})},
       {R"({"bytes": {"rx": 800, "tx": 300}, "packets": {"rx": 8, "tx": 3}, "interval": 60.0})"}},
      {"tun0 renamed to tun1 (the kernel keeps its counters)",
       {dev({{lo, 10600, 106, 10600, 106}, {eth0, 50500, 505, 20500, 205}, {tun1, 900300, 9003, 400100, 4001}})},
       {R"({"bytes": {"rx": 1400, "tx": 1200}, "packets": {"rx": 14, "tx": 12}, "interval": 60.0})"},
       {{"lo", 1}, {"eth0", 2}, {"tun1", 3}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const auto path = dir.path() / "dev";
    std::map<std::string, unsigned> now = indices;
    const LinuxNetworkCounters counters(path.string(), [&] { return now; });
    test::FakeClock clock;
    HostNetworkUsageTracker tracker([&] { return counters.per_interface(); }, clock.function());
    test::write_file(path, start);
    EXPECT_EQ(json_dumps(tracker().as_dict()),
              R"({"bytes": {"rx": 960000, "tx": 430000}, "packets": {"rx": 9600, "tx": 4300}, "interval": -1})");
    if (!c.indices_after.empty()) now = c.indices_after;
    for (std::size_t i = 0; i < c.readings.size(); ++i) {
      test::write_file(path, c.readings[i]);
      clock.advance(60s);
      EXPECT_EQ(json_dumps(tracker().as_dict()), c.reports[i]) << "reading " << i + 1;
    }
  }
}

TEST(HostNetworkUsageInformer, TextFormsSpellRecieve) {
  const qorInformersHostNetworkUsageCueDataBytesInfo bytes{1500, 700};
  EXPECT_EQ(bytes.py_repr(),
            "<qor_HostNetworkUsageInformerInstrument.qorInformersHostNetworkUsageCueDataBytesInfo with Recieve(1500) "
            "and Transmit(700)>");
  qorInformersHostNetworkUsageCueData report{bytes, {12, 9}, Json(3600.25)};
  EXPECT_EQ(report.py_repr(),
            "<qor_HostNetworkUsageInformerInstrument.qorInformersHostNetworkUsageCueData with "
            "Bytes(<qor_HostNetworkUsageInformerInstrument.qorInformersHostNetworkUsageCueDataBytesInfo with "
            "Recieve(1500) and Transmit(700)>) and "
            "Packets(<qor_HostNetworkUsageInformerInstrument.qorInformersHostNetworkUsageCueDataPacketsInfo with "
            "Recieve(12) and Transmit(9)>) and Interval(3600.25)>");
  report.interval = -1;
  EXPECT_NE(report.py_repr().find("and Interval(-1)>"), std::string::npos);
}

TEST(HostNetworkUsageInformer, EveryBeginStartsFromAFreshTracker) {
  UsageFixture f;
  f.set(2500, 1100, 22, 14);
  auto informer = std::make_shared<HostNetworkUsageInformerInstrument>([&] { return f.make(); });
  CueSink sink;
  sink.attach(*informer);
  EXPECT_THROW((*informer)(), TypeError);  // no tracker before the first begin
  informer->begin();
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(informer->current_thread()->name(),
            "HostNetworkUsageInformerInstrument-qor.Informers.HostNetworkUsage-PeriodicThreaded");
  (*informer)();
  f.clock.advance(60s);
  (*informer)();
  informer->cease(5.0);
  informer->begin();
  (*informer)();
  informer->cease(5.0);
  ASSERT_EQ(sink.size(), 3u);
  EXPECT_EQ(sink.data(0), R"({"bytes": {"rx": 2500, "tx": 1100}, "packets": {"rx": 22, "tx": 14}, "interval": -1})");
  EXPECT_EQ(sink.data(1), R"({"bytes": {"rx": 0, "tx": 0}, "packets": {"rx": 0, "tx": 0}, "interval": 60.0})");
  EXPECT_EQ(sink.data(2), sink.data(0));
}

TEST(HostNetworkUsageInformer, TheTrackerFromTwoThreadsMeasuresConsecutiveIntervals) {
  UsageFixture f;
  auto tracker = f.make();
  std::atomic<std::int64_t> bytes{0};
  std::atomic<int> firsts{0};
  auto work = [&] {
    for (int i = 0; i < 200; ++i) {
      f.clock.advance(1s);
      const auto report = (*tracker)();
      if (report.interval.is_number_integer()) ++firsts;
      bytes += report.bytes.rx;
    }
  };
  f.set(0, 0, 0, 0);
  std::thread a(work), b(work);
  a.join();
  b.join();
  EXPECT_EQ(firsts.load(), 1);
  EXPECT_EQ(bytes.load(), 0);
}

// ---- network interfaces -----------------------------------------------------------

InterfaceAddress v4(std::string address, std::optional<std::string> netmask) {
  return InterfaceAddress{AF_INET, std::move(address), std::move(netmask), std::nullopt};
}
InterfaceAddress v6(std::string address) { return InterfaceAddress{AF_INET6, std::move(address), "ffff::", std::nullopt}; }

TEST(NetworkInterfaceInformer, ReportsIpv4InterfacesInOrder) {
  struct Case {
    const char* name;
    std::vector<NetworkInterface> interfaces;
    std::optional<std::string> json;  // none: no cue
  };
  const std::vector<Case> cases = {
      {"no interface", {}, std::nullopt},
      {"interfaces without IPv4", {{"lo0", {v6("::1")}}, {"gif0", {}}}, "{}"},
      {"the example",
       {{"lo0", {v4("127.0.0.1", "255.0.0.0")}},
        {"en0", {v6("fe80::1"), v4("192.0.2.10", "255.255.255.0")}},
        {"utun0", {v6("fe80::2")}}},
       R"({"lo0": [{"address": "127.0.0.1", "netmask": "255.0.0.0"}], )"
       R"("en0": [{"address": "192.0.2.10", "netmask": "255.255.255.0"}]})"},
      {"two addresses, one without netmask",
       {{"en1", {v4("198.51.100.1", "255.255.255.0"), v4("198.51.100.2", std::nullopt)}},
        {"link", {InterfaceAddress{kFamilyLink, "00:11:22:33:44:55", std::nullopt, std::nullopt}}}},
       R"({"en1": [{"address": "198.51.100.1", "netmask": "255.255.255.0"}, )"
       R"({"address": "198.51.100.2", "netmask": null}]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::ScopedFakePlatform fakes;
    fakes.interfaces->set_interfaces(c.interfaces);
    auto informer = std::make_shared<NetworkInterfaceInformerInstrument>();
    CueSink sink;
    sink.attach(*informer);
    test::LogCapture capture;
    (*informer)();
    if (c.json) {
      ASSERT_EQ(sink.size(), 1u);
      EXPECT_EQ(sink.data(0), *c.json);
      EXPECT_EQ(sink.cues[0]->facility, "qor.Informers.Network.Interface");
    } else {
      EXPECT_EQ(sink.size(), 0u);
      EXPECT_TRUE(capture.messages().empty());
    }
  }
  EXPECT_EQ((qorInformersNetworkInterfaceCueDataIterface{"192.0.2.1", std::nullopt}.py_repr()),
            "<qor_NetworkInterfaceInformerInstrument.qorInformersNetworkInterfaceCueDataIterface with "
            "Address(192.0.2.1) and Netmask(None)>");
}

TEST(HostInformers, TheyBeginOnPeriodicThreadsWithoutReporting) {
  test::ScopedFakePlatform fakes;
  std::vector<std::shared_ptr<CueProducerInstrumentAbstract>> informers = {
      std::make_shared<ConnectedUsersInformerInstrument>(), std::make_shared<HostPlatformInformerInstrument>(),
      std::make_shared<NetworkInterfaceInformerInstrument>(), std::make_shared<HostNetworkUsageInformerInstrument>()};
  CueSink sink;
  test::LogCapture capture;
  for (auto& informer : informers) {
    sink.attach(*informer);
    informer->begin();
  }
  for (auto& informer : informers) informer->cease(5.0);
  EXPECT_EQ(sink.size(), 0u);
  EXPECT_EQ(capture.count("ConstructThread for ConnectedUsersInformerInstrument resulted in Success with "
                          "IntervalSeconds(10800.0) and RunOnStart(False)."),
            1u);
  EXPECT_EQ(capture.count("ConstructThread for HostNetworkUsageInformerInstrument resulted in Success with "
                          "IntervalSeconds(3600.0) and RunOnStart(False)."),
            1u);
}

}  // namespace
}  // namespace qor
