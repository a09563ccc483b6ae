#include "instruments/qor_MemoryProfiler.hpp"

#include "common/qor_errors.hpp"
#include "platform/qor_MemoryStats.hpp"

namespace qor {

MemoryProfiler::MemoryProfiler(double logging_frequency_s, RssReader rss_reader,
                               std::shared_ptr<TimerFactory> timers)
    : rss_reader_(rss_reader ? std::move(rss_reader)
                             : RssReader([] { return default_memory_stats()->self_rss(); })),
      timers_(timers ? std::move(timers) : default_timer_factory()),
      _logging_frequency(logging_frequency_s) {}

MemoryProfiler::~MemoryProfiler() {
  if (_timer) _timer->cancel();
}

long long MemoryProfiler::previous_bytes_memory() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _previous_bytes_memory;
}

void MemoryProfiler::begin() {
  _logger_verbose("Begin for %r Progressing.", *this);
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ceased_ = false;
    // A begin on a running profiler replaces its chain: the old timer is
    // cancelled so two chains never run side by side.
    if (_timer) _timer->cancel();
    generation = ++generation_;
  }
  _launch(generation);
}

void MemoryProfiler::_launch(std::uint64_t generation) {
  TimerPtr timer;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ceased_ || generation != generation_) return;
    std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
    auto function = [weak, generation] {
      if (auto self = weak.lock()) static_cast<MemoryProfiler*>(self.get())->fire(generation);
    };
    timer = timers_->make_timer(_logging_frequency, std::move(function), std::string(kTimerName));
    _timer = timer;
    timer->start();
  }
  _logger_debug("Launch for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(), timer->name(),
                timer->ident());
}

void MemoryProfiler::fire(std::uint64_t generation) {
  _decide_to_log();
  _launch(generation);
}

void MemoryProfiler::operator()() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
  }
  fire(generation);
}

void MemoryProfiler::_decide_to_log() {
  const std::optional<std::uint64_t> rss = rss_reader_();
  if (!rss) throw OSError("The resident set size of this process cannot be read");
  const long long mb = static_cast<long long>(*rss >> 20);
  bool log = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mb <= _lower_threshold) return;
    if (mb >= _upper_threshold || _lower_threshold < _previous_bytes_memory) {
      log = true;
      _previous_bytes_memory = mb;
    }
  }
  if (log) _logger_debug("%s - %s MB being used", kFacility, mb);
}

void MemoryProfiler::cease(double timeout_s) {
  (void)timeout_s;
  _logger_debug("Cease for %r Progressing.", *this);
  TimerPtr cancelled;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ceased_ = true;
    ++generation_;
    if (_timer) _timer->cancel();
    cancelled = std::move(_timer);
  }
  // Let the cancelled timer go outside the lock, so its thread is collected
  // as it ends instead of staying unjoined for as long as the profiler
  // lives. A thread still running keeps its own reference and is let go
  // as it returns; nothing waits here.
  cancelled.reset();
  _logger_debug("Cease for %r is Complete.", *this);
}

}  // namespace qor
