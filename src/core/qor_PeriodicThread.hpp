// A thread that calls one callable, optionally once at start, and then each
// time an interval passes without a stop request (fixed delay: the wait
// starts after the call returned), or sooner when `call_soon` asks. Ordinary failures of the callable are
// logged and swallowed. `join` records the stop, wakes the wait and waits a
// bounded time; a call in progress is never interrupted, and no call starts
// after the stop was recorded. Built by PeriodicThreaded at every begin;
// held by std::shared_ptr like every AgentThread. Thread-safe.
#pragma once

#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_threadingtools.hpp"

namespace qor {

class PeriodicThread : public IdentifyingClass, public LoggingClass, public AgentThread {
 public:
  QOR_CLASS_NAME(PeriodicThread)

  // `interval`: seconds (integer or real) between calls, read before every
  // wait; null waits without limit. Nothing is validated here.
  PeriodicThread(std::string periodic_name, std::function<void()> periodic_callable,
                 Json interval = 1, bool run_on_start = true, std::string name = "");

  // "PeriodicThread[<periodic name>]", or "PeriodicThread" for an empty name.
  std::string identification() const override;

  // Records the stop, wakes the wait, then waits at most `timeout_s`
  // (nullopt: no limit). Returns silently on timeout. From the thread itself
  // or before start it raises RuntimeError after recording the stop.
  bool join(std::optional<double> timeout_s = 3.0) override;
  // Records the stop and wakes the wait without waiting.
  void request_stop() override;
  // Ends the wait under way (or the next one) with a call, as if its
  // interval had passed; any thread, never blocks. No call after the stop.
  void call_soon();

  const std::string& periodic_name() const { return periodic_name_; }
  const Json& interval() const { return interval_; }
  bool run_on_start() const { return run_on_start_; }
  bool _check_cease() const;

 protected:
  void run() override;

 private:
  void _chain_to_callable();
  // Waits the interval, ended early by a stop or `call_soon`; true when a
  // stop woke it.
  bool wait_waiter();

  mutable std::mutex lock_;  // guards cease_ only
  const std::string periodic_name_;
  const std::function<void()> callable_;
  const Json interval_;
  const bool run_on_start_;
  bool cease_ = false;
  std::mutex waiter_mutex_;
  std::condition_variable waiter_cv_;
  bool waiter_ = false;
  bool call_soon_ = false;
};

// "%g" of a join timeout, or "None".
std::string timeout_text(std::optional<double> timeout_s);

}  // namespace qor
