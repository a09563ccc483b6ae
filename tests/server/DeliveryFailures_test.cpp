// The delivery code under failing file calls: each sequence runs once
// counting the backlog folder's file calls, then once for every call k and
// the ways it can fail (EIO, ENOSPC with a rollback that fails too, a disk
// that stays full until it recovers, a short write then ENOSPC). After the
// failure the disk recovers and a stop saves what is held; then every cue
// is posted once or still held (in the backlog or in memory), never both,
// and the agent's reader, a reader that repairs nothing and queuelib read
// the same records from the folder. Delivery then resumes against a server
// that accepts everything: each cue is posted exactly once in all.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_json.hpp"
#include "platform/qor_CommandRunner.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_test_support.hpp"
#include "delivery_fixture.hpp"

namespace {

using namespace qor::test::delivery;
using qor::test::FailingCalls;
using qor::test::FailPlan;
using qor::test::FileCall;
using qor::test::Watch;

constexpr int kQueuelibPushes = 3;

// The cues of one run: every cue made (a cue is its record's bytes), and
// those made but not yet handed over, which the recovery's stop hands over
// as the sender's stop would (a failure may end the run before it does).
struct SweepCues {
  std::vector<std::string> all;
  std::vector<std::string> pending;
};

// One sequence: `lay` builds what it starts from and names every cue it
// starts with; `run` is the operation the failures hit, naming the cues it
// makes.
struct SweepSequence {
  const char* name;
  Watch watch;
  std::function<void(DeliveryFixture&, SweepCues& cues)> lay;
  std::function<void(DeliveryFixture&, SweepCues& cues)> run;
};

// What the runs of one sequence found.
struct SweepTally {
  std::size_t runs = 0;
  std::size_t failed_calls = 0;  // runs whose plan failed a call
  std::size_t raised = 0;        // runs whose operation raised
  std::size_t lost = 0;          // cues neither posted nor held after the recovery
  std::size_t twice = 0;         // cues posted twice, or posted and still held
  std::size_t in_memory_at_failure = 0;  // cues held in memory right after the failed call's operation
  std::size_t in_memory = 0;     // cues held in memory after the recovery's stop
};

// The records the saved backlog holds, as the agent's reader gives them
// from a copy of the folder (the folder's own next start); a reader that
// repairs nothing gives the same whenever it can read the folder.
std::vector<std::string> agent_reads(const fs::path& folder);
std::vector<std::string> saved_records(const fs::path& dir, const fs::path& copy) {
  if (!fs::exists(dir)) return {};
  fs::copy(dir, copy, fs::copy_options::recursive);
  const std::vector<std::string> records = agent_reads(copy);
  try {
    EXPECT_EQ(qor::test::read_queue_folder_strictly(dir), records) << "the reader that repairs nothing";
  } catch (const std::exception&) {
    // A state that names a chunk no longer there, with nothing in it (a
    // close cut off while its files went): that reader refuses it,
    // queuelib reads it as the agent's reader does.
  }
  return records;
}

std::vector<std::string> agent_reads(const fs::path& folder) {
  std::vector<std::string> out;
  qor::FifoDiskQueue queue(folder.string());
  for (;;) {
    try {
      out.push_back(queue.pop());
    } catch (const qor::Empty&) {
      return out;
    }
  }
}

// queuelib's pushes of NEW0.. and pops of everything, per folder, in one
// process (tests/storage/queuelib_push_pop.py).
Json queuelib_reads(const std::vector<fs::path>& folders) {
  std::vector<std::string> args{std::string(QOR_SOURCE_DIR) + "/tests/storage/queuelib_push_pop.py",
                                std::to_string(kQueuelibPushes)};
  for (const fs::path& folder : folders) args.push_back(folder.string());
  const qor::CommandResult result = qor::PosixCommandRunner().run("/usr/bin/python3", args);
  if (!result.succeeded()) {
    ADD_FAILURE() << "queuelib (python3-queuelib) " << result.describe() << ": " << result.stderr_text;
    return Json::array();
  }
  return qor::json_loads(result.stdout_text);
}

// Bytes as the latin-1 text queuelib's reads are given in.
std::string latin1(const std::string& bytes) {
  std::string out;
  for (const unsigned char c : bytes) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

bool backlog_empty(DeliveryFixture& f) {
  return !f.server->_byte_cue_deep_queue || f.server->_byte_cue_deep_queue->empty();
}

class DeliverySweep {
 public:
  explicit DeliverySweep(const SweepSequence& sequence) : sequence_(sequence) {}

  // Runs the sequence without a failure and returns its watched calls.
  std::vector<FileCall> count() {
    std::vector<FileCall> calls;
    run_once(std::nullopt, &calls);
    return calls;
  }

  void run_once(std::optional<FailPlan> plan, std::vector<FileCall>* calls_seen = nullptr) {
    const std::string label = std::string(sequence_.name) +
                              (plan ? " call " + std::to_string(plan->call) + " errno " + std::to_string(plan->error) +
                                          (plan->short_write ? " short" : "") +
                                          (plan->rollback_fails ? " rollback" : "") +
                                          (plan->until_recovered ? " until recovered" : "")
                                    : " counting");
    SCOPED_TRACE(label);
    DeliveryFixture f;
    f.settings.set("qor.Application.Cues.Queue.ChunkSize", 2);
    const fs::path dir = f.dir.path() / "Cues";
    SweepCues made;
    sequence_.lay(f, made);
    f.server->sent.clear();
    ++tally_.runs;
    {
      std::optional<FailingCalls> failing;
      if (plan) {
        failing.emplace(dir, *plan, sequence_.watch);
      } else {
        failing.emplace(dir, sequence_.watch);
      }
      try {
        sequence_.run(f, made);
      } catch (const std::exception&) {
        ++tally_.raised;
      }
      tally_.in_memory_at_failure += f.server->unstored_records().size();
      failing->recover();
      failing->stop();
      if (plan && failing->fired()) ++tally_.failed_calls;
      if (calls_seen) *calls_seen = failing->calls();
    }
    f.server->on_request = nullptr;

    // The recovery: a stop saves what is held, as the sender's stop would.
    f.server->stop_delivery(made.pending);
    std::vector<std::string>& cues = made.all;
    std::map<std::string, int> posted;  // accepted posts
    for (const DeliverySent& sent : f.server->sent) posted[sent.body] += sent.status == 200 ? 1 : 0;
    const std::vector<std::string> on_disk = saved_records(dir, copies_.path() / std::to_string(folders_.size()));
    const std::vector<std::string> in_memory = f.server->unstored_records();
    tally_.in_memory += in_memory.size();
    std::map<std::string, int> held;
    for (const std::string& record : on_disk) ++held[record];
    for (const std::string& record : in_memory) ++held[record];
    for (const std::string& cue : cues) {
      const int times = posted[cue] + held[cue];
      if (times == 0) {
        ++tally_.lost;
        ADD_FAILURE() << "lost: " << cue;
      } else if (times > 1) {
        ++tally_.twice;
        ADD_FAILURE() << "posted " << posted[cue] << " and held " << held[cue] << ": " << cue;
      }
    }
    const std::set<std::string> known(cues.begin(), cues.end());
    for (const auto& [record, times] : held) EXPECT_TRUE(known.count(record)) << "held, no cue of the sequence: " << record;
    if (fs::exists(dir)) {
      folders_.push_back(dir_for_queuelib(dir));
      wanted_.push_back(on_disk);
    }

    // Delivery resumes and the server accepts everything: what is held is
    // posted, once.
    f.server->resume_delivery();
    f.script({{200}});
    // A drain that an error ends leaves the rest to the next transaction.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (attempt > 0 && backlog_empty(f) && f.server->unstored_records().empty()) break;
      const auto last = f.cue("qor.Sweep.Final", Json{{"attempt", attempt}});
      cues.push_back(last->as_binary());
      EXPECT_NO_THROW(f.server->try_transact_with_server(last));
    }
    std::map<std::string, int> all_posted;
    for (const DeliverySent& sent : f.server->sent) all_posted[sent.body] += sent.status == 200 ? 1 : 0;
    for (const std::string& cue : cues) EXPECT_EQ(all_posted[cue], 1) << cue;
    EXPECT_TRUE(f.server->unstored_records().empty());
    // (A queue that an error left open and empty stays open.)
    EXPECT_TRUE(backlog_empty(f));
  }

  // queuelib reads every folder kept after a recovery: the records the
  // strict reader found, then its own pushes.
  void check_queuelib() {
    if (folders_.empty()) return;
    const Json got = queuelib_reads(folders_);
    ASSERT_EQ(got.size(), folders_.size());
    for (std::size_t i = 0; i < folders_.size(); ++i) {
      Json want = Json::array();
      for (const std::string& record : wanted_[i]) want.push_back(latin1(record));
      for (int n = 0; n < kQueuelibPushes; ++n) want.push_back("NEW" + std::to_string(n));
      EXPECT_EQ(got[i], want) << sequence_.name << " folder " << folders_[i];
    }
  }

  const SweepTally& tally() const { return tally_; }

 private:
  fs::path dir_for_queuelib(const fs::path& dir) {
    const fs::path copy = copies_.path() / ("queuelib-" + std::to_string(folders_.size()));
    fs::copy(dir, copy, fs::copy_options::recursive);
    return copy;
  }

  const SweepSequence& sequence_;
  SweepTally tally_;
  qor::test::TempDir copies_;
  std::vector<fs::path> folders_;
  std::vector<std::vector<std::string>> wanted_;
};

// Cues rejected into this run's backlog (chunks of two records).
void rejected(DeliveryFixture& f, SweepCues& cues, int n) {
  for (const std::string& record : f.rejected_into_backlog(n)) cues.all.push_back(record);
}

// A cue the sequence posts, accepted unless the script says otherwise.
void transact(DeliveryFixture& f, SweepCues& cues, const char* facility) {
  const auto cue = f.cue(facility);
  cues.all.push_back(cue->as_binary());
  f.server->try_transact_with_server(cue);
}

const std::vector<SweepSequence>& sweep_sequences() {
  static const std::vector<SweepSequence> sequences{
      {"a drain of seven records", Watch::changes_and_reads,
       [](DeliveryFixture& f, SweepCues& cues) { rejected(f, cues, 7); },
       [](DeliveryFixture& f, SweepCues& cues) { transact(f, cues, "qor.Sweep.First"); }},
      {"a stop during a drain", Watch::changes_and_reads,
       [](DeliveryFixture& f, SweepCues& cues) { rejected(f, cues, 5); },
       [](DeliveryFixture& f, SweepCues& cues) {
         const std::string third = cues.all[2];
         for (const char* facility : {"qor.Sweep.Late0", "qor.Sweep.Late1"}) {
           cues.pending.push_back(f.cue(facility)->as_binary());
         }
         cues.all.insert(cues.all.end(), cues.pending.begin(), cues.pending.end());
         f.server->on_request = [&f, &cues, third](const std::string& body) {
           if (body != third) return;
           const std::vector<std::string> late = std::exchange(cues.pending, {});
           std::thread([&f, &late] { f.server->stop_delivery(late); }).join();
         };
         transact(f, cues, "qor.Sweep.First");
       }},
      {"a re-queued record", Watch::changes_and_reads,
       [](DeliveryFixture& f, SweepCues& cues) { rejected(f, cues, 3); },
       [](DeliveryFixture& f, SweepCues& cues) {
         f.script({{200}, {200}, {500}});
         transact(f, cues, "qor.Sweep.First");
       }},
      {"a stop with no backlog open", Watch::changes,
       [](DeliveryFixture&, SweepCues&) {},
       [](DeliveryFixture& f, SweepCues& cues) {
         std::vector<std::string> kept;
         for (const char* facility : {"qor.Sweep.Kept0", "qor.Sweep.Kept1", "qor.Sweep.Kept2"}) {
           kept.push_back(f.cue(facility)->as_binary());
         }
         cues.all.insert(cues.all.end(), kept.begin(), kept.end());
         f.server->stop_delivery(kept);
       }},
      {"the first open of an earlier run's folder", Watch::changes_and_reads,
       [](DeliveryFixture& f, SweepCues& cues) {
         // Four records, the first taken and saved, and the temporary
         // state file a save cut short left: opening removes it.
         const fs::path dir = f.dir.path() / "Cues";
         qor::FifoDiskQueue queue(dir.string(), 2);
         for (int i = 0; i < 4; ++i) queue.push(f.cue("qor.Sweep.Earlier", Json{{"i", i}})->as_binary());
         queue.pop();
         queue.save();
         for (const std::string& record : qor::test::read_queue_folder_strictly(dir)) cues.all.push_back(record);
         qor::test::write_file(dir / "info.json.tmp", "{\"chunksize\": 2");
       },
       [](DeliveryFixture& f, SweepCues& cues) { transact(f, cues, "qor.Sweep.First"); }},
  };
  return sequences;
}

// Sweeps one sequence: every call, every way it can fail. ENOSPC and EIO
// take the same paths outside a write, so each call fails with EIO, with
// ENOSPC and a rollback that fails too, with ENOSPC until the disk recovers,
// and a write also cut short then ENOSPC, with and without a rollback that
// fails too.
void sweep(const char* name) {
  const auto it = std::find_if(sweep_sequences().begin(), sweep_sequences().end(),
                               [&](const SweepSequence& s) { return std::string(s.name) == name; });
  ASSERT_NE(it, sweep_sequences().end());
  DeliverySweep sweep(*it);
  const std::vector<FileCall> calls = sweep.count();
  ASSERT_GE(calls.size(), 3u) << qor::test::describe(calls);
  for (std::size_t k = 0; k < calls.size(); ++k) {
    std::vector<FailPlan> plans{{k, EIO, false, false, false}, {k, ENOSPC, false, true, false},
                                {k, ENOSPC, false, false, true}};
    if (!calls[k].read && calls[k].call == "write") {
      plans.push_back({k, ENOSPC, true, false, false});
      plans.push_back({k, ENOSPC, true, true, false});
    }
    for (const FailPlan& plan : plans) sweep.run_once(plan);
  }
  sweep.check_queuelib();
  const SweepTally& t = sweep.tally();
  std::cout << "DeliveryFailures: " << name << ": " << calls.size() << " calls, " << t.runs << " runs, "
            << t.failed_calls << " calls failed, " << t.raised << " raised, " << t.lost << " cues lost, " << t.twice
            << " twice, " << t.in_memory_at_failure << " held in memory after the failure, " << t.in_memory
            << " after the recovery's stop\n";
  EXPECT_EQ(t.lost, 0u);
  EXPECT_EQ(t.twice, 0u);
}

TEST(DeliveryFailures, ADrain) { sweep("a drain of seven records"); }
TEST(DeliveryFailures, AStopDuringADrain) { sweep("a stop during a drain"); }
TEST(DeliveryFailures, ARequeuedRecord) { sweep("a re-queued record"); }
TEST(DeliveryFailures, AStopWithNoBacklogOpen) { sweep("a stop with no backlog open"); }
TEST(DeliveryFailures, TheFirstOpenOfAnEarlierRunsFolder) { sweep("the first open of an earlier run's folder"); }

}  // namespace
