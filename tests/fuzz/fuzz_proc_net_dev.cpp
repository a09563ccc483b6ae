// Fuzzes the /proc/net/dev reader the network usage informer relies on: any
// text gives interfaces with names and counters it can sum without failing.
// Texts separated by lines "@@" are then read one after another by the
// usage tracker, whose reports never count backwards nor beyond what the
// interfaces hold.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "instruments/qor_HostNetworkUsageInformerInstrument.hpp"
#include "platform/qor_NetworkCounters.hpp"

namespace {

// Counters this small sum to no more than a report can hold.
bool fits_a_report(const std::vector<qor::InterfaceCounters>& interfaces) {
  if (interfaces.size() > 4096) return false;
  for (const auto& c : interfaces)
    if ((c.bytes_recv | c.bytes_sent | c.packets_recv | c.packets_sent) >> 48) return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  std::vector<std::vector<qor::InterfaceCounters>> readings;
  for (;;) {
    const std::size_t cut = rest.find("\n@@\n");
    const std::string_view text = rest.substr(0, cut);
    const auto interfaces = qor::parse_proc_net_dev(text);
    std::uint64_t bytes = 0;
    for (const auto& counters : interfaces) bytes += counters.bytes_recv;
    if (qor::sum_counters(interfaces).bytes_recv != bytes) __builtin_trap();
    readings.push_back(interfaces);
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 4);
  }

  std::size_t next = 0;
  std::int64_t seconds = 0;
  qor::HostNetworkUsageTracker tracker([&] { return readings[next]; },
                                       [&] { return std::chrono::system_clock::time_point(std::chrono::seconds(++seconds)); });
  for (; next < readings.size(); ++next) {
    const auto report = tracker();
    if (!fits_a_report(readings[next])) continue;
    const auto held = qor::sum_counters(readings[next]);
    const auto within = [](std::int64_t value, std::uint64_t most) {
      return value >= 0 && static_cast<std::uint64_t>(value) <= most;
    };
    if (!within(report.bytes.rx, held.bytes_recv) || !within(report.bytes.tx, held.bytes_sent) ||
        !within(report.packets.rx, held.packets_recv) || !within(report.packets.tx, held.packets_sent))
      __builtin_trap();
  }
  return 0;
}
