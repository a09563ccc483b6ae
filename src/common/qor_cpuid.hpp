// Reads the identification leaves of the x86 processor that runs the agent:
// for each leaf of the CPUID instruction the four registers EAX, EBX, ECX
// and EDX. The values are only logged at start-up; nothing interprets them.
//
// The instruction is issued through the compiler's intrinsic, so the probe
// needs no writable-and-executable memory. The range readers are lazy: a
// leaf is read when its item is requested. No state, no locks: any thread may
// call these functions. Nothing blocks.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include "common/qor_NextIterator.hpp"

namespace qor {

// The registers one CPUID call leaves, in this order and layout.
struct CPUID {
  std::uint32_t EAX = 0;
  std::uint32_t EBX = 0;
  std::uint32_t ECX = 0;
  std::uint32_t EDX = 0;
};
static_assert(sizeof(CPUID) == 16);

// One item of a range reader: leaf, EAX, EBX, ECX, EDX.
struct CpuidLeafValues {
  std::uint32_t leaf = 0;
  std::uint32_t eax = 0;
  std::uint32_t ebx = 0;
  std::uint32_t ecx = 0;
  std::uint32_t edx = 0;
  bool operator==(const CpuidLeafValues&) const = default;
};

inline constexpr std::uint32_t STANDARD_FUNCTION_SET_STARTING_NUMBER = 0;
inline constexpr std::uint32_t EXTENDED_FUNCTION_SET_STARTING_NUMBER = 0x80000000u;
// The machine types on which the caller runs the probe at all.
inline constexpr std::array<std::string_view, 4> MACHINE_TYPES_SUPPORTED = {"AMD64", "x86_64", "x86", "i686"};

// The four registers for (leaf, subleaf), or absent when the probe cannot
// run on this build (not an x86 target); that failure is logged at debug.
std::optional<CPUID> call_cpuid(std::uint32_t leaf, std::uint32_t subleaf = 0);

// How a range reader reads one leaf; tests hand in fakes.
using CpuidReader = std::function<std::optional<CPUID>(std::uint32_t leaf, std::uint32_t subleaf)>;

// The leaves from a base leaf up to the highest leaf the base leaf names,
// read lazily with subleaf 0. The base leaf is read once for the highest leaf
// (when the first item is asked for) and once more as the first item; a leaf
// without an answer is left out; a base leaf without one gives no items.
class CpuidFunctionSet {
 public:
  CpuidFunctionSet(std::uint32_t function_set_starting_number, CpuidReader reader);

  // The next item, or absent at the end.
  std::optional<CpuidLeafValues> next();

  using iterator = NextIterator<CpuidFunctionSet, CpuidLeafValues>;
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  std::uint32_t start_;
  CpuidReader reader_;
  bool started_ = false;
  bool finished_ = false;
  std::uint32_t ending_ = 0;
  std::uint64_t position_ = 0;  // wide, so a range ending at 0xffffffff ends
};

CpuidFunctionSet get_function_set_results(std::uint32_t function_set_starting_number,
                                          CpuidReader reader = call_cpuid);
CpuidFunctionSet get_function_set_standard_results(CpuidReader reader = call_cpuid);
CpuidFunctionSet get_function_set_extended_results(CpuidReader reader = call_cpuid);

}  // namespace qor
