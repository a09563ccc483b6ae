/*
 * Writes the start-up diagnostics by calling each source in turn and logging its answer at once,
 * so lines already written remain when a later source fails. Processor and memory collection each
 * have their own try block, and a standard exception there becomes a debug line. The sources are
 * plain callables, which the default set binds to the real host.
 */
#include "app/qor_CurrentStateLog.hpp"

#include <algorithm>
#include <cmath>
#include <exception>

#include "common/qor_errors.hpp"
#include "common/qor_state.hpp"
#include "common/qor_stringtools.hpp"
#include "common/qor_user_agent.hpp"
#include "platform/qor_MemoryStats.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor::application {
namespace {

// Rounds to one decimal by scaling to thousandths first: 1 of 3 gives 333.3, rounded to 333, then
// 33.3. A whole of zero, as on a host with no swap, gives 0.0 and avoids a division by zero.
double one_decimal_percent(std::uint64_t part, std::uint64_t whole) {
  if (whole == 0) return 0.0;
  return std::round(static_cast<double>(part) / static_cast<double>(whole) * 1000.0) / 10.0;
}

}  // namespace

// The percentage comes from used over total, not from available. The order of the entries is the
// order of the log lines.
MemoryFigures read_virtual_memory_figures() {
  const SystemMemory m = default_memory_stats()->system_memory();
  return {{"total", Json(m.total)},
          {"available", Json(m.available)},
          {"percent", Json(one_decimal_percent(m.used, m.total))},
          {"used", Json(m.used)},
          {"free", Json(m.free)}};
}

MemoryFigures read_swap_memory_figures() {
  const SwapMemory m = default_memory_stats()->swap_memory();
  return {{"total", Json(m.total)},
          {"used", Json(m.used)},
          {"free", Json(m.free)},
          {"percent", Json(one_decimal_percent(m.used, m.total))},
          {"sin", Json(m.sin)},
          {"sout", Json(m.sout)}};
}

// Only binds the callables; the host is queried when log_current_state invokes them.
CurrentStateSources CurrentStateSources::host() {
  CurrentStateSources s;
  s.user_agent = [] { return get_user_agent(); };
  s.fqdn = [] { return get_fqdn(); };
  s.system = [] { return platform_facts().system; };
  s.machine = [] { return platform_facts().machine; };
  s.cpuid = call_cpuid;
  s.virtual_memory = read_virtual_memory_figures;
  s.swap_memory = read_swap_memory_figures;
  return s;
}

// The first four sources are called outside any try block, so an exception from one of them
// reaches the caller; in the agent run that ends the start.
void log_current_state(const Logger& logger, const CurrentStateSources& sources) {
  logger.log(DEBUG, "Current User-Agent String: \"%s\"", sources.user_agent());
  logger.log(DEBUG, "Current Fully Qualified Domain Name: \"%s\"", sources.fqdn());
  logger.log(DEBUG, "Current Platform.System: \"%s\"", sources.system());
  const std::string machine = sources.machine();
  // The processor query runs only for a listed machine type; any other gets a single line saying
  // it was skipped.
  if (std::find(MACHINE_TYPES_SUPPORTED.begin(), MACHINE_TYPES_SUPPORTED.end(), machine) ==
      MACHINE_TYPES_SUPPORTED.end()) {
    logger.log(DEBUG, "Current CPUID Collection Skipped for MachineType: %s", machine);
  } else {
    try {
      for (const CpuidLeafValues& r : get_function_set_standard_results(sources.cpuid)) {
        logger.log(DEBUG, "Current CPUID Standard %08x Values: %08x %08x %08x %08x", r.leaf, r.eax, r.ebx, r.ecx,
                   r.edx);
      }
      for (const CpuidLeafValues& r : get_function_set_extended_results(sources.cpuid)) {
        logger.log(DEBUG, "Current CPUID Extended %08x Values: %08x %08x %08x %08x", r.leaf, r.eax, r.ebx, r.ecx,
                   r.edx);
      }
    } catch (const std::exception& e) {
      logger.log(DEBUG, "Current CPUID Collection resulted in an UnexpectedException(%s).", std::string(e.what()));
    }
  }
  // Both memory reads share this block: if the virtual memory read throws, the swap lines are left
  // out too.
  try {
    for (const auto& [name, value] : sources.virtual_memory()) {
      // The colon is joined to the name before padding, so the values line up; "available:" fills
      // the ten columns exactly.
      logger.log(DEBUG, "Current Virtual Memory %-10s %s", ascii_title_case(name) + ":", value);
    }
    for (const auto& [name, value] : sources.swap_memory()) {
      logger.log(DEBUG, "Current Swap    Memory %-10s %s", ascii_title_case(name) + ":", value);
    }
  } catch (const std::exception& e) {
    logger.log(DEBUG, "Current Memory Collection resulted in an UnexpectedException(%s).", std::string(e.what()));
  }
}

}  // namespace qor::application
