#include "app/qor_CurrentStateLog.hpp"

#include <gtest/gtest.h>

#include <algorithm>

#include "common/qor_errors.hpp"
#include "platform/qor_MemoryStats.hpp"
#include "support/qor_fake_core.hpp"

namespace qor::application {
namespace {

// The worked example's host: leaf 0 answers 0x16/0x1/0x2a/0xff (so the
// standard leaves run to 0x16), 0x80000000 is the only extended leaf.
CurrentStateSources example_sources() {
  CurrentStateSources s;
  s.user_agent = [] { return std::string("OWK-Obelon-Agent/4.23.0 Test/1 (64bit)"); };
  s.fqdn = [] { return std::string("host.example.test"); };
  s.system = [] { return std::string("Darwin"); };
  s.machine = [] { return std::string("x86_64"); };
  s.cpuid = [](std::uint32_t leaf, std::uint32_t) -> std::optional<CPUID> {
    if (leaf == 0) return CPUID{0x16, 0x1, 0x2a, 0xff};
    if (leaf == 0x80000000u) return CPUID{0x80000000u, 0, 0, 0};
    if (leaf <= 0x16) return CPUID{leaf, 0, 0, 0};
    return std::nullopt;
  };
  s.virtual_memory = [] { return MemoryFigures{{"total", Json(2048)}, {"available", Json(1024)}}; };
  s.swap_memory = [] { return MemoryFigures{{"percent", Json(12.5)}}; };
  return s;
}

std::vector<std::string> run(const CurrentStateSources& sources) {
  test::LogCapture log;
  log_current_state(get_logger("qor"), sources);
  return log.messages();
}

bool has(const std::vector<std::string>& lines, const std::string& line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(CurrentStateLog, WorkedExampleLines) {
  const std::vector<std::string> lines = run(example_sources());
  ASSERT_GE(lines.size(), 4u);
  EXPECT_EQ(lines[0], "Current User-Agent String: \"OWK-Obelon-Agent/4.23.0 Test/1 (64bit)\"");
  EXPECT_EQ(lines[1], "Current Fully Qualified Domain Name: \"host.example.test\"");
  EXPECT_EQ(lines[2], "Current Platform.System: \"Darwin\"");
  EXPECT_EQ(lines[3], "Current CPUID Standard 00000000 Values: 00000016 00000001 0000002a 000000ff");
  const std::vector<std::string> tail(lines.end() - 4, lines.end());
  EXPECT_EQ(tail, (std::vector<std::string>{
                      "Current CPUID Extended 80000000 Values: 80000000 00000000 00000000 00000000",
                      "Current Virtual Memory Total:     2048",
                      "Current Virtual Memory Available: 1024",
                      "Current Swap    Memory Percent:   12.5",
                  }));
  EXPECT_EQ(lines.size(), 3u + 0x17u + 1u + 3u);  // every standard leaf 0..0x16
}

TEST(CurrentStateLog, UnsupportedMachineTypesSkipTheProcessor) {
  for (const char* machine : {"arm64", "X86_64", "amd64"}) {
    CurrentStateSources s = example_sources();
    s.machine = [machine] { return std::string(machine); };
    const auto lines = run(s);
    EXPECT_TRUE(has(lines, std::string("Current CPUID Collection Skipped for MachineType: ") + machine)) << machine;
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("CPUID") != std::string::npos; }),
              1)
        << machine;
    EXPECT_TRUE(has(lines, "Current Virtual Memory Total:     2048"));
  }
}

TEST(CurrentStateLog, AProcessorFailureMidListKeepsEarlierLinesAndTheMemory) {
  CurrentStateSources s = example_sources();
  s.cpuid = [](std::uint32_t leaf, std::uint32_t) -> std::optional<CPUID> {
    if (leaf == 0) return CPUID{0x3, 0, 0, 0};
    if (leaf == 2) throw RuntimeError("leaf two");
    return CPUID{leaf, 0, 0, 0};
  };
  const auto lines = run(s);
  EXPECT_TRUE(has(lines, "Current CPUID Standard 00000001 Values: 00000001 00000000 00000000 00000000"));
  EXPECT_FALSE(has(lines, "Current CPUID Standard 00000003 Values: 00000003 00000000 00000000 00000000"));
  EXPECT_TRUE(has(lines, "Current CPUID Collection resulted in an UnexpectedException(leaf two)."));
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.find("Extended") != std::string::npos; }), 0);
  EXPECT_EQ(lines.back(), "Current Swap    Memory Percent:   12.5");
}

TEST(CurrentStateLog, ASwapFailureKeepsTheVirtualMemoryLines) {
  CurrentStateSources s = example_sources();
  s.swap_memory = []() -> MemoryFigures { throw OSError("no swap figures"); };
  const auto lines = run(s);
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[lines.size() - 3], "Current Virtual Memory Total:     2048");
  EXPECT_EQ(lines.back(), "Current Memory Collection resulted in an UnexpectedException(no swap figures).");
}

TEST(CurrentStateLog, HostQueryFailuresReachTheCaller) {
  CurrentStateSources s = example_sources();
  s.fqdn = []() -> std::string { throw OSError("no name"); };
  test::LogCapture log;
  EXPECT_THROW(log_current_state(get_logger("qor"), s), OSError);
  EXPECT_EQ(log.messages().size(), 1u);
}

TEST(CurrentStateLog, LongLabelsAreWrittenWhole) {
  CurrentStateSources s = example_sources();
  s.virtual_memory = [] { return MemoryFigures{{"committed_as", Json(7)}}; };
  EXPECT_TRUE(has(run(s), "Current Virtual Memory Committed_As: 7"));
}

TEST(MemoryFigures, SwapFromMeminfoAndVmstat) {
  const SwapMemory m = parse_swap_memory("MemTotal: 100 kB\nSwapTotal:  2048 kB\nSwapFree:   512 kB\n",
                                         "pgpgin 1\npswpin 3\npswpout 5\npswpin_extra 9\n", 4096);
  EXPECT_EQ(m.total, 2097152u);
  EXPECT_EQ(m.used, 1572864u);
  EXPECT_EQ(m.free, 524288u);
  EXPECT_EQ(m.sin, 12288u);
  EXPECT_EQ(m.sout, 20480u);
  EXPECT_THROW(parse_swap_memory("MemTotal: 1 kB\n", "", 4096), ValueError);
}

// The figures the log shows come from the platform layer's memory stats.
TEST(MemoryFigures, SwapFiguresComeFromThePlatformsMemoryStats) {
  struct FixedSwap : LinuxMemoryStats {
    SwapMemory swap_memory() const override { return SwapMemory{2048, 1536, 512, 3, 5}; }
  };
  set_default_memory_stats_for_testing(std::make_shared<FixedSwap>());
  const MemoryFigures f = read_swap_memory_figures();
  set_default_memory_stats_for_testing(nullptr);
  EXPECT_EQ(f, (MemoryFigures{{"total", Json(2048u)},
                              {"used", Json(1536u)},
                              {"free", Json(512u)},
                              {"percent", Json(75.0)},
                              {"sin", Json(3u)},
                              {"sout", Json(5u)}}));
}

TEST(MemoryFigures, ThisHostHasTheNamedFigures) {
  const MemoryFigures vm = read_virtual_memory_figures();
  ASSERT_EQ(vm.size(), 5u);
  EXPECT_EQ(vm[0].first, "total");
  EXPECT_EQ(vm[2].first, "percent");
  EXPECT_EQ(read_swap_memory_figures().size(), 6u);
}

}  // namespace
}  // namespace qor::application
