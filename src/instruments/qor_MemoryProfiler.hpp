// The memory profiler: every 600 seconds it reads the agent's own resident
// set size and writes "%s - %s MB being used" to the agent log when the
// reading is high (at or above 200 MiB, or above 100 MiB once a high reading
// was logged). It sends no cue and reads no setting.
//
// Each check runs on the thread of the timer that fired and arms the next
// timer at its end, so the checks of one chain never overlap. A check that
// fails (the memory figures cannot be read) ends the chain: the failure is
// logged at the timer thread's entry and the process goes on; a later
// `begin` starts a new chain.
//
// Thread-safety: one mutex guards the timer, a ceased flag and a chain
// generation (bumped by `begin` and `cease`); an arming whose chain is no
// longer current is dropped, so no timer is armed once `cease` has
// returned. Nothing here blocks: `cease` cancels and never waits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_threadingtools.hpp"

namespace qor {

class MemoryProfiler : public Instrument<MemoryProfiler, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "MemoryProfiler";
  static constexpr std::string_view kFacility = "qor.Memory.Profiler";
  // "{class}-{facility}-Timer".
  static constexpr std::string_view kTimerName = "MemoryProfiler-qor.Memory.Profiler-Timer";
  static std::vector<std::string> DependencyList() { return {}; }

  // The agent's resident set size in bytes; absent when it cannot be read.
  using RssReader = std::function<std::optional<std::uint64_t>()>;

  // The registry makes it with no arguments (600 s, the platform's reading,
  // real timers); tests shorten the period and hand in readings and timers.
  explicit MemoryProfiler(double logging_frequency_s = 600.0, RssReader rss_reader = nullptr,
                          std::shared_ptr<TimerFactory> timers = nullptr);
  ~MemoryProfiler() override;

  void begin() override;
  // One check, then the next arming.
  void operator()() override;
  // Cancels the waiting timer and drops it, so its thread is collected;
  // `timeout_s` is not used and nothing is waited for.
  void cease(double timeout_s) override;

  // One check: logs the reading when it is high.
  void _decide_to_log();

  long long previous_bytes_memory() const;

 private:
  void _launch(std::uint64_t generation);
  void fire(std::uint64_t generation);

  RssReader rss_reader_;
  std::shared_ptr<TimerFactory> timers_;

  mutable std::mutex mutex_;
  TimerPtr _timer;
  long long _previous_bytes_memory = 0;
  const long long _lower_threshold = 100;
  const long long _upper_threshold = 200;
  const double _logging_frequency;
  bool ceased_ = false;
  std::uint64_t generation_ = 0;
};

}  // namespace qor
