// Fuzzes the /proc/net/dev reader the network usage informer relies on: any
// text gives interfaces with names and counters it can sum without failing.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/qor_NetworkCounters.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto interfaces = qor::parse_proc_net_dev(text);
  std::uint64_t bytes = 0;
  for (const auto& counters : interfaces) bytes += counters.bytes_recv;
  if (qor::sum_counters(interfaces).bytes_recv != bytes) __builtin_trap();
  return 0;
}
