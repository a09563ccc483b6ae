#include "common/qor_cpuid.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <string>
#include <vector>

namespace qor {
namespace {

// A processor with a table of leaves; leaves not in the table (or listed as
// failing) give no answer. Every read is recorded.
struct FakeProcessor {
  std::map<std::uint32_t, CPUID> leaves;
  std::vector<std::uint32_t> failing;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> reads;

  CpuidReader reader() {
    return [this](std::uint32_t leaf, std::uint32_t subleaf) -> std::optional<CPUID> {
      reads.emplace_back(leaf, subleaf);
      if (std::find(failing.begin(), failing.end(), leaf) != failing.end()) return std::nullopt;
      auto it = leaves.find(leaf);
      if (it == leaves.end()) return std::nullopt;
      return it->second;
    };
  }
  // Leaves base..base+count-1, the base leaf naming `highest`.
  void fill(std::uint32_t base, std::uint32_t highest, std::uint32_t count) {
    for (std::uint32_t i = 0; i < count; ++i) {
      const std::uint32_t leaf = base + i;
      leaves[leaf] = CPUID{i == 0 ? highest : leaf, 0xB0000000u | i, 0xC0000000u | i, 0xD0000000u | i};
    }
  }
};

std::vector<CpuidLeafValues> collect(CpuidFunctionSet set) {
  std::vector<CpuidLeafValues> items;
  for (const CpuidLeafValues& item : set) items.push_back(item);
  return items;
}

TEST(CpuidTest, StandardRangeFromBaseToHighestLeaf) {
  FakeProcessor cpu;
  cpu.fill(0, 0x16, 0x17);
  const auto items = collect(get_function_set_standard_results(cpu.reader()));
  ASSERT_EQ(items.size(), 23u);
  for (std::uint32_t i = 0; i < items.size(); ++i) EXPECT_EQ(items[i].leaf, i);
  // The first item repeats the base read; values with the top bit set stay unsigned.
  EXPECT_EQ(items[0], (CpuidLeafValues{0, 0x16, 0xB0000000u, 0xC0000000u, 0xD0000000u}));
  EXPECT_GE(items[5].ebx, 2147483648u);
  // The base leaf is read twice, every leaf with subleaf 0.
  ASSERT_EQ(cpu.reads.size(), 24u);
  EXPECT_EQ(cpu.reads[0], std::make_pair(0u, 0u));
  EXPECT_EQ(cpu.reads[1], std::make_pair(0u, 0u));
  for (const auto& read : cpu.reads) EXPECT_EQ(read.second, 0u);
}

TEST(CpuidTest, ExtendedRangeBounds) {
  struct Case {
    const char* label;
    std::uint32_t highest;
    std::size_t expected_items;
  };
  const Case cases[] = {
      {"highest below the base leaf", 0x7fffffffu, 0},
      {"highest equals the base leaf", 0x80000000u, 1},
      {"four extended leaves", 0x80000003u, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    FakeProcessor cpu;
    cpu.fill(EXTENDED_FUNCTION_SET_STARTING_NUMBER, c.highest, 8);
    const auto items = collect(get_function_set_extended_results(cpu.reader()));
    ASSERT_EQ(items.size(), c.expected_items);
    if (!items.empty()) {
      EXPECT_EQ(items[0].leaf, EXTENDED_FUNCTION_SET_STARTING_NUMBER);
    }
  }
}

TEST(CpuidTest, FailedLeavesAreSkippedAndFailedBaseReadsNothingMore) {
  FakeProcessor cpu;
  cpu.fill(0, 4, 5);
  cpu.failing = {2};
  const auto items = collect(get_function_set_standard_results(cpu.reader()));
  std::vector<std::uint32_t> leaves;
  for (const auto& item : items) leaves.push_back(item.leaf);
  EXPECT_EQ(leaves, (std::vector<std::uint32_t>{0, 1, 3, 4}));

  FakeProcessor dead;
  dead.fill(0, 4, 5);
  dead.failing = {0};
  EXPECT_TRUE(collect(get_function_set_standard_results(dead.reader())).empty());
  EXPECT_EQ(dead.reads.size(), 1u);
}

TEST(CpuidTest, RangeIsLazy) {
  FakeProcessor cpu;
  cpu.fill(0, 9, 10);
  CpuidFunctionSet set = get_function_set_standard_results(cpu.reader());
  EXPECT_TRUE(cpu.reads.empty());  // nothing read before the first item is asked for
  ASSERT_TRUE(set.next().has_value());
  ASSERT_TRUE(set.next().has_value());
  EXPECT_EQ(cpu.reads.size(), 3u);  // base twice, then leaf 1; abandoning here reads no more
}

TEST(CpuidTest, HighestLeafAtTheTopOfTheRangeEnds) {
  FakeProcessor cpu;
  cpu.leaves[0xfffffffeu] = CPUID{0xffffffffu, 0, 0, 0};
  cpu.leaves[0xffffffffu] = CPUID{0xffffffffu, 0, 0, 0};
  EXPECT_EQ(collect(get_function_set_results(0xfffffffeu, cpu.reader())).size(), 2u);
}

#if defined(__x86_64__) || defined(__i386__)
TEST(CpuidTest, RealProcessor) {
  const std::optional<CPUID> base = call_cpuid(0);
  ASSERT_TRUE(base.has_value());
  EXPECT_GE(base->EAX, 1u);  // every x86-64 processor has leaf 1
  // The vendor text lies in EBX, EDX, ECX of leaf 0.
  std::string vendor(12, '\0');
  std::memcpy(vendor.data(), &base->EBX, 4);
  std::memcpy(vendor.data() + 4, &base->EDX, 4);
  std::memcpy(vendor.data() + 8, &base->ECX, 4);
  for (char c : vendor) EXPECT_TRUE(c >= 0x20 && c < 0x7f) << vendor;
  // The leaf alone and the leaf with subleaf 0 are the same question.
  const std::optional<CPUID> again = call_cpuid(0, 0);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->EAX, base->EAX);
  EXPECT_EQ(again->EBX, base->EBX);
  // Leaf 0xB (topology) echoes the subleaf in ECX bits 0..7.
  if (base->EAX >= 0xB) {
    const std::optional<CPUID> level0 = call_cpuid(0xB, 0);
    const std::optional<CPUID> level1 = call_cpuid(0xB, 1);
    ASSERT_TRUE(level0 && level1);
    if (level0->EBX != 0) {
      EXPECT_EQ(level1->ECX & 0xffu, 1u);
    }
  }
  // Reading the real standard range ends and starts with the base leaf.
  std::size_t count = 0;
  std::uint32_t first = 1;
  for (const CpuidLeafValues& item : get_function_set_standard_results()) {
    if (count++ == 0) first = item.leaf;
  }
  EXPECT_EQ(count, static_cast<std::size_t>(base->EAX) + 1);
  EXPECT_EQ(first, 0u);
}
#endif

}  // namespace
}  // namespace qor
