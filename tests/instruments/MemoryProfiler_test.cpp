/*
 * Exercises a memory check that runs as a chain of single timers: begin arms one, and a check that
 * ends well arms the next. A check takes one reading, decides whether to log it and keeps the last
 * logged one in megabytes. Most tests feed scripted readings and fire fake timers by hand, so one
 * fire is one check; two use real timers to meet cease and an unreadable value on another thread.
 */
#include "instruments/qor_MemoryProfiler.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/qor_errors.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

using namespace std::chrono_literals;

constexpr std::uint64_t MiB = 1ull << 20;

// A profiler on fake timers whose readings come from a list (bytes).
struct Fixture {
  Fixture() {
    // The reader captures this, so the fixture must stay where it was built. An empty list throws,
    // which lets a test stand for a failed reading by adding nothing.
    profiler = std::make_shared<MemoryProfiler>(
        600.0,
        [this]() -> std::optional<std::uint64_t> {
          std::lock_guard lock(mutex);
          if (readings.empty()) throw OSError("no reading");
          const std::uint64_t next = readings.front();
          readings.pop_front();
          return next;
        },
        timers);
  }
  void add(std::uint64_t bytes) {
    std::lock_guard lock(mutex);
    readings.push_back(bytes);
  }
  std::shared_ptr<test::FakeTimerFactory> timers = std::make_shared<test::FakeTimerFactory>();
  std::shared_ptr<MemoryProfiler> profiler;
  std::mutex mutex;
  std::deque<std::uint64_t> readings;
};

struct ReadingsCase {
  const char* name;
  // Holds one entry of logged for each entry of bytes. remembered is in whole megabytes, so 120
  // stands for 120 * MiB.
  std::vector<std::uint64_t> bytes;
  std::vector<bool> logged;
  long long remembered;
};

class ProfilerReadings : public ::testing::TestWithParam<ReadingsCase> {};

TEST_P(ProfilerReadings, LoggedWhenHigh) {
  const ReadingsCase& c = GetParam();
  test::LogCapture log;
  Fixture f;
  for (std::uint64_t b : c.bytes) f.add(b);
  f.profiler->begin();
  for (std::size_t i = 0; i < c.bytes.size(); ++i) {
    const std::size_t before = log.count_containing(" MB being used");
    ASSERT_TRUE(f.timers->fire_armed());
    EXPECT_EQ(log.count_containing(" MB being used") - before, c.logged[i] ? 1u : 0u) << "reading " << i;
  }
  EXPECT_EQ(f.profiler->previous_bytes_memory(), c.remembered);
}

// The rows show the rule: a reading is logged from 200 MiB up, or above 100 MiB once an earlier
// one was logged. In worked_sequence 150 is too early, 250 is high, 150 follows it, 90 is too low
// and leaves 150 remembered, so 120 is logged and remembered. Exactly 100 is not logged, and one
// byte under 200 MiB is not high.
INSTANTIATE_TEST_SUITE_P(
    Table, ProfilerReadings,
    ::testing::Values(
        ReadingsCase{"worked_sequence", {150 * MiB, 250 * MiB, 150 * MiB, 90 * MiB, 120 * MiB},
                     {false, true, true, false, true}, 120},
        ReadingsCase{"limits", {100 * MiB, 200 * MiB}, {false, true}, 200},
        ReadingsCase{"just_below_the_upper_limit", {200 * MiB - 1}, {false}, 0},
        ReadingsCase{"between_limits_alone_never", {101 * MiB, 150 * MiB, 199 * MiB}, {false, false, false}, 0},
        ReadingsCase{"low_after_high_is_never_logged", {300 * MiB, 50 * MiB, 100 * MiB}, {true, false, false}, 300}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(MemoryProfiler, TheMemoryLine) {
  test::LogCapture log;
  Fixture f;
  f.add(250 * MiB);
  f.profiler->begin();
  f.timers->fire_armed();
  EXPECT_EQ(log.count("qor.Memory.Profiler - 250 MB being used"), 1u);
}

TEST(MemoryProfiler, OneLaunchLinePerArmingAndTheTimer) {
  test::LogCapture log;
  Fixture f;
  f.add(10 * MiB);
  f.add(10 * MiB);
  f.profiler->begin();
  EXPECT_EQ(log.count_containing("Launch for MemoryProfiler Progressing with TimerName("
                                 "MemoryProfiler-qor.Memory.Profiler-Timer) and ThreadId("),
            1u);
  EXPECT_DOUBLE_EQ(f.timers->last()->interval(), 600.0);
  f.timers->fire_armed();
  f.timers->fire_armed();
  // One line from begin and one from each of the two checks, with a single timer left armed.
  EXPECT_EQ(log.count_containing("Launch for MemoryProfiler"), 3u);
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

TEST(MemoryProfiler, CeaseStopsTheChainAndBeginKeepsTheReading) {
  test::LogCapture log;
  Fixture f;
  f.add(250 * MiB);
  f.profiler->begin();
  f.timers->fire_armed();
  f.profiler->cease(0.003);
  EXPECT_EQ(f.timers->armed_count(), 0u);
  EXPECT_EQ(log.count("Cease for MemoryProfiler Progressing."), 1u);
  EXPECT_EQ(log.count("Cease for MemoryProfiler is Complete."), 1u);
  f.profiler->begin();
  EXPECT_EQ(f.timers->armed_count(), 1u);
  // The restart does not clear the last logged reading, so the rule goes on from 250.
  EXPECT_EQ(f.profiler->previous_bytes_memory(), 250);
}

TEST(MemoryProfiler, CeaseBeforeBeginOnlyWritesItsLines) {
  test::LogCapture log;
  Fixture f;
  f.profiler->cease(0.003);
  f.profiler->cease(0.003);
  EXPECT_EQ(log.count("Cease for MemoryProfiler Progressing."), 2u);
  EXPECT_EQ(log.count_containing("Launch for"), 0u);
  EXPECT_TRUE(f.timers->timers().empty());
}

TEST(MemoryProfiler, AFailedReadingEndsTheChain) {
  test::LogCapture log;
  Fixture f;  // no readings: the reader throws
  f.profiler->begin();
  // The fake timer lets the error through to the test. The next timer is armed only after a check
  // succeeds, so none is left.
  EXPECT_THROW(f.timers->fire_armed(), OSError);
  EXPECT_EQ(f.timers->armed_count(), 0u);
  EXPECT_EQ(log.count_containing("Launch for"), 1u);
  f.add(10 * MiB);
  f.profiler->begin();  // a later begin starts a new chain
  EXPECT_EQ(f.timers->armed_count(), 1u);
}

// A cease that comes while a check runs on a real timer thread: no timer is
// armed once cease has returned, and a failing check never ends the process.
TEST(MemoryProfilerRealTimer, CeaseDuringACheckLeavesNothingArmed) {
  test::Gate in_check;
  test::Gate release;
  std::atomic<int> checks{0};
  auto profiler = std::make_shared<MemoryProfiler>(0.01, [&]() -> std::optional<std::uint64_t> {
    // Only the first check is held. A second one would run freely and be counted.
    if (checks.fetch_add(1) == 0) {
      in_check.open();
      release.wait();
    }
    return 10 * MiB;
  });
  profiler->begin();
  in_check.wait();
  // Must return while the check is still held, as release opens only afterwards.
  profiler->cease(0.003);
  release.open();
  // Long enough for about ten more checks at 0.01 s if the chain still lived.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(checks.load(), 1);
}

TEST(MemoryProfilerRealTimer, AThrowingReaderStopsQuietly) {
  std::atomic<int> calls{0};
  auto profiler = std::make_shared<MemoryProfiler>(0.005, [&]() -> std::optional<std::uint64_t> {
    calls.fetch_add(1);
    // A missing value ends the chain as an error does: in the next 60 ms, twelve intervals, no
    // second call comes.
    return std::nullopt;  // unreadable
  });
  profiler->begin();
  ASSERT_TRUE(test::wait_until([&] { return calls.load() == 1; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls.load(), 1);
  profiler->cease(0.003);
}

TEST(MemoryProfiler, ReadsThisProcessByDefault) {
  MemoryProfiler profiler;
  EXPECT_EQ(profiler.facility(), std::optional<std::string>("qor.Memory.Profiler"));
  EXPECT_TRUE(profiler.dependency_list().empty());
  EXPECT_EQ(profiler.identification(), "MemoryProfiler");
  EXPECT_NO_THROW(profiler._decide_to_log());
}

}  // namespace
}  // namespace qor
