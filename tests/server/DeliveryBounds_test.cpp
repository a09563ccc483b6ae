// Delivery at its bounds and at a stop: every cue beyond a bound is kept or
// counted by an ERROR line; the stop's work on the backlog ends at its
// deadline while the disk hangs; a drain ends at the stop request, whatever
// step of it the request meets, and keeps each record once; the spool's
// temporaries do not pile up.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_test_support.hpp"
#include "delivery_fixture.hpp"

namespace {

using namespace qor::test::delivery;

// The count a run of ERROR lines ending "Count(n) so far." states last
// (0: none), and how many such lines there are.
struct Counted {
  std::size_t lines = 0;
  std::uint64_t last = 0;
};
Counted counted(const qor::test::LogCapture& log, const std::string& containing) {
  static const std::regex so_far(R"(Count\((\d+)\) so far\.$)");
  Counted out;
  for (const std::string& line : error_lines(log)) {
    std::smatch m;
    if (line.find(containing) == std::string::npos || !std::regex_search(line, m, so_far)) continue;
    ++out.lines;
    out.last = std::stoull(m[1]);
  }
  return out;
}

// N cues rejected into a backlog with a bound: each is kept (in the backlog
// or in memory) or named by an ERROR line with a running count, never
// dropped silently.
TEST(DeliveryBounds, EveryCueBeyondABoundIsKeptOrCountedByAnErrorLine) {
  struct Case {
    const char* name;
    std::function<void(DeliveryFixture&)> lay;
    std::string line;  // what the ERROR lines of the drops contain
    std::size_t dropped;
  };
  const auto byte_limited = [](std::int64_t bytes) {
    return [bytes](DeliveryFixture& f) {
      const std::string path = (f.dir.path() / "Cues").string();
      f.server->_deep_queue_maker = [path, bytes] { return std::make_unique<qor::FifoDiskQueue>(path, 2, 10000, bytes); };
    };
  };
  const std::vector<Case> cases{
      {"the record limit", [](DeliveryFixture& f) { f.settings.set("qor.Application.Cues.Queue.MaxCount", 3); },
       "a Cue of the Backlog at its record limit", 7},
      // Room for the first two records: each one after them is dropped
      // itself, and the two stay.
      {"the byte limit", byte_limited(500), "a Cue with no room left under the Backlog's byte limit", 8},
      {"larger than the backlog may hold", byte_limited(60), "a Cue larger than the Backlog may hold", 10},
      {"the memory list (no backlog folder)",
       [](DeliveryFixture& f) {
         f.settings.set("qor.Application.Cues.Queue.MaxCount", 3);
         qor::test::write_file(f.dir.path() / "Cues", "a file where the folder goes");
       },
       "dropped a Cue held in memory", 7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    c.lay(f);
    qor::test::LogCapture log;
    f.script({{500}});
    constexpr std::size_t kMade = 10;
    for (std::size_t i = 0; i < kMade; ++i) {
      f.server->try_transact_with_server(f.cue("qor.Bound", Json{{"i", i}, {"pad", std::string(40, 'x')}}));
    }
    f.server->stop_delivery({});
    const std::size_t in_backlog = fs::is_directory(f.dir.path() / "Cues") ? strictly_saved(f.dir.path() / "Cues").size() : 0;
    const std::size_t in_memory = f.server->unstored_records().size();
    const Counted drops = counted(log, c.line);
    EXPECT_EQ(drops.lines, c.dropped);
    EXPECT_EQ(drops.last, c.dropped);
    EXPECT_EQ(in_backlog + in_memory + drops.lines, kMade)
        << in_backlog << " in the backlog, " << in_memory << " in memory";
  }
}

// A record that does not fit under the backlog's byte limit is dropped
// itself, with its ERROR line: no older record gives way for it. Large cues
// (30 MB each to the sender's memory bound, 8 KB on disk) come among
// detections through the real sender while the server refuses every post,
// and the sender stops at the end. At every moment the backlog's folder
// reads whole and as the next start reads it, and keeps each detection it
// held before; at the end it holds every detection once, and each large cue
// is in it or counted.
TEST(DeliveryBounds, ALargeRecordNeverEvictsOlderDetections) {
  DeliveryFixture f;
  const fs::path dir = f.dir.path() / "Cues";
  const std::string path = dir.string();
  f.server->_deep_queue_maker = [path] { return std::make_unique<qor::FifoDiskQueue>(path, 130, 10000, 60'000); };
  auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
  sender->set_interval_seconds(3600);  // ticks are called here
  sender->server_interface = f.server;
  sender->set_record_size([](const qor::CueSchema& cue) { return cue.facility == "qor.Large" ? 30e6 : 300.0; });
  f.server->_cue_sender.store(std::static_pointer_cast<qor::ServerCueSenderKind>(sender));
  f.script({{500}});
  qor::test::LogCapture log;
  const auto id_of = [](const std::string& record) { return qor::json_loads(record).at(0).at("id").get<std::string>(); };
  std::set<std::string> detections, large;
  qor::test::TempDir copies_dir;
  std::vector<qor::test::CrashCopy> copies;
  sender->begin();
  {
    qor::test::CrashPoints points(dir, copies_dir.path());
    for (int i = 0; i < 10; ++i) {
      const auto detection = f.cue("qor.HoneyPort.Attempt", Json{{"i", i}});
      detections.insert(detection->id);
      sender->queue_cue(detection);
      for (int k = 0; k < 2; ++k) {
        const auto big = f.cue("qor.Large", Json{{"pad", std::string(8000, 'x')}});
        large.insert(big->id);
        sender->queue_cue(big);
      }
      (*sender)();  // one post, refused: its cue goes to the backlog
    }
    sender->cease_support();
    sender->cease(3.0);
    copies = points.finish();
  }
  std::set<std::string> held_before;
  for (const qor::test::CrashCopy& copy : copies) {
    if (!fs::exists(copy.folder / "info.json")) continue;
    SCOPED_TRACE(copy.call + " " + copy.path);
    std::vector<std::string> saved;
    ASSERT_NO_THROW(saved = qor::test::read_queue_folder_strictly(copy.folder));
    std::multiset<std::string> at_start;
    {
      qor::FifoDiskQueue queue(copy.folder.string());
      while (!queue.empty()) at_start.insert(id_of(queue.pop()));
    }
    std::set<std::string> held;
    for (const std::string& record : saved) {
      const std::string id = id_of(record);
      EXPECT_GE(at_start.count(id), 1u) << "saved, but not read by the next start: " << id;
      if (detections.count(id) != 0) held.insert(id);
    }
    for (const std::string& id : held_before) EXPECT_EQ(held.count(id), 1u) << "a detection left the backlog: " << id;
    held_before = held;
  }
  std::map<std::string, int> in_backlog;
  for (const std::string& record : strictly_saved(dir)) ++in_backlog[id_of(record)];
  for (const std::string& id : detections) EXPECT_EQ(in_backlog[id], 1) << id;
  std::size_t large_kept = 0;
  for (const std::string& id : large) large_kept += in_backlog[id];
  const Counted refused = counted(log, "a Cue with no room left under the Backlog's byte limit");
  EXPECT_GT(refused.lines, 0u);
  EXPECT_EQ(large_kept + refused.lines, large.size());
  EXPECT_EQ(refused.lines, error_lines(log).size()) << ::testing::PrintToString(error_lines(log));
}

// A stop that has no room for the held cue, or for a queued one, counts
// each once: the held cue's transaction, which ends after the stop, keeps
// nothing more and counts nothing more.
TEST(DeliveryBounds, ACueTheStopHasNoRoomForIsCountedOnce) {
  for (const std::int64_t limit : {std::int64_t{60}, std::int64_t{400}}) {
    SCOPED_TRACE(limit);  // smaller than one record; room for the first only
    DeliveryFixture f;
    const std::string path = (f.dir.path() / "Cues").string();
    f.server->_deep_queue_maker = [path, limit] { return std::make_unique<qor::FifoDiskQueue>(path, 130, 100, limit); };
    const auto held = f.cue("qor.Held", Json{{"pad", std::string(100, 'h')}});
    const auto queued = f.cue("qor.Queued", Json{{"pad", std::string(100, 'q')}});
    qor::test::LogCapture log;
    f.server->hold_cue(held);
    f.server->stop_delivery({queued->as_binary()});
    EXPECT_FALSE(f.server->try_transact_with_server(held));
    const std::size_t stored = strictly_saved(f.dir.path() / "Cues").size();
    EXPECT_EQ(stored, limit == 60 ? 0u : 1u);
    EXPECT_EQ(error_lines(log).size() + stored, 2u) << ::testing::PrintToString(error_lines(log));
    EXPECT_TRUE(f.server->unstored_records().empty());
  }
}

// Both calls of one stop (the sender's cease_support and cease) find the
// same cues held in memory: the line says so once; a cue more makes a line
// with the new count, and a new stop states its count again.
TEST(DeliveryStop, TheLineOfCuesHeldInMemoryIsWrittenOncePerStop) {
  DeliveryFixture f;
  qor::test::write_file(f.dir.path() / "Cues", "a file where the folder goes");
  const auto line = [](int n) {
    return "StopDelivery for ObelonServerInterface could not store Count(" + std::to_string(n) +
           ") Cue(s) in the Backlog: they are held in memory only.";
  };
  qor::test::LogCapture log;
  f.server->stop_delivery({f.cue()->as_binary(), f.cue()->as_binary()});
  f.server->stop_delivery({});
  EXPECT_EQ(log.count(line(2)), 1u);
  f.server->stop_delivery({f.cue()->as_binary()});
  f.server->stop_delivery({});
  EXPECT_EQ(log.count(line(3)), 1u);
  f.server->resume_delivery();
  f.server->stop_delivery({});
  EXPECT_EQ(log.count(line(3)), 2u);
  EXPECT_EQ(error_lines(log).size(), 3u);
}

// A disk whose syncs never return: the stop returns while the sync still
// hangs, counts what it could not store by an ERROR line, and the backlog
// left by the work that goes on is whole once the disk answers. A later
// call counts its cue at once: at a teardown (the process's stop is
// requested) it is past the deadline the calls share; at a sender's
// restart the work is still held by the disk that let the first deadline
// pass.
TEST(DeliveryStop, TheStopEndsAtItsDeadlineWhileTheBacklogsDiskHangs) {
  struct Case {
    const char* name;
    bool sender_saving;  // the sender thread's save holds the backlog's lock
    bool teardown;
    std::string line;
    std::string later;  // the later call's line
  };
  const std::string prefix = "StopDelivery for ObelonServerInterface ";
  const std::vector<Case> cases{
      {"the sender thread's save hangs", true, true,
       "could not store Count(2) Cue(s) before its deadline, Count(2) so far.",
       "could not store Count(1) Cue(s) before its deadline, Count(3) so far."},
      {"the stop's own save hangs", false, true,
       "reached its deadline with the Backlog still busy: Count(2) Cue(s) may not be stored, Count(2) so far.",
       "could not store Count(1) Cue(s) before its deadline, Count(3) so far."},
      {"the stop's own save hangs at a restart", false, false,
       "reached its deadline with the Backlog still busy: Count(2) Cue(s) may not be stored, Count(2) so far.",
       "could not store Count(1) Cue(s) while the Backlog is still busy, Count(3) so far."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DeliveryFixture f;
    const fs::path dir = f.dir.path() / "Cues";
    const std::vector<std::string> made{f.cue("qor.Late0")->as_binary(), f.cue("qor.Late1")->as_binary()};
    qor::test::LogCapture log;
    std::future<void> transaction;
    {
      qor::test::HangingSyncs disk(dir);
      if (c.sender_saving) {
        f.script({{500}});
        transaction = std::async(std::launch::async, [&f] { f.server->try_transact_with_server(f.cue("qor.Rejected")); });
        ASSERT_TRUE(disk.wait_until_hanging(1, std::chrono::minutes(1))) << "the sender's save reached no sync";
      }
      if (c.teardown) qor::request_stop();
      auto stop = std::async(std::launch::async, [&f, &made] { f.server->stop_delivery(made); });
      ASSERT_EQ(stop.wait_for(std::chrono::minutes(1)), std::future_status::ready)
          << "the stop did not return while the backlog's sync hung";
      EXPECT_GE(disk.hanging(), 1u) << "the sync ended before the stop returned";
      EXPECT_EQ(log.count(prefix + c.line), 1u) << c.line;
      auto again = std::async(std::launch::async, [&f] { f.server->stop_delivery({"{}"}); });
      ASSERT_EQ(again.wait_for(std::chrono::minutes(1)), std::future_status::ready);
      EXPECT_GE(disk.hanging(), 1u) << "the later call waited for the disk";
      EXPECT_EQ(log.count(prefix + c.later), 1u) << c.later;
    }  // the disk answers again
    qor::clear_stop_request();
    if (transaction.valid()) transaction.get();
    f.server.reset();  // the stop's work ends with its object
    const std::vector<std::string> saved = strictly_saved(dir);
    if (c.sender_saving) {
      EXPECT_EQ(saved.size(), 1u);  // the rejected cue; the stop kept nothing
    } else {
      EXPECT_EQ(saved, made);
    }
  }
}

// The spool's writes share one temporary file, and the first write of a run
// clears the temporaries earlier runs' cut writes left under their own names.
TEST(DeliverySpool, TheTemporariesOfCutWritesDoNotPileUp) {
  DeliveryFixture f;
  const fs::path spool = f.dir.path() / "Cache";
  fs::create_directories(spool);
  for (const char* name : {".dmc-6f1c.tmp", ".dmc-0a2b.tmp", ".dmc.tmp"}) qor::test::write_file(spool / name, "[{\"id\":");
  qor::test::write_file(spool / ".other.tmp", "not the spool's");
  f.script({{413}});
  for (int i = 0; i < 3; ++i) f.server->try_transact_with_server(f.cue("qor.Dismissed", Json{{"i", i}}));
  std::size_t spool_files = 0;
  std::vector<std::string> others;
  for (const auto& entry : fs::directory_iterator(spool)) {
    const std::string name = entry.path().filename().string();
    if (name.rfind("dmc-", 0) == 0) {
      ++spool_files;
    } else {
      others.push_back(name);
    }
  }
  EXPECT_EQ(spool_files, 3u);
  EXPECT_EQ(others, std::vector<std::string>{".other.tmp"});
}

// ---- a stop at each step of a drain that includes claimed records ------------------

// The drain's records, oldest first: "C" the prefilter claims, "S" go to the
// server. A stop is requested at step k (the k-th record's claim or post),
// which that step either completes (the destination or the server took
// the record) or not (the stop cut it: the destination did not get it, the
// post had no answer). Then the sender's stop, then a restart whose drain
// delivers the rest: every record reaches a destination or the server
// exactly once, never both, and none is lost.
TEST(DeliverySweepAtAStop, AStopAtEachStepOfADrainWithClaimedRecords) {
  const std::string pattern = "CSCCS";
  std::size_t runs = 0, stops = 0, made_total = 0, lost = 0, twice = 0;
  for (std::size_t step = 0; step < pattern.size(); ++step) {
    for (const bool completes : {true, false}) {
      SCOPED_TRACE("stop at step " + std::to_string(step) + (completes ? ", which completes" : ", which it cuts"));
      qor::clear_stop_request();
      DeliveryFixture f;
      f.settings.set("qor.Application.Cues.Queue.ChunkSize", 2);
      // The records, rejected into the backlog.
      f.script({{500}});
      std::vector<std::string> made;
      for (std::size_t i = 0; i < pattern.size(); ++i) {
        const auto c = f.cue(pattern[i] == 'C' ? "qor.Claimed" : "qor.Old", Json{{"i", i}});
        made.push_back(c->as_binary());
        f.server->try_transact_with_server(c);
      }
      f.server->sent.clear();
      std::map<std::string, int> at_destination;
      std::size_t seen = 0;
      std::size_t after_stop = 0;  // records offered or posted after the stop's step
      const auto at_step = [&] {
        if (qor::stop_requested()) ++after_stop;
        if (seen++ != step) return;
        qor::request_stop();
        ++stops;
      };
      // The prefilter as `find_match` answers: a claimed record's destination
      // got it unless the stop cut its exchange (then nothing claims it);
      // one begun after the stop fails at once.
      struct Claims : qor::ServerCueSenderKind {
        std::function<bool(const qor::CuePtr&)> claim;
        void queue_cue(std::shared_ptr<const qor::CueSchema>) override {}
        bool claimed_by_prefilter(const qor::CuePtr& cue) override { return claim(cue); }
      };
      auto claims = std::make_shared<Claims>();
      claims->claim = [&](const qor::CuePtr& cue) {
        if (cue->facility != "qor.Claimed") return false;
        const bool before = qor::stop_requested();
        at_step();
        if (before || (qor::stop_requested() && !completes)) return false;
        ++at_destination[cue->id];
        return true;
      };
      f.server->_cue_sender.store(std::static_pointer_cast<qor::ServerCueSenderKind>(claims));
      f.server->on_request = [&](const std::string& body) {
        if (body.find("qor.Old") == std::string::npos) return;
        at_step();
        if (completes) f.server->answered_at_stop = true;
      };
      f.script({{200}});
      f.server->try_transact_with_server(f.cue("qor.Trigger"));
      EXPECT_EQ(after_stop, 0u) << "the drain went on after the stop request";
      f.server->on_request = nullptr;
      f.server->stop_delivery({});
      qor::clear_stop_request();
      // The restart: delivery resumes, the server accepts everything.
      f.server->resume_delivery();
      f.script({{200}});
      f.server->try_transact_with_server(f.cue("qor.Trigger2"));
      ++runs;
      for (const std::string& record : made) {
        const Json cue = qor::json_loads(record).at(0);
        int times = at_destination[cue.at("id").get<std::string>()];
        for (const DeliverySent& sent : f.server->sent) times += sent.body == record && sent.status == 200 ? 1 : 0;
        ++made_total;
        if (times == 0) {
          ++lost;
          ADD_FAILURE() << "lost: " << record;
        } else if (times > 1) {
          ++twice;
          ADD_FAILURE() << "delivered " << times << " times: " << record;
        }
      }
      if (fs::exists(f.dir.path() / "Cues")) {
        EXPECT_EQ(strictly_saved(f.dir.path() / "Cues"), std::vector<std::string>{});
      }
    }
  }
  std::cout << "DeliverySweepAtAStop: " << runs << " runs, " << stops << " stops, " << made_total << " records, "
            << lost << " lost, " << twice << " delivered twice\n";
}

}  // namespace
