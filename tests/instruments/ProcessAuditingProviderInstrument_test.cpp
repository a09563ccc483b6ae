#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_hooked_tables.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Every consumer call of a test, in order: "ready:A", "updated:A",
// "filter:A:20", "consume:A:20".
class CallLog {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mutex_);
    return std::exchange(events_, {});
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> events_;
};

// A consumer whose answers the test sets.
class ScriptedConsumer : public ProcessAuditingConsumerInstrumentAbstract,
                         public Instrument<ScriptedConsumer, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ScriptedConsumer";
  ScriptedConsumer(std::string name, CallLog& log) : name_(std::move(name)), log_(log) {}
  std::string identification() const override { return name_; }

  bool is_rule_set_updated() override {
    log_.add("updated:" + name_);
    std::lock_guard lock(mutex_);
    return std::exchange(updated_, false);
  }
  bool ready_to_consume_process() override {
    log_.add("ready:" + name_);
    std::lock_guard lock(mutex_);
    return ready_;
  }
  bool filter_process(const Json& process) override {
    const int pid = process.at("pid").get<int>();
    log_.add("filter:" + name_ + ":" + std::to_string(pid));
    if (on_filter) on_filter(pid);
    std::lock_guard lock(mutex_);
    if (filter_fails_.count(pid)) throw std::runtime_error("filter failed");
    return accepts_.count(pid) > 0;
  }
  void consume(const Json& process) override {
    const int pid = process.at("pid").get<int>();
    log_.add("consume:" + name_ + ":" + std::to_string(pid));
    std::lock_guard lock(mutex_);
    consumed_.push_back(process);
    if (consume_fails_.count(pid)) throw std::runtime_error("consume failed");
  }

  void set_ready(bool ready) {
    std::lock_guard lock(mutex_);
    ready_ = ready;
  }
  void report_update() {
    std::lock_guard lock(mutex_);
    updated_ = true;
  }
  void accept(std::set<int> pids) {
    std::lock_guard lock(mutex_);
    accepts_ = std::move(pids);
  }
  void fail_filter(std::set<int> pids) {
    std::lock_guard lock(mutex_);
    filter_fails_ = std::move(pids);
  }
  void fail_consume(std::set<int> pids) {
    std::lock_guard lock(mutex_);
    consume_fails_ = std::move(pids);
  }
  std::vector<Json> consumed() const {
    std::lock_guard lock(mutex_);
    return consumed_;
  }
  std::function<void(int)> on_filter;

 private:
  const std::string name_;
  CallLog& log_;
  mutable std::mutex mutex_;
  bool ready_ = true;
  bool updated_ = false;
  std::set<int> accepts_, filter_fails_, consume_fails_;
  std::vector<Json> consumed_;
};

class ProviderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (int pid : {10, 20, 30, 40}) table->add(pid, 1);
    provider->settings = &settings;
  }
  std::shared_ptr<ScriptedConsumer> add_consumer(const std::string& name) {
    auto consumer = std::make_shared<ScriptedConsumer>(name, log);
    provider->post_register_hook(*consumer);
    return consumer;
  }
  std::set<std::string> seen() const {
    auto ids = provider->seen_process_ids();
    return ids ? std::set<std::string>(ids->begin(), ids->end()) : std::set<std::string>{};
  }
  static std::string id(int pid) { return std::to_string(pid) + "~" + std::to_string(1000 + pid) + ".0"; }
  // The pids whose full record was read since the last call.
  std::set<int> examined() {
    std::set<int> out;
    auto reads = table->reads();
    for (std::size_t i = reads_seen_; i < reads.size(); ++i)
      if (reads[i].attrs.has(ProcessAttribute::Cmdline)) out.insert(reads[i].pid);
    reads_seen_ = reads.size();
    return out;
  }

  CallLog log;
  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeProcessTable> table = std::make_shared<test::FakeProcessTable>();
  std::shared_ptr<ProcessAuditingProviderInstrument> provider =
      std::make_shared<ProcessAuditingProviderInstrument>(table);
  std::size_t reads_seen_ = 0;
};

TEST_F(ProviderTest, ClassFacts) {
  EXPECT_EQ(provider->facility(), "qor.Auditing.Processes");
  EXPECT_EQ(provider->dependency_list(),
            (std::vector<std::string>{"qor.Auditing.Processes.Disabled", "qor.Auditing.Processes.IntervalSeconds"}));
  EXPECT_EQ(provider->identification(), "ProcessAuditingProviderInstrument");
  EXPECT_EQ(ProcessAuditingProviderInstrument::psutil_process_ad_value, "unknown");
  EXPECT_EQ(process_record_attributes(),
            (std::vector<std::string>{"cmdline", "net_connections", "create_time", "cwd", "exe", "name", "pid",
                                      "ppid", "username"}));
}

TEST_F(ProviderTest, TicksSkipWithoutConsumersOrWithoutReadyOnes) {
  (*provider)();
  EXPECT_EQ(table->pids_calls(), 0);
  auto a = add_consumer("A");
  a->set_ready(false);
  a->report_update();
  (*provider)();
  EXPECT_EQ(log.take(), std::vector<std::string>{"ready:A"});  // never asked about its rules
  EXPECT_EQ(table->pids_calls(), 0);
  EXPECT_FALSE(provider->seen_process_ids());
}

// The outcome of each kind of process from one completed tick to the next.
TEST_F(ProviderTest, TickOutcomesFromOneTickToTheNext) {
  auto a = add_consumer("A");
  a->accept({20});
  a->fail_consume({20});
  a->fail_filter({30});
  table->fail_read(40, test::FakeFailure::NoSuchProcess);  // vanishes before its full read
  (*provider)();
  EXPECT_EQ(examined(), (std::set<int>{10, 20, 30}));
  // 10 declined; 20 accepted, but its consumer failed, so it is not done
  // with; 30 and 40 failed.
  EXPECT_EQ(seen(), (std::set<std::string>{id(10)}));
  EXPECT_EQ(a->consumed().size(), 1u);

  // Tick 2: 10 and 20 pass unread; 30 and 40 are examined again; 50 is new;
  // pid 20's holder is now a different process and is examined as new.
  log.take();
  a->fail_filter({});
  table->fail_read(40, std::nullopt);
  table->add(50, 1);
  table->remove(10);
  ProcessInfo reused = test::FakeProcessTable::make_info(20, 1);
  reused.create_time = 5000.0;
  table->add(reused);
  a->accept({30});
  (*provider)();
  EXPECT_EQ(examined(), (std::set<int>{20, 30, 40, 50}));
  EXPECT_EQ(seen(), (std::set<std::string>{"20~5000.0", id(30), id(40), id(50)}));
  const auto events = log.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "consume:A:30"), 1);

  // Tick 3: nothing new, nothing examined, every identity still seen.
  (*provider)();
  EXPECT_EQ(examined(), std::set<int>{});
  EXPECT_EQ(seen().size(), 4u);

  // A reported rule change examines every process again, consumed ones too.
  a->report_update();
  (*provider)();
  EXPECT_EQ(examined(), (std::set<int>{20, 30, 40, 50}));
  EXPECT_EQ(a->consumed().size(), 3u);  // 20 (tick 1), 30 (tick 2), 30 again
}

// A pid that another process takes between the identity pass and the
// open is passed over: neither process is consumed in that tick and neither
// identity is seen. The next tick lists the new process by its own
// identity and consumes it once.
TEST_F(ProviderTest, APidThatChangesHandsAfterTheListingIsConsumedOnceAtTheNextTick) {
  auto a = add_consumer("A");
  a->accept({20});
  int reads_20 = 0;
  table->on_read([&](int pid) {
    if (pid != 20 || ++reads_20 != 2) return;  // the open after the listing
    ProcessInfo successor = test::FakeProcessTable::make_info(20, 1);
    successor.create_time = 5000.0;
    successor.name = "successor";
    table->add(successor);
  });
  test::LogCapture capture;
  (*provider)();
  EXPECT_TRUE(a->consumed().empty());
  EXPECT_EQ(seen(), (std::set<std::string>{id(10), id(30), id(40)}));
  EXPECT_EQ(capture.count("IterFilteredProcessConsumer for ProcessAuditingProviderInstrument Progressing with "
                          "UnexpectedException(process no longer exists (pid=20)) and Step(Select Consumer)."),
            1u);
  (*provider)();
  (*provider)();
  ASSERT_EQ(a->consumed().size(), 1u);
  EXPECT_EQ(a->consumed()[0].at("name"), "successor");
  EXPECT_EQ(a->consumed()[0].at("create_time"), 5000.0);
  EXPECT_EQ(seen(), (std::set<std::string>{id(10), "20~5000.0", id(30), id(40)}));
}

TEST_F(ProviderTest, PhasesComeInOrderAndConsumersAfterTheScan) {
  auto a = add_consumer("A");
  auto b = add_consumer("B");
  a->accept({20});
  b->accept({20, 30});
  (*provider)();
  EXPECT_EQ(log.take(), (std::vector<std::string>{
                            "ready:A", "ready:B", "updated:A", "updated:B",
                            "filter:A:10", "filter:B:10", "filter:A:20",  // B never asked about 20
                            "filter:A:30", "filter:B:30", "filter:A:40", "filter:B:40",
                            "consume:A:20", "consume:B:30"}));
}

TEST_F(ProviderTest, AReportedChangeStopsTheChangeQuestionsAndOffersEverything) {
  auto a = add_consumer("A");
  auto b = add_consumer("B");
  (*provider)();
  log.take();
  a->report_update();
  b->report_update();
  (*provider)();
  auto events = log.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "updated:B"), 0);
  EXPECT_EQ(std::count(events.begin(), events.end(), "filter:A:10"), 1);
  // B reports its own change on the next tick.
  (*provider)();
  events = log.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "filter:B:40"), 1);
}

TEST_F(ProviderTest, FailuresBeforeTheScanEndTheTickAndKeepTheSeenMap) {
  auto a = add_consumer("A");
  (*provider)();
  const auto before = seen();
  table->fail_pids(test::FakeFailure::ProcessTableError);
  EXPECT_THROW((*provider)(), ProcessTableError);
  EXPECT_EQ(seen(), before);
  table->fail_pids(std::nullopt);
  // A scan in which every process fails leaves the seen map as it was.
  for (int pid : {10, 20, 30, 40}) table->fail_read(pid, test::FakeFailure::ProcessTableError);
  a->report_update();
  test::LogCapture capture;
  (*provider)();
  EXPECT_EQ(seen(), before);
  EXPECT_EQ(capture.count_containing("and Step(GetProcessInfo)."), 4u);
}

TEST_F(ProviderTest, AConsumerRegisteredDuringATickJoinsAtTheNext) {
  auto a = add_consumer("A");
  std::shared_ptr<ScriptedConsumer> b;
  a->on_filter = [&](int pid) {
    if (pid == 10 && !b) b = add_consumer("B");
  };
  (*provider)();
  auto events = log.take();
  EXPECT_TRUE(std::none_of(events.begin(), events.end(), [](const std::string& e) { return e.find(":B") != std::string::npos; }));
  b->report_update();
  (*provider)();
  events = log.take();
  EXPECT_EQ(std::count(events.begin(), events.end(), "filter:B:10"), 1);
}

TEST_F(ProviderTest, SelectionAsksInOrderAndStopsAtTheFirstTaker) {
  EXPECT_EQ(_select_consumer_or_none({}, Json::object()), std::nullopt);
  auto a = add_consumer("A");
  auto b = add_consumer("B");
  const auto consumers = provider->consumers();
  const Json process = {{"pid", 20}};
  b->accept({20});
  EXPECT_EQ(_select_consumer_or_none(consumers, process)->identification(), "B");
  a->fail_filter({20});
  EXPECT_THROW(_select_consumer_or_none(consumers, process), std::runtime_error);
  EXPECT_EQ(log.take(), (std::vector<std::string>{"filter:A:20", "filter:B:20", "filter:A:20"}));
}

TEST_F(ProviderTest, RecordsHoldTheNineKeysInOrder) {
  auto a = add_consumer("A");
  a->accept({10});
  table->deny_attribute(10, ProcessAttribute::Cwd);
  (*provider)();
  ASSERT_EQ(a->consumed().size(), 1u);
  const Json record = a->consumed()[0];
  std::vector<std::string> keys;
  for (const auto& [key, value] : record.items()) keys.push_back(key);
  EXPECT_EQ(keys, process_record_attributes());
  EXPECT_EQ(record["cwd"], "unknown");
  EXPECT_EQ(record["create_time"], 1010.0);
}

TEST_F(ProviderTest, BeginHonoursTheSwitchAndRunsTicksOnItsThread) {
  auto a = add_consumer("A");
  a->accept({30});
  settings.set("qor.Auditing.Processes.Disabled", true);
  provider->begin();
  EXPECT_EQ(provider->current_thread(), nullptr);
  EXPECT_FALSE(provider->seen_process_ids());
  settings.set("qor.Auditing.Processes.Disabled", false);
  settings.set("qor.Auditing.Processes.IntervalSeconds", 0.01);
  provider->begin();
  EXPECT_TRUE(test::wait_until([&] { return !a->consumed().empty(); }));
  // A restart while ticks run: the new thread starts over from an empty map
  // and offers every process again.
  std::thread restarter([&] {
    provider->cease(5);
    provider->begin();
  });
  restarter.join();
  EXPECT_TRUE(test::wait_until([&] { return a->consumed().size() >= 2; }));
  const auto name = provider->current_thread()->name();
  EXPECT_EQ(name, "ProcessAuditingProviderInstrument-qor.Auditing.Processes-PeriodicThreaded");
  provider->cease(5);
  EXPECT_FALSE(provider->current_thread()->is_alive());
}

// A (sleep, pid 900) runs. Before each table call of three ticks in turn,
// A ends and B (tail) takes pid 900. No process is consumed twice, every
// record consumed is one process's, and a B that was there for a listing
// is consumed once.
TEST(ProviderHandover, EachProcessIsConsumedOnceAsItself) {
  QOR_IN_PID_NAMESPACE();
  constexpr int kPid = 900;
  for (int at = 0;; ++at) {
    SCOPED_TRACE("hand-over before table call " + std::to_string(at));
    test::NsProcess a = test::spawn_at(kPid, {"/bin/sleep", "1000"});
    ASSERT_TRUE(test::wait_past_start_tick(kPid));
    const double a_created = *LinuxProcessTable().read(kPid, ProcessAttribute::CreateTime).create_time;
    test::NsProcess b;
    int tick = 0, b_tick = 0;
    test::AccessSweep sweep(at, [&] {
      b = test::hand_over(a, {"/usr/bin/tail", "-f", "/dev/null"});
      b_tick = tick;
    });
    auto table = std::make_shared<test::HookedProcessTable>(std::make_shared<LinuxProcessTable>(), sweep.hook());
    auto provider = std::make_shared<ProcessAuditingProviderInstrument>(table);
    CallLog log;
    auto consumer = std::make_shared<ScriptedConsumer>("A", log);
    consumer->accept({kPid});
    provider->post_register_hook(*consumer);
    for (tick = 1; tick <= 3; ++tick) (*provider)();
    SCOPED_TRACE("before " + sweep.acted_before() + " in tick " + std::to_string(b_tick));
    std::map<std::string, int> consumed;
    for (const Json& record : consumer->consumed()) {
      ++consumed[py_str(record.at("name")) + "~" + py_str(record.at("create_time"))];
      if (record.at("name") == "sleep") {
        EXPECT_EQ(record.at("create_time"), a_created);
      } else if (record.at("name") == "tail") {
        EXPECT_NE(record.at("create_time"), a_created);
      }
    }
    for (const auto& [identity, count] : consumed) EXPECT_EQ(count, 1) << identity;
    if (b && b_tick < 3) {
      EXPECT_EQ(std::count_if(consumed.begin(), consumed.end(),
                              [](const auto& c) { return c.first.rfind("tail~", 0) == 0; }),
                1);
    }
    if (!sweep.acted()) {
      EXPECT_EQ(consumed.size(), 1u);
      break;
    }
  }
}

}  // namespace
}  // namespace qor
