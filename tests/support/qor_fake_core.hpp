// Fakes for the instrument framework's seams: a timer factory whose timers
// are fired on demand, a settable clock, a log capture and a recorder of
// the cues an instrument sends. Test code only; every fake is thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/qor_logging.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_threadingtools.hpp"

namespace qor::test {

class FakeTimer final : public Timer {
 public:
  FakeTimer(double interval_s, std::function<void()> function, std::string name, std::uint64_t ident);
  void start() override;
  void cancel() override;
  const std::string& name() const override { return name_; }
  std::uint64_t ident() const override;
  double interval() const override { return interval_; }

  bool started() const;
  bool cancelled() const;
  bool fired() const;
  // Started, not cancelled, not yet fired.
  bool armed() const;
  // Runs the function on the calling thread unless cancelled or not
  // started; true when it ran. Exceptions of the function reach the caller.
  bool fire();

 private:
  const double interval_;
  const std::function<void()> function_;
  const std::string name_;
  const std::uint64_t ident_;
  mutable std::mutex mutex_;
  bool started_ = false;
  bool cancelled_ = false;
  bool fired_ = false;
};

class FakeTimerFactory final : public TimerFactory {
 public:
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override;

  std::vector<std::shared_ptr<FakeTimer>> timers() const;
  std::vector<std::shared_ptr<FakeTimer>> armed() const;
  std::size_t armed_count() const { return armed().size(); }
  std::shared_ptr<FakeTimer> last() const;
  // Fires the newest armed timer; false when none is armed.
  bool fire_armed();
  // The most timers that were already armed when a new one was made.
  std::size_t most_armed_at_creation() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<FakeTimer>> timers_;
  std::uint64_t next_ident_ = 1000;
  std::size_t most_armed_at_creation_ = 0;
};

// A wall clock the test moves by hand.
class FakeClock {
 public:
  explicit FakeClock(std::chrono::system_clock::time_point start =
                         std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000)));
  std::chrono::system_clock::time_point now() const;
  void advance(std::chrono::microseconds by);
  void set(std::chrono::system_clock::time_point to);
  std::function<std::chrono::system_clock::time_point()> function();

 private:
  mutable std::mutex mutex_;
  std::chrono::system_clock::time_point now_;
};

// Collects every record that reaches the root logger while it lives, and
// lets DEBUG records through for its lifetime.
class LogCapture {
 public:
  LogCapture();
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  std::vector<std::string> messages() const;
  // Records whose message equals `text`.
  std::size_t count(const std::string& text) const;
  // Records whose message contains `piece`.
  std::size_t count_containing(const std::string& piece) const;
  void clear();

 private:
  class Handler;
  std::shared_ptr<Handler> handler_;
  int saved_level_;
};

// Keeps every cue handed to the consumer() it gives, from any thread.
class CueRecorder {
 public:
  CueConsumer consumer() {
    return [this](CuePtr cue) {
      std::lock_guard lock(mutex_);
      cues_.push_back(std::move(cue));
    };
  }
  std::vector<CuePtr> cues() const {
    std::lock_guard lock(mutex_);
    return cues_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<CuePtr> cues_;
};

}  // namespace qor::test
