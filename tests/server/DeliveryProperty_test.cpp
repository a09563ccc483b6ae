// The delivery property over random schedules (seeded; the seed is printed):
// cue sources (honey-port touches through the aggregator, heartbeats the
// prefilter claims, large cues), server modes (good, 500, silent, a 200
// whose body was cut), ticks, stops (between ticks and during a post) and
// restarts, all through the real cue sender, honey-port aggregator and
// server interface over a real disk backlog. At the end every cue made is
// at the server exactly once, at a destination exactly once, or held (in
// the backlog or in memory) once, or counted by an ERROR line at a bound;
// and what waits in memory never exceeded the one bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_StopRequest.hpp"
#include "common/qor_json.hpp"
#include "cues/qor_CueSendingInstrumentSupport.hpp"
#include "instruments/qor_HoneyPortInstruments.hpp"
#include "support/qor_test_support.hpp"
#include "delivery_fixture.hpp"

namespace {

using namespace qor::test::delivery;

// Claims heartbeats, as a prefilter definition with one destination would;
// a destination exchange the stop cut claims nothing (as `find_match`).
class HeartbeatPrefilter final : public qor::CuePrefilterKind {
 public:
  long long definition_version() const override { return 1; }
  std::optional<Json> find_match(const qor::CuePtr& cue) override {
    if (cue->facility != "qor.Heartbeat") return std::nullopt;
    if (qor::stop_requested()) return std::nullopt;
    std::lock_guard<std::mutex> lock(mutex);
    ++delivered[cue->id];
    return Json::object({{"Id", "beats"}});
  }
  std::mutex mutex;
  std::map<std::string, int> delivered;
};

std::string id_of_record(const std::string& record) {
  const Json parsed = qor::json_loads(record);
  return (parsed.is_array() ? parsed.at(0) : parsed).at("id").get<std::string>();
}

// The cues the ERROR lines count as dropped: per kind of line (the stop's,
// the memory list's, the backlog's, the sender's), the last running count.
std::uint64_t counted_drops(const qor::test::LogCapture& log) {
  static const std::regex so_far(R"(Count\((\d+)\) so far\.$)");
  std::map<std::string, std::uint64_t> last;
  for (const std::string& line : error_lines(log)) {
    std::smatch m;
    if (!std::regex_search(line, m, so_far)) continue;
    const std::string kind = line.rfind("StopDelivery", 0) == 0                     ? "stop"
                             : line.find("held in memory") != std::string::npos     ? "memory"
                             : line.find("beyond the bound") != std::string::npos   ? "sender"
                                                                                    : "backlog";
    last[kind] = std::max<std::uint64_t>(last[kind], std::stoull(m[1].str()));
  }
  std::uint64_t total = 0;
  for (const auto& [kind, n] : last) total += n;
  return total;
}

struct Tally {
  std::size_t schedules = 0, stops = 0, restarts = 0, made = 0, at_server = 0, at_destination = 0, held = 0,
              counted = 0, lost = 0, twice = 0;
  double most_in_memory = 0.0;
};

void run_schedule(unsigned seed, Tally& tally) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  DeliveryFixture f;
  f.settings.set("qor.Application.Cues.Queue.ChunkSize", 4);
  qor::test::LogCapture log;
  auto prefilter = std::make_shared<HeartbeatPrefilter>();
  auto sender = std::make_shared<qor::CueSendingInstrumentSupport>();
  sender->set_interval_seconds(3600);  // ticks are called here
  sender->server_interface = f.server;
  sender->cue_prefilter = prefilter;
  f.server->_cue_sender.store(std::static_pointer_cast<qor::ServerCueSenderKind>(sender));
  std::mutex made_mutex;
  std::set<std::string> made;
  const auto hand_over = [&](qor::CuePtr cue) {
    {
      std::lock_guard<std::mutex> lock(made_mutex);
      made.insert(cue->id);
    }
    sender->queue_cue(std::move(cue));
  };
  auto aggregator = std::make_shared<qor::HoneyPortAggregatorInstrument>();
  aggregator->settings = &f.settings;
  aggregator->cue_consumer = hand_over;
  sender->begin();
  aggregator->begin();
  // Cues the server interface makes itself (settings changes, dismissal
  // notices) do not occur here: every post's reply has no body and no 413.
  const std::vector<DeliveryReply> modes{{200}, {500}, {0}, {200, std::nullopt}};
  const auto stop = [&] {
    sender->cease_support();
    aggregator->cease(20.0);
    sender->cease(20.0);
    ++tally.stops;
  };
  const auto restart = [&] {
    qor::clear_stop_request();
    sender->begin();
    aggregator->begin();
    ++tally.restarts;
  };
  const auto check_memory = [&] {
    const double in_memory = sender->queue_size() + f.server->unstored_bytes();
    tally.most_in_memory = std::max(tally.most_in_memory, in_memory);
    // The bound, and the one cue that arrived last above it.
    EXPECT_LE(in_memory, qor::CueSendingInstrumentSupport::kMemoryWarningBytes + 2'100'000.0);
  };
  int touches = 0;
  for (int step = 0; step < 240; ++step) {
    const int what = static_cast<int>(random() % 100);
    if (what < 25) {
      const std::string source = "10.7." + std::to_string(touches / 200) + "." + std::to_string(touches % 200);
      ++touches;
      aggregator->inform()(std::make_shared<const qor::qorHoneyPortConnectionAttempt>(
          qor::qorHoneyPortConnectionAttemptAddressInfo(Json("127.0.0.1"), Json(40)), qor::qorHoneyPortConnectionAttemptAddressInfo(Json(source), Json(40000 + step))));
    } else if (what < 32) {
      (*aggregator)();  // a batch
    } else if (what < 45) {
      hand_over(f.cue("qor.Heartbeat", Json{{"step", step}}));
    } else if (what < 53) {
      hand_over(f.cue("qor.Large", Json{{"step", step}, {"pad", std::string(2'000'000, 'x')}}));
    } else if (what < 85) {
      // A tick (never on an empty queue: such a tick listens, and the next
      // cue would call a tick on the sender's own thread besides this one).
      if (sender->queue()->qsize() > 0) (*sender)();
    } else if (what < 92) {
      f.script({modes[random() % modes.size()]});
    } else if (what < 97) {
      stop();
      restart();
    } else {
      // A stop that comes during the next post: the exchange is cut.
      bool fired = false;
      f.server->on_request = [&](const std::string&) {
        if (std::exchange(fired, true)) return;
        qor::request_stop();
        std::thread([&] { sender->cease_support(); }).join();
      };
      hand_over(f.cue("qor.Process.New", Json{{"step", step}}));
      (*sender)();
      f.server->on_request = nullptr;
      stop();
      restart();
    }
    check_memory();
  }
  // The server behaves again: ticks deliver what waits, until nothing does.
  f.script({{200}});
  stop();
  restart();
  for (int tick = 0; tick < 5000; ++tick) {
    if (sender->queue()->qsize() == 0) {
      const bool backlog_empty = !f.server->_byte_cue_deep_queue || f.server->_byte_cue_deep_queue->empty();
      if (backlog_empty && f.server->unstored_records().empty()) break;
      hand_over(f.cue("qor.Final", Json{{"tick", tick}}));  // its accepted post drains
    }
    (*sender)();
    check_memory();
  }
  stop();

  std::map<std::string, int> at_server;
  for (const DeliverySent& sent : f.server->sent) {
    if (sent.status == 200) ++at_server[id_of_record(sent.body)];
  }
  std::map<std::string, int> held;
  const fs::path dir = f.dir.path() / "Cues";
  if (fs::exists(dir)) {
    for (const std::string& record : strictly_saved(dir)) ++held[id_of_record(record)];
  }
  for (const std::string& record : f.server->unstored_records()) ++held[id_of_record(record)];
  std::size_t missing = 0;
  for (const std::string& id : made) {
    const int server = at_server[id], destination = prefilter->delivered[id], kept = held[id];
    const int times = server + destination + kept;
    tally.at_server += server > 0;
    tally.at_destination += destination > 0;
    tally.held += kept > 0;
    if (times == 0) ++missing;
    if (times > 1) {
      ++tally.twice;
      ADD_FAILURE() << id << ": at the server " << server << ", at a destination " << destination << ", held "
                    << kept;
    }
  }
  const std::uint64_t counted = counted_drops(log);
  EXPECT_EQ(missing, counted) << "cues missing, cues counted by ERROR lines";
  tally.lost += missing > counted ? missing - counted : 0;
  tally.counted += counted;
  tally.made += made.size();
  ++tally.schedules;
  qor::clear_stop_request();
}

TEST(DeliveryProperty, EveryCueMadeIsDeliveredOnceHeldOrCountedAndMemoryStaysBounded) {
  unsigned first = 1;
  if (const char* seed = std::getenv("QOR_DELIVERY_SEED")) first = static_cast<unsigned>(std::strtoul(seed, nullptr, 10));
  Tally tally;
  for (unsigned seed = first; seed < first + 6; ++seed) run_schedule(seed, tally);
  std::cout << "DeliveryProperty: seeds " << first << ".." << first + 5 << ": " << tally.schedules << " schedules, "
            << tally.stops << " stops, " << tally.restarts << " restarts, " << tally.made << " cues made, "
            << tally.at_server << " at the server, " << tally.at_destination << " at a destination, " << tally.held
            << " held, " << tally.counted << " counted at a bound, " << tally.lost << " lost beyond those, "
            << tally.twice << " twice; most in memory " << tally.most_in_memory / 1e6 << " MB\n";
  EXPECT_EQ(tally.lost, 0u);
  EXPECT_EQ(tally.twice, 0u);
}

}  // namespace
