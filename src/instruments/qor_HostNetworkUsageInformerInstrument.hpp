// The host network usage informer: reports the bytes and packets received
// and sent since its previous report, with the seconds between the two
// (facility "qor.Informers.HostNetworkUsage", cue version 2), from the
// start-up trigger and then every hour on its periodic thread.
//
// HostNetworkUsageTracker keeps the previous reading, per interface: its
// first call after construction reports the running totals over all
// interfaces and the integer interval -1, every later call the growth since
// then and a real interval. Growth is summed per interface (known by its
// index, so a renamed interface is the same one), so interfaces that come
// and go do not enter it: one that vanished adds nothing, a new one counts
// from zero, and so does a counter that stands lower than before
// (its interface restarted), so no report is ever negative. The interval
// is measured on the UTC clock, so a daylight-saving change does not enter
// it. A failed read leaves the previous reading in place. The counters and
// the clock are injected; one small mutex guards the read-and-replace, so
// calls from the trigger's thread and the periodic thread at once measure
// consecutive intervals.
//
// The instrument makes a fresh tracker at every begin (in
// `_construct_thread`), so the report after a restart is a first report.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "instruments/qor_PeriodicInformerInstrument.hpp"
#include "platform/qor_NetworkCounters.hpp"

namespace qor {

namespace network_usage_detail {
// "<Module.Type with Recieve(rx) and Transmit(tx)>".
std::string counts_text(std::string_view type, std::int64_t rx, std::int64_t tx);
}  // namespace network_usage_detail

// The two count records: their text form names the fields "Recieve" and
// "Transmit" (so they spell out the record by hand instead of QOR_RECORD).
#define QOR_NETWORK_USAGE_COUNTS_RECORD(Type)                                                              \
  struct Type {                                                                                            \
    std::int64_t rx = 0;                                                                                   \
    std::int64_t tx = 0;                                                                                   \
    static constexpr std::string_view qor_record_module() { return "qor_HostNetworkUsageInformerInstrument"; } \
    static constexpr std::string_view qor_record_type() { return #Type; }                                  \
    static constexpr auto fields() { return std::array<std::string_view, 2>{"rx", "tx"}; }                  \
    auto qor_record_values() const { return std::tie(rx, tx); }                                            \
    Json as_dict() const { return as_dict_recursive(*this); }                                              \
    std::string py_repr() const { return network_usage_detail::counts_text(#Type, rx, tx); }               \
    std::string py_str() const { return py_repr(); }                                                       \
  }

QOR_NETWORK_USAGE_COUNTS_RECORD(qorInformersHostNetworkUsageCueDataBytesInfo);
QOR_NETWORK_USAGE_COUNTS_RECORD(qorInformersHostNetworkUsageCueDataPacketsInfo);
#undef QOR_NETWORK_USAGE_COUNTS_RECORD

struct qorInformersHostNetworkUsageCueData {
  qorInformersHostNetworkUsageCueDataBytesInfo bytes;
  qorInformersHostNetworkUsageCueDataPacketsInfo packets;
  // A real number of seconds, or the integer -1 in a first report.
  Json interval = -1;
  QOR_RECORD(qorInformersHostNetworkUsageCueData, bytes, packets, interval)
};

class HostNetworkUsageTracker {
 public:
  // The counters of every interface, as NetworkCounters::per_interface.
  using CountersSource = std::function<std::vector<InterfaceCounters>()>;
  using UtcClock = std::function<std::chrono::system_clock::time_point()>;

  // Defaults: the platform's interfaces and the system clock.
  explicit HostNetworkUsageTracker(CountersSource counters = nullptr, UtcClock clock = nullptr);

  // One reading turned into a report (counters read before the clock).
  qorInformersHostNetworkUsageCueData operator()();

 private:
  CountersSource counters_;
  UtcClock clock_;
  std::mutex mutex_;
  std::optional<std::vector<InterfaceCounters>> _state;
  std::optional<std::chrono::system_clock::time_point> _last_update;
};

class HostNetworkUsageInformerInstrument : public PeriodicInformerInstrument<HostNetworkUsageInformerInstrument> {
 public:
  static constexpr std::string_view kClassName = "HostNetworkUsageInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.HostNetworkUsage";
  static constexpr double kIntervalSeconds = 3600.0;

  using TrackerFactory = std::function<std::shared_ptr<HostNetworkUsageTracker>()>;
  // The registry makes it with no arguments; tests hand in their trackers.
  explicit HostNetworkUsageInformerInstrument(TrackerFactory tracker_factory = nullptr);

  // One report from the current tracker; before the first begin there is
  // none, which fails.
  void operator()() override;
  std::shared_ptr<HostNetworkUsageTracker> tracker() const;

 protected:
  // A fresh tracker, then the periodic thread.
  std::shared_ptr<AgentThread> _construct_thread() override;

 private:
  TrackerFactory tracker_factory_;
  mutable std::mutex tracker_mutex_;
  std::shared_ptr<HostNetworkUsageTracker> _tracker;
};

}  // namespace qor
