/*
 * Runs a callable on its own thread in a loop of wait, check and call until a stop is recorded.
 * Two flags carry a stop: cease_ decides that the loop ends, waiter_ only cuts the wait short.
 * call_soon_ cuts the wait short as well but lets the call happen. The flags sit under two mutexes
 * that are never held together, so the order in which request_stop sets them matters.
 */
#include "core/qor_PeriodicThread.hpp"

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/qor_errors.hpp"

namespace qor {

std::string timeout_text(std::optional<double> timeout_s) {
  if (!timeout_s) return "None";
  char buffer[64];
  std::snprintf(buffer, sizeof buffer, "%g", *timeout_s);
  return buffer;
}

PeriodicThread::PeriodicThread(std::string periodic_name, std::function<void()> periodic_callable, Json interval,
                               bool run_on_start, std::string name)
    : AgentThread(std::move(name)),
      periodic_name_(std::move(periodic_name)),
      callable_(std::move(periodic_callable)),
      interval_(std::move(interval)),
      run_on_start_(run_on_start) {}

std::string PeriodicThread::identification() const { return _format_identification(Json(periodic_name_)); }

bool PeriodicThread::_check_cease() const {
  std::lock_guard<std::mutex> lock(lock_);
  return cease_;
}

void PeriodicThread::_chain_to_callable() {
  _logger_verbose("ChainToCallable for %s Progressing.", identification());
  try {
    // An empty callable takes the same path as one that throws: the handler below logs it and the
    // loop goes on.
    if (!callable_) throw TypeError("'NoneType' object is not callable");
    callable_();
  } catch (const std::exception& e) {
    _logger_exception("ChainToCallable for %s resulted in an UnexpectedException(%s).", identification(), e);
    return;
  } catch (...) {
    _logger_exception("ChainToCallable for %s resulted in an UnexpectedException(%s).", identification(),
                      "unknown exception");
    return;
  }
  _logger_verbose("ChainToCallable for %s is Complete.", identification());
}

bool PeriodicThread::wait_waiter() {
  std::unique_lock<std::mutex> lock(waiter_mutex_);
  // Tested before the wait blocks and at every wakeup, so a flag set ahead of the wait is not lost
  // and a spurious wakeup ends nothing.
  const auto woken = [this] { return waiter_ || call_soon_; };
  if (interval_.is_null()) {
    waiter_cv_.wait(lock, woken);
  } else {
    if (!interval_.is_number())
      throw TypeError("'" + std::string(interval_.type_name()) + "' is not a number of seconds");
    const double seconds = interval_.get<double>();
    if (seconds > 0) {
      const auto limit =
          std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds));
      waiter_cv_.wait_for(lock, limit, woken);
    }
  }
  // Cleared under the lock that guards its setting, so several requests made before this point
  // lead to one call.
  call_soon_ = false;
  return waiter_;
}

void PeriodicThread::run() {
  _logger_verbose("Run for %s Progressing.", identification());
  if (run_on_start_) _chain_to_callable();
  while (true) {
    {
      std::lock_guard<std::mutex> lock(waiter_mutex_);
      // May wipe the mark of a stop that came during the callable. That is harmless because
      // request_stop sets cease_ first, so the check right below sees the stop; a mark set after
      // this line ends the coming wait.
      waiter_ = false;
    }
    if (_check_cease()) break;
    const bool stopped = wait_waiter();
    // Catches a stop recorded just as the wait ended by timeout or call_soon, when wait_waiter can
    // still answer false.
    if (_check_cease()) break;
    if (!stopped) _chain_to_callable();
  }
  _logger_verbose("Run for %s is Complete.", identification());
}

void PeriodicThread::call_soon() {
  {
    std::lock_guard<std::mutex> lock(waiter_mutex_);
    call_soon_ = true;
  }
  waiter_cv_.notify_all();
}

void PeriodicThread::request_stop() {
  {
    std::lock_guard<std::mutex> lock(lock_);
    cease_ = true;
  }
  {
    std::lock_guard<std::mutex> lock(waiter_mutex_);
    waiter_ = true;
  }
  waiter_cv_.notify_all();
}

bool PeriodicThread::join(std::optional<double> timeout_s) {
  _logger_verbose("Join for %s Progressing with TimeoutSeconds(%s).", identification(), timeout_text(timeout_s));
  _logger_verbose("Join for %s Progressing with Step(Set Cease).", identification());
  _logger_verbose("Join for %s Progressing with Step(Set Waiter).", identification());
  request_stop();
  _logger_verbose("Join for %s Progressing with Step(Join Thread).", identification());
  const bool ended = AgentThread::join(timeout_s);
  _logger_verbose("Join for %s is Complete.", identification());
  return ended;
}

}  // namespace qor
