// The host's memory figures and this process's resident size.
//
// The Linux implementation reads /proc/meminfo, /proc/vmstat and
// /proc/self/status (VmRSS);
// the parsers are pure functions over text. Stateless and thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qor {

// Bytes. `available` is MemAvailable (or free + buffers + cached on old
// kernels); `used` is total - available; `percent` is used / total * 100.
struct SystemMemory {
  std::uint64_t total = 0;
  std::uint64_t available = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  std::uint64_t buffers = 0;
  std::uint64_t cached = 0;
  double percent = 0.0;
};

// Bytes: the swap space and what was swapped in (`sin`) and out (`sout`)
// since boot.
struct SwapMemory {
  std::uint64_t total = 0;
  std::uint64_t used = 0;
  std::uint64_t free = 0;
  std::uint64_t sin = 0;
  std::uint64_t sout = 0;
};

// Parses /proc/meminfo text ("MemTotal:  16384 kB" lines). Raises
// ValueError when MemTotal is missing.
SystemMemory parse_meminfo(std::string_view text);
// The VmRSS of a /proc/<pid>/status text in bytes, std::nullopt when absent
// (kernel threads, zombies).
std::optional<std::uint64_t> parse_status_rss(std::string_view text);
// Parses SwapTotal and SwapFree of a /proc/meminfo text and pswpin and
// pswpout (pages of `page_size` bytes) of a /proc/vmstat text. Raises
// ValueError when SwapTotal or SwapFree is missing.
SwapMemory parse_swap_memory(std::string_view meminfo, std::string_view vmstat, long page_size);

class MemoryStats {
 public:
  virtual ~MemoryStats() = default;
  // Raises OSError when unreadable.
  virtual SystemMemory system_memory() const = 0;
  // Raises OSError when unreadable.
  virtual SwapMemory swap_memory() const = 0;
  // The resident set size of this process in bytes.
  virtual std::optional<std::uint64_t> self_rss() const = 0;
};

class LinuxMemoryStats : public MemoryStats {
 public:
  SystemMemory system_memory() const override;
  SwapMemory swap_memory() const override;
  std::optional<std::uint64_t> self_rss() const override;
};

std::shared_ptr<MemoryStats> default_memory_stats();
void set_default_memory_stats_for_testing(std::shared_ptr<MemoryStats> stats);

}  // namespace qor
