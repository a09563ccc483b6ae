#include "common/qor_cpuid.hpp"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#define QOR_HAVE_CPUID 1
#endif

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"

namespace qor {
namespace {

#ifndef QOR_HAVE_CPUID
const LoggingModule& module_logger() {
  static const LoggingModule logger("qor_cpuid");
  return logger;
}
#endif

}  // namespace

std::optional<CPUID> call_cpuid(std::uint32_t leaf, std::uint32_t subleaf) {
#ifdef QOR_HAVE_CPUID
  CPUID record;
  __cpuid_count(leaf, subleaf, record.EAX, record.EBX, record.ECX, record.EDX);
  return record;
#else
  (void)leaf;
  (void)subleaf;
  const NotImplementedError error("the CPUID instruction is not available on this processor");
  module_logger().debug("Call to %s resulted in Failure with Error(%s).", "cpuid", error);
  return std::nullopt;
#endif
}

CpuidFunctionSet::CpuidFunctionSet(std::uint32_t function_set_starting_number, CpuidReader reader)
    : start_(function_set_starting_number), reader_(std::move(reader)), position_(function_set_starting_number) {}

std::optional<CpuidLeafValues> CpuidFunctionSet::next() {
  if (finished_) return std::nullopt;
  if (!started_) {
    started_ = true;
    std::optional<CPUID> base = reader_(start_, 0);
    if (!base) {
      finished_ = true;
      return std::nullopt;
    }
    ending_ = base->EAX;
  }
  while (position_ <= ending_) {
    const auto leaf = static_cast<std::uint32_t>(position_++);
    if (std::optional<CPUID> r = reader_(leaf, 0)) return CpuidLeafValues{leaf, r->EAX, r->EBX, r->ECX, r->EDX};
  }
  finished_ = true;
  return std::nullopt;
}

CpuidFunctionSet get_function_set_results(std::uint32_t function_set_starting_number, CpuidReader reader) {
  return CpuidFunctionSet(function_set_starting_number, std::move(reader));
}

CpuidFunctionSet get_function_set_standard_results(CpuidReader reader) {
  return get_function_set_results(STANDARD_FUNCTION_SET_STARTING_NUMBER, std::move(reader));
}

CpuidFunctionSet get_function_set_extended_results(CpuidReader reader) {
  return get_function_set_results(EXTENDED_FUNCTION_SET_STARTING_NUMBER, std::move(reader));
}

}  // namespace qor
