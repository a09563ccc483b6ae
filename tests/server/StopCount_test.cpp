// The teardown's count of cues, with the real cue sender, honey-port
// aggregator, server interface and instrument manager over a real disk
// backlog: whatever holds the backlog when the stop comes (nothing, a save
// hanging on another thread, the memory bound's push hanging in its save, a
// tick that takes its cue while a save hangs) and whatever is in flight then
// (the tick's held cue, the memory bound's cues on their way, queued cues, a
// pending honey-port batch), the stop returns within its budget, and every
// cue made is accepted, in the backlog as the next start reads it, or
// counted on an ERROR line, exactly once. A disk whose every sync takes
// 100 ms does not stretch the stop with the batch's size: the batch goes to
// the backlog with one save.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "instruments/qor_HoneyPortInstruments.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_crash_points.hpp"
#include "support/qor_test_support.hpp"
#include "delivery_fixture.hpp"

namespace {

using namespace qor::test::delivery;
using qor::CuePtr;
using SteadyClock = std::chrono::steady_clock;

// What is busy with the backlog when the stop comes.
enum class StopCountHolder {
  nothing,
  hanging_save,     // another thread's save hangs in its sync
  memory_bound,     // the memory bound's push hangs in its save
  tick_hold,        // a save hangs, then the tick takes (and holds) its cue
  slow_disk,        // nothing, but every sync takes 100 ms
};

struct StopCountCase {
  const char* name;
  const char* label;
  StopCountHolder holder;
  int honey_port_addresses;
};

// What a cue stands for: the tag its data carries, or the remote address
// of a honey-port cue (one cue per address).
std::string stop_count_tag(const Json& cue) {
  const Json& data = cue.at("data");
  if (data.is_object() && data.contains("tag")) return data.at("tag").get<std::string>();
  return data.at("attempts").at(0).at("remote").at("address").get<std::string>();
}

// The tags of the cues in the backlog as the next start reads it (from a
// copy, repaired as an opening repairs it).
std::multiset<std::string> stop_count_stored(const fs::path& backlog, const fs::path& copy) {
  std::multiset<std::string> tags;
  fs::remove_all(copy);
  if (!fs::exists(backlog)) return tags;
  fs::copy(backlog, copy, fs::copy_options::recursive);
  qor::FifoDiskQueue queue(copy.string());
  while (!queue.empty()) tags.insert(stop_count_tag(qor::json_loads(queue.pop()).at(0)));
  return tags;
}

// The cues the ERROR lines of the stop count, and the ERROR lines that are
// no such count.
struct StopCountLines {
  std::uint64_t counted = 0;
  std::vector<std::string> others;
};
StopCountLines stop_count_lines(const qor::test::LogCapture& log) {
  static const std::regex count_line(
      R"(^StopDelivery for ObelonServerInterface (?:could not store|reached its deadline with the Backlog still busy:) )"
      R"(Count\((\d+)\) Cue\(s\))");
  StopCountLines out;
  for (const std::string& line : error_lines(log)) {
    std::smatch m;
    if (std::regex_search(line, m, count_line)) {
      out.counted += std::stoull(m[1]);
    } else {
      out.others.push_back(line);
    }
  }
  return out;
}

class StopCount : public ::testing::TestWithParam<StopCountCase> {};

void PrintTo(const StopCountCase& c, std::ostream* out) { *out << c.label; }

TEST_P(StopCount, TheStopEndsWithinItsBudgetAndEveryCueIsAcceptedStoredOrCountedOnce) {
  const StopCountCase& c = GetParam();
  const bool hangs = c.holder != StopCountHolder::nothing && c.holder != StopCountHolder::slow_disk;
  DeliveryFixture f;
  const fs::path backlog = f.dir.path() / "Cues";
  qor::test::LogCapture log;
  qor::InstrumentManager manager;
  manager.add_post_register_hook_provider(&f.settings);
  manager.add_post_register_hook_provider(f.server.get());
  auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
  sender->set_interval_seconds(3600);  // the test runs the ticks
  // "qor.Big" cues count for 30 MB: a second one puts the first beyond the
  // memory bound.
  sender->set_record_size([](const qor::CueSchema& cue) { return cue.facility == "qor.Big" ? 30e6 : 100.0; });
  std::atomic<bool> held_entered{false};
  qor::test::Gate held_release;
  CuePtr held_cue;
  sender->set_delivery([&](qor::ObelonServerInterface& si, const CuePtr& cue) {
    if (cue == held_cue) {
      held_entered.store(true);
      held_release.wait();
    }
    return si.try_transact_with_server(cue);
  });
  manager.register_instrument(sender);
  auto aggregator = std::make_shared<qor::HoneyPortAggregatorInstrument>();
  manager.register_instrument(aggregator);

  std::set<std::string> made;
  const auto cue = [&](const std::string& tag, const std::string& facility = "qor.Test") {
    made.insert(tag);
    return f.cue(facility, Json{{"tag", tag}});
  };
  std::vector<std::future<void>> producers;
  std::thread tick;
  std::optional<qor::test::HangingSyncs> disk;
  std::optional<qor::test::FailingCalls> calls;
  const auto hang_a_save = [&] {
    disk.emplace(backlog);
    producers.push_back(std::async(std::launch::async, [&f, extra = cue("extra")] { f.server->_queue_cue(*extra); }));
    return disk->wait_until_hanging(1, std::chrono::minutes(1));
  };
  const auto take_held = [&] {
    held_cue = cue("held");
    sender->queue_cue(held_cue);
    tick = std::thread([&] { (*sender)(); });
    return qor::test::wait_until([&] { return held_entered.load(); });
  };
  const auto end_hangs = [&] {
    disk.reset();
    held_release.open();
    if (tick.joinable()) tick.join();
    for (auto& p : producers) p.get();
  };

  // One cue the server accepts before the stop.
  f.script({{200}});
  sender->queue_cue(cue("accepted"));
  (*sender)();
  ASSERT_EQ(f.server->sent.size(), 1u);

  bool ready = true;
  if (c.holder == StopCountHolder::tick_hold) {
    ready = hang_a_save() && take_held();
  } else {
    ready = take_held();
    if (ready && c.holder == StopCountHolder::hanging_save) ready = hang_a_save();
  }
  if (!ready) {
    ADD_FAILURE() << "the tick never reached its delivery, or no save hung";
    end_hangs();
    return;
  }
  // The memory bound: the first big cue leaves the queue for the backlog
  // (its push hangs in its save when the memory bound holds the backlog);
  // with a third, the second leaves too, and waits for the backlog.
  if (c.holder == StopCountHolder::memory_bound) disk.emplace(backlog);
  producers.push_back(std::async(std::launch::async, [&, a = cue("big-1", "qor.Big"), b = cue("big-2", "qor.Big")] {
    sender->queue_cue(a);
    sender->queue_cue(b);
  }));
  const auto overflowed = [&](std::size_t n) {
    return qor::test::wait_until([&] { return log.count_containing("(Beyond the Memory Bound, Kept in Backlog)") >= n; });
  };
  ASSERT_TRUE(overflowed(1));
  if (c.holder == StopCountHolder::memory_bound) {
    ASSERT_TRUE(disk->wait_until_hanging(1, std::chrono::minutes(1)));
    producers.push_back(std::async(std::launch::async, [&, big = cue("big-3", "qor.Big")] { sender->queue_cue(big); }));
    ASSERT_TRUE(overflowed(2));
  }
  if (!hangs) producers.back().wait();
  for (int i = 0; i < 3; ++i) sender->queue_cue(cue("queued-" + std::to_string(i)));
  const auto inform = aggregator->inform();
  for (int i = 0; i < c.honey_port_addresses; ++i) {
    const std::string address = "192.0.2." + std::to_string(i + 1);
    made.insert(address);
    inform(std::make_shared<const qor::qorHoneyPortConnectionAttempt>(
        qor::qorHoneyPortConnectionAttemptAddressInfo("127.0.0.1", 40),
        qor::qorHoneyPortConnectionAttemptAddressInfo(address, 50000 + i)));
  }

  if (c.holder == StopCountHolder::slow_disk) {
    calls.emplace(backlog);
    disk.emplace(backlog, std::chrono::milliseconds(100));
  }
  // The teardown: the process's stop request, then the staged shutdown.
  qor::request_stop();
  const auto began = SteadyClock::now();
  auto stop = std::async(std::launch::async, [&manager] { manager.jettison_all(0.003); });
  const bool returned = stop.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - began).count();
  std::cout << "StopCount " << c.label << ": the stop took " << seconds << " s\n";
  EXPECT_TRUE(returned) << "the stop did not return while the disk hung";
  if (hangs) {
    EXPECT_GE(disk->hanging(), 1u) << "the disk answered before the stop returned";
  }
  EXPECT_LT(seconds, std::chrono::duration<double>(std::chrono::milliseconds(5000)).count());

  // The moment the process would end.
  const std::multiset<std::string> stored = stop_count_stored(backlog, f.dir.path() / "copy");
  std::set<std::string> accepted;
  for (const DeliverySent& sent : f.server->sent) {
    if (sent.status == 200) accepted.insert(stop_count_tag(qor::json_loads(sent.body).at(0)));
  }
  const StopCountLines lines = stop_count_lines(log);
  EXPECT_TRUE(lines.others.empty()) << lines.others.front();
  for (const std::string& tag : stored) {
    EXPECT_EQ(stored.count(tag), 1u) << tag << " stored twice";
    EXPECT_EQ(accepted.count(tag), 0u) << tag << " stored and accepted";
    EXPECT_EQ(made.count(tag), 1u) << tag;
  }
  std::cout << "StopCount " << c.label << ": made " << made.size() << ", stored " << stored.size() << ", counted "
            << lines.counted << ", accepted " << accepted.size() << "\n";
  EXPECT_EQ(stored.size() + lines.counted + accepted.size(), made.size())
      << stored.size() << " stored, " << lines.counted << " counted, " << accepted.size() << " accepted";
  if (c.holder == StopCountHolder::slow_disk) {
    std::size_t saves = 0;
    for (const qor::test::FileCall& call : calls->calls()) {
      saves += call.call == "rename" && call.path.ends_with("info.json") ? 1 : 0;
    }
    std::cout << "StopCount " << c.label << ": " << saves << " saves of the backlog\n";
    EXPECT_LE(saves, 3u) << "the sender's queue, the honey-port batch and the sender's cease: a save each at most";
    EXPECT_EQ(lines.counted, 0u);
  }
  if (!returned) {
    end_hangs();
    stop.get();
    qor::clear_stop_request();
    return;
  }

  // Once the disk answers and every thread is done, nothing the stop
  // counted turns up in the backlog too.
  end_hangs();
  calls.reset();
  EXPECT_EQ(stop_count_stored(backlog, f.dir.path() / "copy"), stored);
  qor::clear_stop_request();
}

INSTANTIATE_TEST_SUITE_P(
    Holders, StopCount,
    ::testing::Values(StopCountCase{"Nothing", "nothing", StopCountHolder::nothing, 4},
                      StopCountCase{"HangingSave", "a save hanging on another thread", StopCountHolder::hanging_save, 4},
                      StopCountCase{"MemoryBoundPush", "the memory bound's push hanging in its save",
                                    StopCountHolder::memory_bound, 4},
                      StopCountCase{"TickHold", "the tick taking its cue while a save hangs", StopCountHolder::tick_hold,
                                    4},
                      StopCountCase{"SlowDisk", "40 honey-port addresses on a disk whose syncs take 100 ms",
                                    StopCountHolder::slow_disk, 40}),
    [](const ::testing::TestParamInfo<StopCountCase>& info) { return std::string(info.param.name); });

}  // namespace
