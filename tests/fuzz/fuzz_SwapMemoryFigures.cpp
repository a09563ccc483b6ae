// Feeds /proc/meminfo and /proc/vmstat texts to the swap-figure parser of
// the platform's memory figures. The input is split at its first NUL byte: meminfo
// before it, vmstat after it.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <string_view>

#include "platform/qor_MemoryStats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  const std::size_t split = input.find('\0');
  const std::string_view meminfo = input.substr(0, split);
  const std::string_view vmstat = split == std::string_view::npos ? std::string_view() : input.substr(split + 1);
  try {
    (void)qor::parse_swap_memory(meminfo, vmstat, 4096);
  } catch (const std::exception&) {
    // A text without the swap lines is refused with ValueError.
  }
  return 0;
}
