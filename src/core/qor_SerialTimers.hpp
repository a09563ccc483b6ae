// One-shot timers that all run on one thread of their own: a factory for
// periodic work that re-arms itself (a timer chain, a silence timer restarted
// at every cue), so that each arming costs no new thread. The thread starts
// with the first timer and lives as long as the factory; it calls the due
// timers one after the other, each at its deadline, never two at once.
//
// A timer behaves as a NamedTimer does: `cancel` from any thread, also from
// inside its own function, never blocks and never interrupts a running
// function; a cancelled timer that has not run never runs. `wait` blocks
// until the timer's function is not running and will not run (at once when
// called on the timers' thread itself). `ident` is the thread's identifier.
//
// The factory is held by std::shared_ptr by the instrument that arms the
// timers; its destructor asks the thread to end and waits a bounded time
// for a function under way (never on the thread itself). Timers made by a
// factory that is gone never run. All operations are thread-safe.
#pragma once

#include <memory>
#include <string>

#include "core/qor_threadingtools.hpp"

namespace qor {

class SerialTimerFactory final : public TimerFactory {
 public:
  // `thread_name` names the thread for log records.
  explicit SerialTimerFactory(std::string thread_name);
  ~SerialTimerFactory() override;
  SerialTimerFactory(const SerialTimerFactory&) = delete;
  SerialTimerFactory& operator=(const SerialTimerFactory&) = delete;

  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override;

  // The threads started so far: 0 or 1 (tests).
  int threads_started() const;

  struct State;

 private:
  std::shared_ptr<State> state_;
};

// The timers a SerialTimerFactory makes, for callers that wait for one.
class SerialTimer final : public Timer, public std::enable_shared_from_this<SerialTimer> {
 public:
  SerialTimer(std::weak_ptr<SerialTimerFactory::State> state, double interval_s, std::function<void()> function,
              std::string name);

  void start() override;
  void cancel() override;
  const std::string& name() const override { return name_; }
  std::uint64_t ident() const override;
  double interval() const override { return interval_; }
  // Set once the timer has run or was cancelled.
  bool finished() const;
  // Returns once the function is not running and will not run.
  void wait() const;

 private:
  friend struct SerialTimerFactory::State;
  const std::weak_ptr<SerialTimerFactory::State> state_;
  const double interval_;
  const std::function<void()> function_;
  const std::string name_;
  // Guarded by the state's mutex.
  bool started_ = false;
  bool finished_ = false;
  bool running_ = false;
};

}  // namespace qor
