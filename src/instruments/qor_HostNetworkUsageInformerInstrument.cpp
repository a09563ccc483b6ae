#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"

#include <algorithm>
#include <utility>

namespace qor {

std::string network_usage_detail::counts_text(std::string_view type, std::int64_t rx, std::int64_t tx) {
  std::string out = "<qor_HostNetworkUsageInformerInstrument.";
  out += type;
  out += " with Recieve(";
  out += std::to_string(rx);
  out += ") and Transmit(";
  out += std::to_string(tx);
  out += ")>";
  return out;
}

HostNetworkUsageTracker::HostNetworkUsageTracker(CountersSource counters, UtcClock clock)
    : counters_(counters ? std::move(counters)
                         : CountersSource([] { return default_network_counters()->per_interface(); })),
      clock_(clock ? std::move(clock) : UtcClock([] { return std::chrono::system_clock::now(); })) {}

namespace {

// What a running counter gained since `before`: one that stands lower has
// restarted, and all it holds now came since.
std::uint64_t growth(std::uint64_t now, std::uint64_t before) { return now >= before ? now - before : now; }

// Whether `a` and `b` are readings of one interface: by index, which a
// rename keeps, where both readings know it, else by name.
bool same_interface(const InterfaceCounters& a, const InterfaceCounters& b) {
  if (a.index != 0 && b.index != 0) return a.index == b.index;
  return a.name == b.name;
}

// The growth of every interface of `now` since `before`, summed (name left
// empty). An interface that `before` lacks is new and counts in full; one
// that `now` lacks has gone and adds nothing.
InterfaceCounters growth(const std::vector<InterfaceCounters>& now, const std::vector<InterfaceCounters>& before) {
  InterfaceCounters sum;
  const InterfaceCounters none;
  for (const InterfaceCounters& c : now) {
    const auto was =
        std::find_if(before.begin(), before.end(), [&](const auto& b) { return same_interface(c, b); });
    const InterfaceCounters& b = was == before.end() ? none : *was;
    sum.bytes_recv += growth(c.bytes_recv, b.bytes_recv);
    sum.bytes_sent += growth(c.bytes_sent, b.bytes_sent);
    sum.packets_recv += growth(c.packets_recv, b.packets_recv);
    sum.packets_sent += growth(c.packets_sent, b.packets_sent);
  }
  return sum;
}

// A count as the report holds it.
std::int64_t count(std::uint64_t value) { return static_cast<std::int64_t>(value); }

}  // namespace

qorInformersHostNetworkUsageCueData HostNetworkUsageTracker::operator()() {
  std::optional<std::vector<InterfaceCounters>> previous;
  std::optional<std::chrono::system_clock::time_point> previous_update;
  std::vector<InterfaceCounters> reading;
  std::chrono::system_clock::time_point update;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    reading = counters_();
    update = clock_();
    // Stored before the report is computed; a failed read above keeps both.
    previous = std::exchange(_state, reading);
    previous_update = std::exchange(_last_update, update);
  }
  qorInformersHostNetworkUsageCueData report;
  const bool first = !previous || !previous_update;
  // The first report: what every interface holds, as growth since nothing.
  const InterfaceCounters counts = growth(reading, first ? std::vector<InterfaceCounters>() : *previous);
  report.bytes = {count(counts.bytes_recv), count(counts.bytes_sent)};
  report.packets = {count(counts.packets_recv), count(counts.packets_sent)};
  if (first) {
    report.interval = -1;
    return report;
  }
  const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(update - *previous_update).count();
  report.interval = static_cast<double>(micros) / 1e6;
  return report;
}

HostNetworkUsageInformerInstrument::HostNetworkUsageInformerInstrument(TrackerFactory tracker_factory)
    : tracker_factory_(tracker_factory ? std::move(tracker_factory)
                                       : TrackerFactory([] { return std::make_shared<HostNetworkUsageTracker>(); })) {}

std::shared_ptr<HostNetworkUsageTracker> HostNetworkUsageInformerInstrument::tracker() const {
  std::lock_guard<std::mutex> lock(tracker_mutex_);
  return _tracker;
}

std::shared_ptr<AgentThread> HostNetworkUsageInformerInstrument::_construct_thread() {
  {
    std::lock_guard<std::mutex> lock(tracker_mutex_);
    _tracker = tracker_factory_();
  }
  return PeriodicInformerInstrument::_construct_thread();
}

void HostNetworkUsageInformerInstrument::operator()() {
  const std::shared_ptr<HostNetworkUsageTracker> current = tracker();
  if (!current) throw TypeError("'NoneType' object is not callable");
  _produce_cue((*current)());
}

}  // namespace qor
