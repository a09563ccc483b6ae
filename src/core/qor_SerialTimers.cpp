#include "core/qor_SerialTimers.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"

namespace qor {
namespace {

// A failure of one timer's function: reported as a failure at a thread's
// entry is, and the thread goes on with the next timer.
void report_timer_failure(const std::string& thread_name, const std::string& type, const std::string& text) {
  static const LoggingModule logger("qor_threadingtools");
  try {
    logger.critical("Exception in thread %s: %s: %s", thread_name, type, text);
  } catch (...) {
    std::fprintf(stderr, "Exception in thread %s: %s: %s\n", thread_name.c_str(), type.c_str(), text.c_str());
  }
}

using Clock = std::chrono::steady_clock;

// The mutex and condition every SerialTimer waits on: one per process is
// enough, as a timer's flags change only at its start, cancel and call.
std::mutex& timer_mutex() {
  static std::mutex mutex;
  return mutex;
}
std::condition_variable& timer_cv() {
  static std::condition_variable cv;
  return cv;
}

}  // namespace

struct SerialTimerFactory::State {
  std::string thread_name;
  std::mutex mutex;
  std::condition_variable cv;
  std::multimap<Clock::time_point, std::shared_ptr<SerialTimer>> due;
  bool stop = false;
  std::shared_ptr<AgentThread> thread;
  int threads_started = 0;

  void run_loop();
  static void call(SerialTimer& timer, const std::string& thread_name);
  void drop(const SerialTimer* timer) {
    std::lock_guard lock(mutex);
    for (auto it = due.begin(); it != due.end(); ++it) {
      if (it->second.get() == timer) {
        due.erase(it);
        break;
      }
    }
  }
};

namespace {

class SerialTimerThread final : public AgentThread {
 public:
  explicit SerialTimerThread(std::shared_ptr<SerialTimerFactory::State> state)
      : AgentThread(state->thread_name), state_(std::move(state)) {}
  void request_stop() override {
    {
      std::lock_guard lock(state_->mutex);
      state_->stop = true;
    }
    state_->cv.notify_all();
  }

 protected:
  void run() override { state_->run_loop(); }

 private:
  const std::shared_ptr<SerialTimerFactory::State> state_;
};

}  // namespace

void SerialTimerFactory::State::call(SerialTimer& timer, const std::string& thread_name) {
  {
    std::lock_guard lock(timer_mutex());
    if (timer.finished_) return;
    timer.running_ = true;
  }
  try {
    if (timer.function_) timer.function_();
  } catch (const std::exception& e) {
    report_timer_failure(thread_name, exception_type_name(e), e.what());
  } catch (...) {
    report_timer_failure(thread_name, "UnknownException", "unknown exception");
  }
  {
    std::lock_guard lock(timer_mutex());
    timer.running_ = false;
    timer.finished_ = true;
  }
  timer_cv().notify_all();
}

void SerialTimerFactory::State::run_loop() {
  std::unique_lock lock(mutex);
  while (!stop) {
    if (due.empty()) {
      cv.wait(lock);
      continue;
    }
    const auto first = due.begin();
    // A copy: the entry may be dropped (cancelled, or the factory ended)
    // while the wait has given up the lock.
    const Clock::time_point when = first->first;
    if (when > Clock::now()) {
      cv.wait_until(lock, when);
      continue;
    }
    std::shared_ptr<SerialTimer> timer = std::move(first->second);
    due.erase(first);
    lock.unlock();
    call(*timer, thread_name);
    timer.reset();
    lock.lock();
  }
}

SerialTimerFactory::SerialTimerFactory(std::string thread_name) : state_(std::make_shared<State>()) {
  state_->thread_name = std::move(thread_name);
}

SerialTimerFactory::~SerialTimerFactory() {
  std::shared_ptr<AgentThread> thread;
  std::vector<std::shared_ptr<SerialTimer>> pending;
  {
    std::lock_guard lock(state_->mutex);
    state_->stop = true;
    thread = std::move(state_->thread);
    for (auto& [when, timer] : state_->due) pending.push_back(std::move(timer));
    state_->due.clear();
  }
  state_->cv.notify_all();
  // Timers that never ran now never will: whoever waits for one returns.
  for (const auto& timer : pending) timer->cancel();
  // A thread that a racing start has not started yet sees the stop at once.
  if (thread && thread->is_started() && !thread->is_current()) thread->join(3.0);
}

TimerPtr SerialTimerFactory::make_timer(double interval_s, std::function<void()> function, std::string name) {
  return std::make_shared<SerialTimer>(state_, interval_s, std::move(function), std::move(name));
}

int SerialTimerFactory::threads_started() const {
  std::lock_guard lock(state_->mutex);
  return state_->threads_started;
}

SerialTimer::SerialTimer(std::weak_ptr<SerialTimerFactory::State> state, double interval_s,
                         std::function<void()> function, std::string name)
    : state_(std::move(state)), interval_(interval_s), function_(std::move(function)), name_(std::move(name)) {}

void SerialTimer::start() {
  {
    std::lock_guard lock(timer_mutex());
    if (started_) throw RuntimeError("threads can only be started once");
    started_ = true;
  }
  auto state = state_.lock();
  if (!state) {
    cancel();
    return;
  }
  std::shared_ptr<AgentThread> to_start;
  bool stopped = false;
  {
    std::lock_guard lock(state->mutex);
    stopped = state->stop;
    if (!stopped) {
      // Beyond a century a wait is as good as endless; the clamp keeps the
      // deadline inside the clock's range.
      constexpr double kLongestWaitSeconds = 100.0 * 365.0 * 86400.0;
      const auto wait = std::chrono::duration<double>(std::clamp(interval_, 0.0, kLongestWaitSeconds));
      state->due.emplace(Clock::now() + std::chrono::duration_cast<Clock::duration>(wait), shared_from_this());
      if (!state->thread) {
        state->thread = std::make_shared<SerialTimerThread>(state);
        ++state->threads_started;
        to_start = state->thread;
      }
    }
  }
  if (stopped) {
    cancel();
    return;
  }
  state->cv.notify_all();
  if (to_start) to_start->start();
}

void SerialTimer::cancel() {
  {
    std::lock_guard lock(timer_mutex());
    finished_ = true;
  }
  timer_cv().notify_all();
  // A long wait that was cancelled leaves no entry behind.
  if (auto state = state_.lock()) state->drop(this);
}

std::uint64_t SerialTimer::ident() const {
  auto state = state_.lock();
  if (!state) return 0;
  std::lock_guard lock(state->mutex);
  return state->thread ? state->thread->ident() : 0;
}

bool SerialTimer::finished() const {
  std::lock_guard lock(timer_mutex());
  return finished_;
}

void SerialTimer::wait() const {
  if (auto state = state_.lock()) {
    std::shared_ptr<AgentThread> thread;
    {
      std::lock_guard lock(state->mutex);
      thread = state->thread;
    }
    if (thread && thread->is_current()) return;
  }
  std::unique_lock lock(timer_mutex());
  timer_cv().wait(lock, [this] { return !running_ && (finished_ || !started_); });
}

}  // namespace qor
