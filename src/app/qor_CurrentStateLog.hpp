// The block of diagnostic lines written once per agent start: the
// User-Agent, the fully qualified domain name, the operating system's name,
// the processor identification leaves and the host's virtual-memory and swap
// figures. Every line is a debug record of the given logger.
//
// The host answers come through `CurrentStateSources` (real ones by
// default; tests hand in their own). Runs on the main thread during
// start-up; no state, no lock.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/qor_cpuid.hpp"
#include "common/qor_logging.hpp"
#include "common/qor_pytext.hpp"

namespace qor::application {

// Named figures in the platform's order, each with its unconverted value.
using MemoryFigures = std::vector<std::pair<std::string, Json>>;

// The host's virtual memory from /proc/meminfo, in bytes: total, available,
// percent, used, free.
MemoryFigures read_virtual_memory_figures();
// The host's swap: total, used, free, percent, and sin, sout (bytes swapped
// in and out since boot), read through the platform's memory figures.
MemoryFigures read_swap_memory_figures();

struct CurrentStateSources {
  std::function<std::string()> user_agent;
  std::function<std::string()> fqdn;
  std::function<std::string()> system;
  std::function<std::string()> machine;
  CpuidReader cpuid;
  std::function<MemoryFigures()> virtual_memory;
  std::function<MemoryFigures()> swap_memory;

  // The real sources of this host.
  static CurrentStateSources host();
};

void log_current_state(const Logger& logger, const CurrentStateSources& sources = CurrentStateSources::host());

}  // namespace qor::application
