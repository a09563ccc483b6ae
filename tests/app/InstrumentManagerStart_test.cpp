#include "app/qor_InstrumentManagerStart.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/qor_InstrumentMixin.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor::application {
namespace {

using qor::test::Journal;

class RecordingProvider : public PostRegisterHookProvider {
 public:
  RecordingProvider(Journal& journal, std::string name) : journal_(journal), name_(std::move(name)) {}
  void post_register_hook(InstrumentAbstract& instrument) override {
    journal_.add("hook " + name_ + " " + instrument.identification());
  }

 private:
  Journal& journal_;
  std::string name_;
};

class Probe : public WantsSettings, public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(Probe)
  // `created` counts the instruments made so far: a begin shows whether the
  // next one was made before this one was registered.
  Probe(Journal& journal, std::string name, int& created, std::vector<std::string> deps = {})
      : journal_(journal), name_(std::move(name)), created_(created), deps_(std::move(deps)) {}
  std::string identification() const override { return name_; }
  std::optional<std::string> facility() const override { return "qor.Probe." + name_; }
  std::vector<std::string> dependency_list() const override { return deps_; }
  void begin() override {
    journal_.add("begin " + name_ + (settings ? " with settings" : "") + " created " + std::to_string(created_));
  }
  void cease(double timeout) override { journal_.add("cease " + name_ + " " + py_float_repr(timeout)); }

 private:
  Journal& journal_;
  std::string name_;
  int& created_;
  std::vector<std::string> deps_;
};

class Heart : public InstrumentSupportProvider, public HeartbeatInstrumentKind, public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(Heart)
  explicit Heart(Journal& journal) : journal_(journal) {}
  std::optional<std::string> facility() const override { return "qor.Heartbeat"; }
  void trigger(bool start) override { journal_.add(std::string("heartbeat ") + (start ? "True" : "False")); }

 private:
  Journal& journal_;
};

class Informer : public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(Informer)
  explicit Informer(Journal& journal) : journal_(journal) {}
  std::optional<std::string> facility() const override { return "qor.Informers.Probe"; }
  void operator()() override { journal_.add("inform"); }

 private:
  Journal& journal_;
};

class SlowStarter : public DelayedBegin, public InstrumentAbstract {
 public:
  QOR_CLASS_NAME(SlowStarter)
  std::optional<std::string> facility() const override { return "qor.Probe.Slow"; }
  std::optional<double> delayed_begin_seconds() override { return 600.0; }
};

struct ManagerStartFixture {
  InstrumentRow row(std::string name, std::function<InstrumentPtr()> make) {
    InstrumentRow r;
    r.category = "Probes";
    r.class_name = std::move(name);
    r.create = std::move(make);
    return r;
  }
  std::vector<InstrumentRow> rows() {
    return {row("Heart", [this] { return std::make_shared<Heart>(journal); }),
            row("ProbeA",
                [this] {
                  ++created;
                  return std::make_shared<Probe>(journal, "A", created, std::vector<std::string>{"qor.Probe.Key"});
                }),
            row("ProbeB",
                [this] {
                  ++created;
                  // Stored while B is being made: the manager's hook restarts A.
                  settings.set("qor.Probe.Key", Json(1));
                  return std::make_shared<Probe>(journal, "B", created);
                }),
            row("Informer", [this] { return std::make_shared<Informer>(journal); })};
  }
  std::function<void()> start(std::vector<InstrumentRow> source_rows, std::function<bool()> ceasing = [] { return false; }) {
    return instrument_manager_begin(false, get_logger("qor"), settings, nullptr, &server, &logging, &exporter,
                                    [source_rows](ObelonAgentSettings& s) {
                                      return iter_instruments(s, source_rows, [] { return Json::object(); },
                                                              [] { return std::string("hello"); });
                                    },
                                    ceasing);
  }
  Journal journal;
  ObelonAgentSettings settings;
  RecordingProvider logging{journal, "logging"};
  RecordingProvider exporter{journal, "exporter"};
  RecordingProvider server{journal, "server"};
  int created = 0;
};

TEST(InstrumentManagerBegin, CallOrder) {
  test::LogCapture log;
  ManagerStartFixture f;
  auto cleanup = f.start(f.rows());
  const std::vector<std::string> expected = {
      "hook logging Heart", "hook exporter Heart", "hook server Heart",
      "hook logging A", "hook exporter A", "hook server A", "begin A with settings created 1",
      // B is created only after A was registered; storing the key restarts A.
      "cease A 3000.0", "begin A with settings created 2",
      "hook logging B", "hook exporter B", "hook server B", "begin B with settings created 2",
      "hook logging Informer", "hook exporter Informer", "hook server Informer",
      "heartbeat True", "inform"};
  EXPECT_EQ(f.journal.entries(), expected);
  const auto lines = log.messages();
  auto at = [&](const std::string& text) { return std::find(lines.begin(), lines.end(), text) - lines.begin(); };
  EXPECT_LT(at("Initialize Instrument Manager Progressing."), at("Initialize Instrument Manager is Complete."));
  EXPECT_LT(at("Initialize Instrument Manager is Complete."), at("Register Instruments Progressing."));
  EXPECT_LT(at("Register Instruments Progressing."), at("Register Instruments is Complete."));
  EXPECT_LT(at("Register Instruments is Complete."), static_cast<long>(lines.size()));
  ASSERT_TRUE(cleanup);
}

TEST(InstrumentManagerBegin, TheCleanupCallablePassesThreeMilliseconds) {
  ManagerStartFixture f;
  auto cleanup = f.start({f.row("ProbeA", [&f] {
    ++f.created;
    return std::make_shared<Probe>(f.journal, "A", f.created);
  })});
  cleanup();
  const auto entries = f.journal.entries();
  EXPECT_EQ(entries.back(), "cease A 0.003");
}

TEST(InstrumentManagerBegin, ATeardownDuringDelayedBeginsStillFiresTheTriggers) {
  test::LogCapture log;
  ManagerStartFixture f;
  auto rows = f.rows();
  rows.insert(rows.begin() + 1, f.row("SlowStarter", [] { return std::make_shared<SlowStarter>(); }));
  // The teardown comes once the last instrument has registered, while the
  // slow starter's delayed begin is awaited.
  auto cleanup = f.start(rows, [&] { return f.journal.has("hook server Informer"); });
  EXPECT_EQ(log.count("Register Instruments is Complete."), 1u);
  const auto entries = f.journal.entries();
  EXPECT_EQ(entries[entries.size() - 2], "heartbeat True");
  EXPECT_EQ(entries.back(), "inform");
  ASSERT_TRUE(cleanup);
  cleanup();
}

// A teardown requested while an instrument begins (a start-up exchange
// under way) ends the start there: the instruments after it are never
// registered, no trigger fires, and the cleanup ceases those that began.
TEST(InstrumentManagerBegin, ATeardownWhileInstrumentsRegisterLeavesTheRestUnregistered) {
  test::LogCapture log;
  ManagerStartFixture f;
  auto rows = f.rows();
  rows[2] = f.row("ProbeC", [&f] {
    ++f.created;
    return std::make_shared<Probe>(f.journal, "C", f.created);
  });
  auto cleanup = f.start(rows, [&] { return f.journal.has("begin A with settings created 1"); });
  const std::vector<std::string> expected = {"hook logging Heart", "hook exporter Heart", "hook server Heart",
                                             "hook logging A",     "hook exporter A",     "hook server A",
                                             "begin A with settings created 1"};
  EXPECT_EQ(f.journal.entries(), expected);
  EXPECT_EQ(log.count("Register Instruments is Stopped with Reason(Teardown Requested)."), 1u);
  EXPECT_EQ(log.count("Register Instruments is Complete."), 0u);
  ASSERT_TRUE(cleanup);
  cleanup();
  EXPECT_EQ(f.journal.entries().back(), "cease A 0.003");
}

TEST(InstrumentManagerBegin, AMissingProviderFailsAfterTheManagerExists) {
  test::LogCapture log;
  ObelonAgentSettings settings;
  Journal journal;
  RecordingProvider logging(journal, "logging");
  EXPECT_THROW(instrument_manager_begin(false, get_logger("qor"), settings, nullptr, nullptr, &logging, nullptr),
               TypeError);
  EXPECT_EQ(log.count("Initialize Instrument Manager is Complete."), 1u);
  EXPECT_EQ(log.count("Register Instruments Progressing."), 0u);
}

TEST(InstrumentManagerBegin, AFailingSourceReachesTheCaller) {
  ManagerStartFixture f;
  std::vector<InstrumentRow> rows = {f.row("Broken", []() -> InstrumentPtr { throw ValueError("no instrument"); })};
  EXPECT_THROW(f.start(rows), ValueError);
}

TEST(Cleanup, RunsEveryEntryFrontToBackSwallowingFailures) {
  _cleanup(CleanupList{});
  std::vector<int> order;
  CleanupList dq;
  dq.push_front([&] { order.push_back(1); });
  dq.push_front([&] {
    order.push_back(2);
    throw ValueError("ignored");
  });
  dq.push_front([&] {
    order.push_back(3);
    throw 42;
  });
  _cleanup(dq);
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
  EXPECT_EQ(dq.size(), 3u);
}

}  // namespace
}  // namespace qor::application
