#include "instruments/qor_OutboundConnectionAuditingInstrument.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cues/qor_TipSetProviderInstrument.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_hooked_tables.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_socket_workers.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using test::tcp_connection;

// A consumer double: selects the listed pids, gathers each selected process
// with the listed relatives, records every call; `ready` may block on a gate.
class FakeConsumer final : public OutboundAuditConsumer {
 public:
  bool ready_to_consume_process_branch_aggregate() override {
    if (gate) {
      entered.store(true);
      gate->wait();
    }
    return ready;
  }
  bool selected_for_outbound_connection(const std::string& remote_address, ProcessSchemaPtr process_schema,
                                        ProcessSchemaPtr parent_process_schema) override {
    std::lock_guard lock(mutex);
    offered.push_back(py_str(process_schema->process_id) + "@" + remote_address + "^" +
                      (parent_process_schema ? py_str(parent_process_schema->process_id) : std::string("null")));
    return select.count(process_schema->process_id.get<int>()) > 0;
  }
  ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      ProcessBranchAggregatePtr dominant, const Process& process, ProcessSchemaPtr process_schema,
      ProcessSchemaPtr parent_process_schema) override {
    (void)process;
    auto result = dominant && *dominant ? dominant : std::make_shared<ProcessBranchAggregate>();
    result->add_process_schema(process_schema);
    if (parent_process_schema) result->add_process_schema(parent_process_schema);
    for (int relative : relatives[process_schema->process_id.get<int>()]) {
      auto schema = std::make_shared<ProcessSchema>();
      schema->process_id = relative;
      result->add_process_schema(schema);
    }
    return result;
  }
  void consume(const SourceProcessIds& ids, const ProcessBranchAggregate& aggregate) override {
    std::lock_guard lock(mutex);
    std::vector<int> members;
    for (const auto& m : aggregate) members.push_back(m->process_id.get<int>());
    hand_offs.push_back({ids, members});
  }

  bool ready = true;
  test::Gate* gate = nullptr;
  std::atomic<bool> entered{false};
  std::set<int> select;
  std::map<int, std::vector<int>> relatives;
  std::mutex mutex;
  std::vector<std::string> offered;
  std::vector<std::pair<SourceProcessIds, std::vector<int>>> hand_offs;
};

struct OutboundFixture {
  OutboundFixture() {
    instrument = std::make_shared<OutboundConnectionAuditingInstrument>(timers, clock.function());
    instrument->settings = &settings;
    instrument->set_consumer_for_testing(consumer);
    instrument->set_tables_for_testing(fakes.processes, fakes.sockets);
  }
  test::ScopedFakePlatform fakes;
  ObelonAgentSettings settings;
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  test::FakeClock clock;
  std::shared_ptr<FakeConsumer> consumer = std::make_shared<FakeConsumer>();
  std::shared_ptr<OutboundConnectionAuditingInstrument> instrument;
};

const std::string kId = "OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0]";
std::string line(const std::string& tail) { return "AuditOutboundConnections for " + kId + " Progressing with " + tail; }

TEST(OutboundAudit, PassTable) {
  OutboundFixture f;
  auto& table = *f.fakes.processes;
  table.add(1, 0);
  table.add(100, 1);    // selected, gathers 300 as a relative
  table.add(200, 1);    // its command line repeats with one address
  table.add(300, 100);  // gathered as a relative of 100
  table.add(400, 999);  // parent gone: null parent, still offered
  table.add(500, 1);    // ends between open and record read
  table.add(600, 501);  // parent 501 ends between open and record read
  table.add(501, 1);
  table.add(700, 1);    // open fails (not NoSuchProcess): discarded
  table.add(800, 801);  // parent open fails otherwise: discarded
  table.add(801, 1);
  table.add(900, 1);    // selected second
  int record_reads_500 = 0, record_reads_501 = 0;
  table.on_read([&](int pid) {
    if (pid == 500 && ++record_reads_500 == 2) table.remove(500);
    if (pid == 501 && ++record_reads_501 == 2) table.remove(501);
  });
  table.fail_read(700, test::FakeFailure::ProcessTableError);
  table.fail_read(801, test::FakeFailure::ProcessTableError);
  f.fakes.sockets->set_connections({
      tcp_connection(AF_INET, "10.0.0.5", 1000, "192.0.2.1", 443, "ESTABLISHED", std::nullopt),  // no owner
      tcp_connection(AF_INET, "10.0.0.5", 1001, "192.0.2.1", 443, "LISTEN", 100),               // state
      tcp_connection(AF_INET, "10.0.0.5", 1002, "", 0, "ESTABLISHED", 100),                     // no remote: verbose only
      tcp_connection(AF_INET, "10.0.0.5", 1003, "192.0.2.1", 443, "ESTABLISHED", 100),          // selected
      tcp_connection(AF_INET, "10.0.0.5", 1004, "192.0.2.2", 443, "ESTABLISHED", 100),          // gathered
      tcp_connection(AF_INET, "10.0.0.5", 1005, "192.0.2.3", 443, "ESTABLISHED", 300),          // relative
      tcp_connection(AF_INET, "10.0.0.5", 1006, "192.0.2.4", 443, "ESTABLISHED", 200),          // first sighting
      tcp_connection(AF_INET, "10.0.0.5", 1007, "192.0.2.4", 443, "CLOSE_WAIT", 200),           // repeat
      tcp_connection(AF_INET, "10.0.0.5", 1008, "192.0.2.5", 443, "ESTABLISHED", 400),          // null parent
      tcp_connection(AF_INET, "10.0.0.5", 1009, "192.0.2.6", 443, "ESTABLISHED", 500),          // ends
      tcp_connection(AF_INET, "10.0.0.5", 1010, "192.0.2.7", 443, "ESTABLISHED", 600),          // parent ends
      tcp_connection(AF_INET, "10.0.0.5", 1011, "192.0.2.8", 443, "ESTABLISHED", 700),          // open fails
      tcp_connection(AF_INET, "10.0.0.5", 1012, "192.0.2.9", 443, "ESTABLISHED", 800),          // parent fails
      tcp_connection(AF_INET, "10.0.0.5", 1013, "192.0.2.10", 443, "ESTABLISHED", 900),         // selected
      tcp_connection(AF_INET6, "::1", 1014, "::2", 443, "ESTABLISHED", 900),                    // gathered
  });
  f.consumer->select = {100, 900};
  f.consumer->relatives[100] = {300};
  f.instrument->begin();
  test::LogCapture log;
  (*f.instrument)();
  std::vector<std::string> audit_lines;
  for (const std::string& m : log.messages())
    if (m.rfind("AuditOutboundConnections", 0) == 0 || m.rfind("InnerCall", 0) == 0) audit_lines.push_back(m);
  const std::vector<std::string> expected_lines = {
      line("IterationStep(CheckExistingProcess) and IterationResult(Discarded::Process:100 has already been "
           "Gathered)."),
      line("IterationStep(CheckExistingProcess) and IterationResult(Discarded::Process:300 has already been "
           "Gathered)."),
      line("LastIterationStep(GetParentProcessById) and IterationStepResult(NoSuchProcess:999)."),
      line("LastIterationStep(GetProcessById) and IterationStepResult(Exception:process no longer exists (pid=500))."),
      line("LastIterationStep(GetParentProcessById) and IterationStepResult(NoSuchProcess:501)."),
      line("LastIterationStep(GetProcessById) and IterationStepResult(Exception:fake process table failure)."),
      line("LastIterationStep(GetParentProcessById) and IterationStepResult(Exception:fake process table failure)."),
      line("IterationStep(CheckExistingProcess) and IterationResult(Discarded::Process:900 has already been "
           "Gathered)."),
  };
  EXPECT_EQ(audit_lines, expected_lines);

  // Offered in order; the repeat of 200's pair never reached the filters.
  const std::vector<std::string> offered = {"100@192.0.2.1^1", "200@192.0.2.4^1", "400@192.0.2.5^null",
                                            "600@192.0.2.7^null", "900@192.0.2.10^1"};
  EXPECT_EQ(f.consumer->offered, offered);
  ASSERT_EQ(f.consumer->hand_offs.size(), 1u);
  EXPECT_EQ(f.consumer->hand_offs[0].first, (SourceProcessIds{100, 900}));
  EXPECT_EQ(f.consumer->hand_offs[0].second, (std::vector<int>{100, 1, 300, 900}));
  // The timer was re-armed.
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

// A process met again in a pass, through another socket or as a parent, is
// opened again but its record is read once. A process that took the pid
// of an owner meanwhile (it started after the socket table was read) holds
// none of the owner's sockets: its entry is passed over, its record unread.
TEST(OutboundAudit, EachProcessIsReadOncePerPass) {
  OutboundFixture f;
  auto& table = *f.fakes.processes;
  table.set_start_time_now(2000.0);  // every process below started before the pass
  table.add(1, 0);
  table.add(200, 1);  // five sockets to one address: four repeats
  table.add(300, 1);  // three addresses, each offered with parent 1
  table.add(400, 1);  // its pid is taken by another process between its entries
  int calls_400 = 0;
  table.on_read([&](int pid) {
    if (pid != 400 || ++calls_400 != 3) return;  // the open of its second entry
    ProcessInfo successor = test::FakeProcessTable::make_info(400, 1);
    successor.create_time = 5000.0;
    table.add(successor);
  });
  std::vector<SocketConnection> entries;
  for (int port = 1000; port < 1005; ++port)
    entries.push_back(tcp_connection(AF_INET, "10.0.0.5", port, "192.0.2.4", 443, "ESTABLISHED", 200));
  for (const char* remote : {"192.0.2.10", "192.0.2.11", "192.0.2.12"})
    entries.push_back(tcp_connection(AF_INET, "10.0.0.5", 1100, remote, 443, "ESTABLISHED", 300));
  entries.push_back(tcp_connection(AF_INET, "10.0.0.5", 1200, "192.0.2.20", 443, "ESTABLISHED", 400));
  entries.push_back(tcp_connection(AF_INET, "10.0.0.5", 1201, "192.0.2.21", 443, "ESTABLISHED", 400));
  f.fakes.sockets->set_connections(entries);
  f.instrument->begin();
  (*f.instrument)();
  EXPECT_EQ(f.consumer->offered,
            (std::vector<std::string>{"200@192.0.2.4^1", "300@192.0.2.10^1", "300@192.0.2.11^1", "300@192.0.2.12^1",
                                      "400@192.0.2.20^1"}));
  EXPECT_EQ(table.full_reads(200), 1);
  EXPECT_EQ(table.full_reads(300), 1);
  EXPECT_EQ(table.full_reads(1), 1);
  EXPECT_EQ(table.full_reads(400), 1);
  // The next pass reads each process again, once (every pair now repeats).
  table.on_read(nullptr);
  (*f.instrument)();
  EXPECT_EQ(table.full_reads(200), 2);
  EXPECT_EQ(table.full_reads(300), 2);
}

// The owner a pass takes is the process that held the socket's pid when
// the socket table was read: one that started in the tick of the read or
// later may have taken the pid of an owner that ended. A parent younger
// than its child took the pid of the child's parent that ended.
TEST(OutboundAudit, OwnersStartedBeforeTheSocketReadAndParentsNoYoungerThanTheChild) {
  OutboundFixture f;
  auto& table = *f.fakes.processes;
  table.set_start_time_now(1500.0);
  const auto add = [&](int pid, int ppid, double created) {
    ProcessInfo info = test::FakeProcessTable::make_info(pid, ppid);
    info.create_time = created;
    table.add(info);
  };
  add(1, 0, 1.0);
  add(100, 1, 1499.99);  // started before the read
  add(200, 1, 1500.0);   // in the tick of the read
  add(300, 1, 1600.0);   // after the read
  add(400, 410, 1200.0);
  add(410, 1, 1300.0);   // younger than its child 400
  add(500, 510, 1200.0);
  add(510, 1, 1200.0);   // started in its child's tick
  add(600, 610, 1200.0);
  add(610, 1, 1100.0);   // older than its child
  std::vector<SocketConnection> entries;
  for (int pid : {100, 200, 300, 400, 500, 600})
    entries.push_back(tcp_connection(AF_INET, "10.0.0.5", 1000 + pid, "192.0.2.1", 443, "ESTABLISHED", pid));
  f.fakes.sockets->set_connections(entries);
  f.instrument->begin();
  test::LogCapture log;
  (*f.instrument)();
  EXPECT_EQ(f.consumer->offered, (std::vector<std::string>{"100@192.0.2.1^1", "400@192.0.2.1^null",
                                                           "500@192.0.2.1^510", "600@192.0.2.1^610"}));
  std::vector<std::string> audit_lines;
  for (const std::string& m : log.messages())
    if (m.rfind("AuditOutboundConnections", 0) == 0) audit_lines.push_back(m);
  EXPECT_EQ(audit_lines,
            (std::vector<std::string>{
                line("LastIterationStep(GetProcessById) and IterationStepResult(Exception:process no longer exists "
                     "(pid=200))."),
                line("LastIterationStep(GetProcessById) and IterationStepResult(Exception:process no longer exists "
                     "(pid=300))."),
                line("LastIterationStep(GetParentProcessById) and IterationStepResult(NoSuchProcess:410)."),
            }));
  EXPECT_EQ(table.full_reads(200), 0);
  EXPECT_EQ(table.full_reads(300), 0);
  EXPECT_EQ(table.full_reads(410), 0);
}

TEST(OutboundAudit, NoProcessIsOpenedForEntriesThatStopEarly) {
  OutboundFixture f;
  f.fakes.processes->add(100, 1);
  f.fakes.sockets->set_connections({
      tcp_connection(AF_INET, "10.0.0.5", 1000, "192.0.2.1", 443, "ESTABLISHED", std::nullopt),
      tcp_connection(AF_INET, "10.0.0.5", 1001, "192.0.2.1", 443, "LISTEN", 100),
      tcp_connection(AF_INET, "10.0.0.5", 1002, "", 0, "ESTABLISHED", 100),
  });
  f.instrument->begin();
  (*f.instrument)();
  EXPECT_EQ(f.fakes.processes->read_calls(), 0);
  // An empty pass still hands off once.
  ASSERT_EQ(f.consumer->hand_offs.size(), 1u);
  EXPECT_TRUE(f.consumer->hand_offs[0].first.empty());
  EXPECT_TRUE(f.consumer->hand_offs[0].second.empty());
}

// A failed record read ends the pass before its hand-off. A pair entered
// for a selected source was never reported, so it leaves the cache and the
// next pass reports it; a first sighting that was not selected stays a repeat.
TEST(OutboundAudit, AFailedRecordReadEndsThePassWithoutHandOff) {
  struct Case {
    std::set<int> select;
    std::vector<std::string> offered_after_two_passes;
    SourceProcessIds handed_off_by_the_second;
  };
  const Case cases[] = {
      {{}, {"100@192.0.2.1^1", "200@192.0.2.2^1"}, {}},
      {{100}, {"100@192.0.2.1^1", "100@192.0.2.1^1", "200@192.0.2.2^1"}, {100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.select.empty() ? "nothing selected" : "100 selected");
    OutboundFixture f;
    f.consumer->select = c.select;
    auto& table = *f.fakes.processes;
    table.add(1, 0);
    table.add(100, 1);
    table.add(200, 1);
    int reads = 0;
    table.on_read([&](int pid) {
      if (pid == 200 && ++reads == 1) table.fail_read(200, test::FakeFailure::ProcessTableError);
    });
    f.fakes.sockets->set_connections({
        tcp_connection(AF_INET, "10.0.0.5", 1000, "192.0.2.1", 443, "ESTABLISHED", 100),
        tcp_connection(AF_INET, "10.0.0.5", 1001, "192.0.2.2", 443, "ESTABLISHED", 200),
    });
    f.instrument->begin();
    test::LogCapture log;
    (*f.instrument)();
    EXPECT_TRUE(f.consumer->hand_offs.empty());
    EXPECT_EQ(log.count_containing("InnerCall for " + kId + " Progressing with LastStep(Audit and Aggregate) and "
                                   "StepResult(Exception:\""),
              1u);
    table.on_read(nullptr);
    table.fail_read(200, std::nullopt);
    (*f.instrument)();
    EXPECT_EQ(f.consumer->offered, c.offered_after_two_passes);
    ASSERT_EQ(f.consumer->hand_offs.size(), 1u);
    EXPECT_EQ(f.consumer->hand_offs[0].first, c.handed_off_by_the_second);
    EXPECT_EQ(f.timers->armed_count(), 1u);
  }
}

// The real branch consumer behind the pass: wget (200), curl (100) and nc
// (300) in this order, each with one established connection, under their
// shells (20, 10, 30). When curl ends during the pass, the others are still
// reported; curl's pair is not kept, so a curl that connects there again in
// the next pass is reported.
TEST(OutboundAudit, AnEndedSourceCostsOnlyItsOwnEntry) {
  using Reads = std::vector<test::FakeProcessTable::Read>;
  const auto is_record = [](const test::FakeProcessTable::Read& read, int pid) {
    return read.pid == pid && read.attrs.has(ProcessAttribute::Cmdline);
  };
  struct Case {
    const char* name;
    // Whether curl ends at the last of these reads; null: curl stays.
    std::function<bool(const Reads& reads)> ends_at;
    // Another program (under 1, with a child 400) takes curl's pid as it ends.
    bool pid_taken = false;
  };
  const Case cases[] = {
      {"never", nullptr},
      {"at its record", [&](const Reads& reads) { return is_record(reads.back(), 100); }},
      {"at its parent's record", [&](const Reads& reads) { return is_record(reads.back(), 10); }},
      // Its ancestors are being listed (its parent's ppid is read, after the
      // parent's record): the listing of its descendants finds it gone.
      {"at its branch",
       [&](const Reads& reads) {
         const auto& last = reads.back();
         return last.pid == 10 && last.attrs.has(ProcessAttribute::Ppid) && !is_record(last, 10) &&
                std::any_of(reads.begin(), reads.end(), [&](const auto& read) { return is_record(read, 10); });
       }},
      {"at its parent's record, its pid taken", [&](const Reads& reads) { return is_record(reads.back(), 10); }, true},
  };
  const auto program = [](int pid, int ppid, const std::string& name) {
    ProcessInfo info = test::FakeProcessTable::make_info(pid, ppid);
    info.name = name;
    info.exe = "/usr/bin/" + name;
    info.cmdline = std::vector<std::string>{*info.exe, "https://198.51.100.7/"};
    return info;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundFixture f;
    auto& table = *f.fakes.processes;
    table.add(1, 0);
    table.add(10, 1);
    table.add(20, 1);
    table.add(30, 1);
    table.add(program(100, 10, "curl"));
    table.add(program(200, 20, "wget"));
    table.add(program(300, 30, "nc"));
    f.fakes.sockets->set_connections({
        tcp_connection(AF_INET, "10.0.0.5", 58160, "198.51.100.7", 443, "ESTABLISHED", 200),
        tcp_connection(AF_INET, "10.0.0.5", 58162, "198.51.100.7", 443, "ESTABLISHED", 100),
        tcp_connection(AF_INET, "10.0.0.5", 58164, "198.51.100.7", 443, "ESTABLISHED", 300),
    });
    auto branches = std::make_shared<ProcessBranchAggregateConsumerInstrument>(f.fakes.processes);
    test::CueRecorder cues;
    branches->settings = &f.settings;
    branches->cue_consumer = cues.consumer();
    branches->tipper_instrument = std::make_shared<TipSetProviderInstrument>();
    f.settings.set("qor.Filtering.OutboundConnections.ProcessBinaryBlacklist", Json::array({"curl", "wget", "nc"}));
    branches->begin();
    f.instrument->set_consumer_for_testing(nullptr);
    f.instrument->process_branch_aggregate_consumer = branches;
    const auto suspicious = [&cues](std::size_t from) {
      std::vector<int> pids;
      const auto sent = cues.cues();
      for (std::size_t i = from; i < sent.size(); ++i) pids.push_back(sent[i]->data["suspicious_pid"].get<int>());
      return pids;
    };
    const bool ends = c.ends_at != nullptr;
    if (ends) {
      table.on_read([&](int) {
        if (!c.ends_at(table.reads())) return;
        if (!c.pid_taken) {
          table.remove(100);
          return;
        }
        ProcessInfo later = program(100, 1, "python3");
        later.create_time = 9000.0;
        table.add(later);
        ProcessInfo child = test::FakeProcessTable::make_info(400, 100);
        child.create_time = 9001.0;
        table.add(child);
      });
    }
    f.instrument->begin();
    test::LogCapture log;
    (*f.instrument)();
    EXPECT_EQ(suspicious(0), ends ? (std::vector<int>{200, 300}) : (std::vector<int>{100, 200, 300}));
    EXPECT_EQ(log.count(line("LastIterationStep(GetProcessById) and IterationStepResult(Exception:process no longer "
                             "exists (pid=100)).")),
              ends ? 1u : 0u);

    // A curl with the same command line connects to the same address: new
    // unless it was reported before; the others' pairs are repeats.
    table.on_read(nullptr);
    table.add(program(100, 10, "curl"));
    const std::size_t before = cues.cues().size();
    (*f.instrument)();
    EXPECT_EQ(suspicious(before), ends ? std::vector<int>{100} : std::vector<int>{});
  }
}

TEST(OutboundAudit, ConsumerChecksAndBeginTable) {
  struct Case {
    const char* name;
    Json disabled;
    Json states;
    bool has_consumer;
    bool ready;
    const char* line;
    bool armed;
  };
  const Case cases[] = {
      {"disabled", true, nullptr, true, true,
       "Begin for OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0] is Complete with "
       "Result(Instrument Disabled).",
       false},
      {"no states", false, Json::array(), true, true,
       "Begin for OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0] is Complete with "
       "Result(Failure) and Reason(Empty Connection Status Filter List).",
       false},
      {"no consumer", false, nullptr, false, true,
       "Call for OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0] Progressing with "
       "LastStep(Check ProcessBranchAggregate Consumer) and StepResult(Failure, Consumer is Empty).",
       true},
      {"not ready", false, nullptr, true, false,
       "Call for OutboundConnectionAuditingInstrument[CeaseRequested=False, IntervalSeconds=15.0] Progressing with "
       "LastStep(Check ProcessBranchAggregate Consumer) and StepResult(Failure, Consumer Not Ready).",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OutboundFixture f;
    test::LogCapture log;
    f.settings.set(OutboundConnectionAuditingInstrument::kDisabledKey, c.disabled);
    if (!c.states.is_null()) f.settings.set(OutboundConnectionAuditingInstrument::kStatusFilterListKey, c.states);
    if (!c.has_consumer) f.instrument->set_consumer_for_testing(nullptr);
    f.consumer->ready = c.ready;
    f.instrument->begin();
    if (f.timers->armed_count()) {
      EXPECT_EQ(f.timers->last()->interval(), 15.0);
      EXPECT_EQ(f.timers->last()->name(), "OutboundConnectionAuditingInstrument-qor.Auditing.OutboundConnections-Timer");
      f.timers->fire_armed();
    }
    EXPECT_EQ(log.count(c.line), 1u);
    EXPECT_EQ(f.timers->armed_count(), c.armed ? 1u : 0u);
    EXPECT_TRUE(f.consumer->hand_offs.empty());
  }
}

TEST(OutboundAudit, CeaseAndRestart) {
  OutboundFixture f;
  test::LogCapture log;
  f.instrument->cease(3.0);  // nothing armed yet
  EXPECT_EQ(log.count_containing("Cease for OutboundConnectionAuditingInstrument[CeaseRequested=True, "
                                 "IntervalSeconds=15.0] is Progressing with UnexpectedException("),
            1u);
  f.instrument->begin();
  EXPECT_FALSE(f.instrument->cease_requested());
  const auto first_cache = f.instrument->duplication_cache();
  auto first_timer = f.timers->last();
  f.instrument->cease(3.0);
  EXPECT_TRUE(first_timer->cancelled());
  EXPECT_EQ(f.timers->armed_count(), 0u);
  f.instrument->begin();
  EXPECT_NE(f.instrument->duplication_cache(), first_cache);
  EXPECT_EQ(f.timers->armed_count(), 1u);
  // The cancelled timer of the old chain fires nothing.
  EXPECT_FALSE(first_timer->fire());
  EXPECT_TRUE(f.timers->fire_armed());
  EXPECT_EQ(f.timers->armed_count(), 1u);
  EXPECT_EQ(f.timers->most_armed_at_creation(), 0u);
}

// A pass that blocks inside the consumer while the owner ceases, and
// restarts, on other threads.
TEST(OutboundAudit, RacesWithABlockingConsumer) {
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "cease then begin during the pass" : "cease during the pass");
    OutboundFixture f;
    test::Gate gate;
    f.consumer->gate = &gate;
    f.instrument->begin();
    auto chain_timer = f.timers->last();
    std::thread pass([&] { chain_timer->fire(); });
    ASSERT_TRUE(test::wait_until([&] { return f.consumer->entered.load(); }));
    f.instrument->cease(3.0);  // returns without waiting for the pass
    EXPECT_EQ(f.timers->armed_count(), 0u);
    if (restart) f.instrument->begin();
    gate.open();
    pass.join();
    EXPECT_EQ(f.timers->armed_count(), restart ? 1u : 0u);
    EXPECT_EQ(f.consumer->hand_offs.size(), 1u);  // the pass finished its hand-off
  }
}

TEST(OutboundAudit, RealTimersAgainstCeaseLeaveNothingArmed) {
  // Real NamedTimers: a chain fired often and ceased at arbitrary moments.
  test::ScopedFakePlatform fakes;
  ObelonAgentSettings settings;
  class Factory final : public TimerFactory {
   public:
    TimerPtr make_timer(double, std::function<void()> function, std::string name) override {
      return make_named_timer(0.001, std::move(function), std::move(name));
    }
  };
  auto instrument = std::make_shared<OutboundConnectionAuditingInstrument>(std::make_shared<Factory>());
  instrument->settings = &settings;
  auto consumer = std::make_shared<FakeConsumer>();
  instrument->set_consumer_for_testing(consumer);
  instrument->set_tables_for_testing(fakes.processes, fakes.sockets);
  for (int round = 0; round < 20; ++round) {
    instrument->begin();
    test::wait_until([&] {
      std::lock_guard lock(consumer->mutex);
      return consumer->hand_offs.size() >= static_cast<std::size_t>(round + 1);
    });
    instrument->cease(0.0);
  }
  const std::size_t after = [&] {
    std::lock_guard lock(consumer->mutex);
    return consumer->hand_offs.size();
  }();
  EXPECT_EQ(instrument->current_timer(), nullptr);
  EXPECT_GE(after, 20u);
}

}  // namespace
}  // namespace qor

namespace qor {
namespace {

// The real tables: a child process's loopback connection reaches the
// consumer with the child's record.
TEST(OutboundAuditReal, AChildsLoopbackConnectionReachesTheConsumer) {
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof sa;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
  const std::string port = std::to_string(ntohs(sa.sin_port));

  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[0], 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
  const std::string script = "exec 3<>/dev/tcp/127.0.0.1/" + port + "; read -r line";
  std::vector<std::string> args = {"/bin/bash", "-c", script};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  char* envp[] = {nullptr};
  pid_t child = -1;
  ASSERT_EQ(::posix_spawn(&child, "/bin/bash", &actions, nullptr, argv.data(), envp), 0);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[0]);
  const int accepted = ::accept(listener, nullptr, nullptr);
  ASSERT_GE(accepted, 0);

  ObelonAgentSettings settings;
  auto timers = std::make_shared<test::FakeTimerFactory>();
  auto instrument = std::make_shared<OutboundConnectionAuditingInstrument>(timers);
  instrument->settings = &settings;
  auto consumer = std::make_shared<FakeConsumer>();
  consumer->select = {static_cast<int>(child)};
  instrument->set_consumer_for_testing(consumer);
  instrument->begin();
  bool seen = false;
  test::wait_until([&] {
    timers->fire_armed();
    std::lock_guard lock(consumer->mutex);
    for (const auto& offered : consumer->offered)
      if (offered.rfind(std::to_string(child) + "@127.0.0.1^", 0) == 0) seen = true;
    return seen;
  });
  EXPECT_TRUE(seen);
  {
    std::lock_guard lock(consumer->mutex);
    ASSERT_FALSE(consumer->hand_offs.empty());
    EXPECT_TRUE(std::any_of(consumer->hand_offs.begin(), consumer->hand_offs.end(),
                            [&](const auto& h) { return h.first.count(static_cast<int>(child)) > 0; }));
  }
  instrument->cease(1.0);
  ::close(pipe_fds[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(accepted);
  ::close(listener);
}

// --- owners and parents while pids change hands on a real host ---

// One loopback connection: the test keeps the listening and the accepted
// ends; the connecting end is handed to a process of the case.
struct OwnedLoopbackConnection {
  OwnedLoopbackConnection() {
    listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof sa;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::listen(listener, 4) != 0) return;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &length);
    client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    accepted = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    sockaddr_in local{};
    length = sizeof local;
    ::getsockname(client, reinterpret_cast<sockaddr*>(&local), &length);
    client_port = ntohs(local.sin_port);
  }
  ~OwnedLoopbackConnection() {
    for (int fd : {listener, client, accepted})
      if (fd >= 0) ::close(fd);
  }
  // The test's copy of the connecting end, once a process of the case holds it.
  void let_go_of_client() {
    ::close(client);
    client = -1;
  }
  // The pid the socket table names as the connecting end's owner.
  std::optional<int> owner() const {
    for (const SocketConnection& c : LinuxSocketTable().connections("tcp4"))
      if (c.laddr.port == client_port && c.raddr.ip == "127.0.0.1") return c.pid;
    return std::nullopt;
  }
  int listener = -1, client = -1, accepted = -1;
  int client_port = 0;
};

// Every record offered, and every member handed off, by pid.
class OfferedRecords final : public OutboundAuditConsumer {
 public:
  struct Offer {
    int pid;
    std::string name;
    std::size_t connections;
    std::optional<int> parent_pid;
    std::string parent_name;
  };
  bool ready_to_consume_process_branch_aggregate() override { return true; }
  bool selected_for_outbound_connection(const std::string&, ProcessSchemaPtr process_schema,
                                        ProcessSchemaPtr parent_process_schema) override {
    Offer offer{process_schema->process_id.get<int>(), py_str(process_schema->name),
                process_schema->connections ? process_schema->connections->size() : 0, std::nullopt, ""};
    if (parent_process_schema) {
      offer.parent_pid = parent_process_schema->process_id.get<int>();
      offer.parent_name = py_str(parent_process_schema->name);
    }
    offers.push_back(offer);
    return true;
  }
  ProcessBranchAggregatePtr aggregate_from_process_schema_for_outbound_addresses(
      ProcessBranchAggregatePtr dominant, const Process&, ProcessSchemaPtr process_schema,
      ProcessSchemaPtr parent_process_schema) override {
    auto result = dominant ? dominant : std::make_shared<ProcessBranchAggregate>();
    result->add_process_schema(process_schema);
    if (parent_process_schema) result->add_process_schema(parent_process_schema);
    return result;
  }
  void consume(const SourceProcessIds&, const ProcessBranchAggregate& aggregate) override {
    for (const auto& member : aggregate) members.emplace_back(member->process_id.get<int>(), py_str(member->name));
  }
  std::vector<Offer> offers;
  std::vector<std::pair<int, std::string>> members;
};

const std::vector<std::string> kSleeper = {"/bin/sleep", "1000"};
const std::vector<std::string> kTail = {"/usr/bin/tail", "-f", "/dev/null"};

// One pass over the real tables of the namespace, `sweep` seeing each of
// its table calls.
void run_outbound_pass_over_real_tables(test::AccessSweep& sweep, OfferedRecords& consumer) {
  ObelonAgentSettings settings;
  auto instrument = std::make_shared<OutboundConnectionAuditingInstrument>(std::make_shared<test::FakeTimerFactory>());
  instrument->settings = &settings;
  instrument->set_consumer_for_testing(std::shared_ptr<OfferedRecords>(&consumer, [](OfferedRecords*) {}));
  auto sockets = std::make_shared<LinuxSocketTable>("/proc");
  instrument->set_tables_for_testing(
      std::make_shared<test::HookedProcessTable>(std::make_shared<LinuxProcessTable>("/proc", sockets), sweep.hook()),
      std::make_shared<test::HookedSocketTable>(sockets, sweep.hook()));
  instrument->begin();
  (*instrument)();
  instrument->cease(0.0);
}

// A (sleep, pid 600) holds a loopback connection. Before each table call of
// one pass in turn, A ends and B (tail) takes pid 600. Every record of pid
// 600 the pass offers or hands off is A's, never B's.
TEST(OutboundAuditHandover, TheOwnerOfAConnectionIsTheProcessThatHeldIt) {
  QOR_IN_PID_NAMESPACE();
  constexpr int kOwner = 600;
  bool owner_offered_unswapped = false;
  for (int at = 0;; ++at) {
    SCOPED_TRACE("hand-over before table call " + std::to_string(at));
    OwnedLoopbackConnection connection;
    ASSERT_GT(connection.client_port, 0);
    test::NsProcess a = test::spawn_at(kOwner, kSleeper, {connection.client});
    connection.let_go_of_client();
    ASSERT_TRUE(test::wait_until([&] { return connection.owner() == kOwner; }));
    ASSERT_TRUE(test::wait_past_start_tick(kOwner));
    test::NsProcess b;
    test::AccessSweep sweep(at, [&] { b = test::hand_over(a, kTail); });
    OfferedRecords consumer;
    run_outbound_pass_over_real_tables(sweep, consumer);
    SCOPED_TRACE("before " + sweep.acted_before());
    for (const auto& offer : consumer.offers) {
      if (offer.pid != kOwner) continue;
      EXPECT_EQ(offer.name, "sleep");
      EXPECT_EQ(offer.connections, 1u);
    }
    for (const auto& [pid, name] : consumer.members) {
      if (pid == kOwner) {
        EXPECT_EQ(name, "sleep");
      }
    }
    if (!sweep.acted()) {
      owner_offered_unswapped = std::any_of(consumer.offers.begin(), consumer.offers.end(),
                                            [&](const auto& offer) { return offer.pid == kOwner; });
      break;
    }
  }
  EXPECT_TRUE(owner_offered_unswapped);
}

// X (sleep) holds a loopback connection; its parent P (sh, pid 700) holds
// none. Before each table call of one pass in turn, P ends (X goes to
// pid 1) and B (tail) takes pid 700. No record of X is offered with B as
// its parent.
TEST(OutboundAuditHandover, TheParentOfAnOwnerIsNoYoungerThanIt) {
  QOR_IN_PID_NAMESPACE();
  constexpr int kParent = 700;
  bool child_offered_with_parent = false;
  for (int at = 0;; ++at) {
    SCOPED_TRACE("hand-over before table call " + std::to_string(at));
    OwnedLoopbackConnection connection;
    ASSERT_GT(connection.client_port, 0);
    test::NsProcess p = test::spawn_at(kParent, {"/bin/sh", "-c", "/bin/sleep 1000 & exec 3<&-; wait"},
                                       {connection.client});
    connection.let_go_of_client();
    std::optional<int> owner;
    ASSERT_TRUE(test::wait_until([&] {
      owner = connection.owner();
      return owner && *owner != kParent && *owner != 1;
    }));
    test::NsProcess x(*owner);
    ASSERT_TRUE(test::wait_past_start_tick(*owner));
    test::NsProcess b;
    test::AccessSweep sweep(at, [&] { b = test::hand_over(p, kTail); });
    OfferedRecords consumer;
    run_outbound_pass_over_real_tables(sweep, consumer);
    SCOPED_TRACE("before " + sweep.acted_before());
    for (const auto& offer : consumer.offers) {
      if (offer.pid != *owner) continue;
      EXPECT_EQ(offer.name, "sleep");
      EXPECT_NE(offer.parent_name, "tail");
      if (offer.parent_pid == kParent && !sweep.acted()) child_offered_with_parent = true;
    }
    for (const auto& [pid, name] : consumer.members) {
      if (pid == kParent) {
        EXPECT_EQ(name, "sh");
      }
    }
    // P's end first leaves X to this process, which reaps it.
    p.end();
    x.end();
    if (!sweep.acted()) break;
  }
  EXPECT_TRUE(child_offered_with_parent);
}

// A (a worker) holds a loopback connection, and the first pass offers it.
// A forks B (sleep), which keeps the connection, and closes its own
// descriptor: the next pass of the same instrument over the same tables
// offers B, which holds the connection now.
TEST(OutboundAuditHandover, TheProcessAConnectionWasHandedToIsOffered) {
  QOR_IN_PID_NAMESPACE();
  std::string why;
  if (!test::enter_own_network_namespace(&why)) GTEST_SKIP() << why;
  const test::LoopbackListener listener;
  ASSERT_GT(listener.port, 0);
  test::SocketWorker a = test::SocketWorker::start();
  const test::WorkerSocket connection = a.connect_to(listener.port);

  ObelonAgentSettings settings;
  auto instrument = std::make_shared<OutboundConnectionAuditingInstrument>(std::make_shared<test::FakeTimerFactory>());
  instrument->settings = &settings;
  OfferedRecords consumer;
  instrument->set_consumer_for_testing(std::shared_ptr<OfferedRecords>(&consumer, [](OfferedRecords*) {}));
  auto sockets = std::make_shared<LinuxSocketTable>("/proc");
  instrument->set_tables_for_testing(std::make_shared<LinuxProcessTable>("/proc", sockets), sockets);
  instrument->begin();
  auto offered = [&](int pid) {
    return std::find_if(consumer.offers.begin(), consumer.offers.end(),
                        [&](const OfferedRecords::Offer& offer) { return offer.pid == pid; });
  };
  ASSERT_TRUE(test::wait_past_start_tick(a.pid()));
  (*instrument)();
  EXPECT_TRUE(offered(a.pid()) != consumer.offers.end()) << "the first pass offers no record of A";

  test::NsProcess b(a.fork_sleeper());
  a.close(connection.fd);
  ASSERT_TRUE(test::wait_past_start_tick(b.pid()));
  consumer.offers.clear();
  (*instrument)();
  const auto holder = offered(b.pid());
  ASSERT_TRUE(holder != consumer.offers.end()) << "the second pass offers " << consumer.offers.size()
                                               << " records, none of B (" << b.pid() << ")";
  EXPECT_EQ(holder->name, "sleep");
  EXPECT_EQ(holder->connections, 1u);
  instrument->cease(0.0);
}

}  // namespace
}  // namespace qor
