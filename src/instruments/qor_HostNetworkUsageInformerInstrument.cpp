#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"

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
    : counters_(counters ? std::move(counters) : CountersSource([] { return default_network_counters()->totals(); })),
      clock_(clock ? std::move(clock) : UtcClock([] { return std::chrono::system_clock::now(); })) {}

namespace {
// The difference of two running totals as a signed 64-bit number (a
// counter that stands lower than before gives a negative value).
std::int64_t difference(std::uint64_t now, std::uint64_t before) { return static_cast<std::int64_t>(now - before); }
}  // namespace

qorInformersHostNetworkUsageCueData HostNetworkUsageTracker::operator()() {
  std::optional<InterfaceCounters> previous;
  std::optional<std::chrono::system_clock::time_point> previous_update;
  InterfaceCounters reading;
  std::chrono::system_clock::time_point update;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    previous = _state;
    previous_update = _last_update;
    reading = counters_();
    update = clock_();
    // Stored before the report is computed; a failed read above keeps both.
    _state = reading;
    _last_update = update;
  }
  qorInformersHostNetworkUsageCueData report;
  if (!previous || !previous_update) {
    report.bytes = {static_cast<std::int64_t>(reading.bytes_recv), static_cast<std::int64_t>(reading.bytes_sent)};
    report.packets = {static_cast<std::int64_t>(reading.packets_recv),
                      static_cast<std::int64_t>(reading.packets_sent)};
    report.interval = -1;
    return report;
  }
  report.bytes = {difference(reading.bytes_recv, previous->bytes_recv),
                  difference(reading.bytes_sent, previous->bytes_sent)};
  report.packets = {difference(reading.packets_recv, previous->packets_recv),
                    difference(reading.packets_sent, previous->packets_sent)};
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
