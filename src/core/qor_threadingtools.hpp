// The agent's threads and one-shot timers.
//
// AgentThread: a named thread that is always held by std::shared_ptr (the
// running body keeps its own reference, so the object outlives a join that
// gave up waiting). Its entry names the thread for log records, catches and
// logs every exception (nothing reaches std::terminate), and marks the thread
// done. `join` waits at most a timeout and never waits for the calling
// thread itself; it waits for the body to mark itself done. The std::thread
// is detached at start, so no thread is ever left finished but unjoined,
// whoever holds the object when the process ends. All operations are
// thread-safe.
//
// Guarded<T>: one value that threads read and replace whole (a seam, a
// clock), each under a short lock of its own.
//
// NamedTimer: a one-shot AgentThread that waits on its `finished` event for
// the interval, then calls its function once unless cancelled. `cancel` may
// be called from any thread, also from inside the function itself; it never
// blocks and never interrupts a running function.
//
// Timer / TimerFactory: the seam through which code with time rules arms
// timers, so tests can arm fakes and fire them on demand. The default
// factory makes NamedTimers.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>

namespace qor {

class AgentThread : public std::enable_shared_from_this<AgentThread> {
 public:
  // An empty name gives "Thread-<n>".
  explicit AgentThread(std::string name = "");
  virtual ~AgentThread();
  AgentThread(const AgentThread&) = delete;
  AgentThread& operator=(const AgentThread&) = delete;

  // Starts the thread (once; a second call raises RuntimeError "threads can
  // only be started once"). The object must be owned by a shared_ptr.
  // `ident()` is set when this returns.
  void start();
  // Waits until the thread has ended or `timeout_s` seconds have passed
  // (nullopt: no limit; <= 0: no wait). Returns whether it has ended.
  // Raises RuntimeError ("cannot join current thread") when called on the
  // thread itself and ("cannot join thread before it is started") before
  // start, without waiting.
  virtual bool join(std::optional<double> timeout_s = std::nullopt);
  // Asks the thread to end without waiting; never blocks. The default does
  // nothing (a plain thread ends when its body returns).
  virtual void request_stop() {}

  const std::string& name() const { return name_; }
  // The pthread identifier as a number; 0 before start.
  std::uint64_t ident() const { return ident_.load(); }
  bool is_started() const { return started_.load(); }
  bool is_alive() const;
  // True when called on this very thread.
  bool is_current() const;

 protected:
  virtual void run() = 0;

 private:
  void entry();

  std::string name_;
  mutable std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::atomic<bool> started_{false};
  std::atomic<std::uint64_t> ident_{0};
  std::thread::id thread_id_;
};

// The name of the calling thread as the kernel keeps it (at most 15 bytes
// are kept by the host); for tests and diagnostics.
std::string current_native_thread_name();

// A one-shot, cancellable timer as the framework arms it.
class Timer {
 public:
  virtual ~Timer() = default;
  virtual void start() = 0;
  virtual void cancel() = 0;
  virtual const std::string& name() const = 0;
  virtual std::uint64_t ident() const = 0;
  virtual double interval() const = 0;
};
using TimerPtr = std::shared_ptr<Timer>;

class TimerFactory {
 public:
  virtual ~TimerFactory() = default;
  // A new, unstarted timer that calls `function` once after `interval_s`.
  virtual TimerPtr make_timer(double interval_s, std::function<void()> function,
                              std::string name) = 0;
};
// The process-wide real factory (NamedTimers).
std::shared_ptr<TimerFactory> default_timer_factory();

class NamedTimer final : public AgentThread, public Timer {
 public:
  // Use make_named_timer (or std::make_shared): the timer must be shared.
  NamedTimer(double interval_s, std::function<void()> function, std::string name = "");

  void start() override { AgentThread::start(); }
  // Sets `finished`; from any thread, any number of times, before or after
  // start. A waiting timer wakes and ends without calling.
  void cancel() override;
  const std::string& name() const override { return AgentThread::name(); }
  std::uint64_t ident() const override { return AgentThread::ident(); }
  double interval() const override { return interval_; }
  // The event: set once the timer has run or was cancelled.
  bool finished() const;
  // True once the function has been called (it may still be running).
  bool called() const { return called_.load(); }

 protected:
  void run() override;

 private:
  const double interval_;
  const std::function<void()> function_;
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  bool finished_ = false;
  std::atomic<bool> called_{false};
};

std::shared_ptr<NamedTimer> make_named_timer(double interval_s, std::function<void()> function,
                                             std::string name = "");

template <class T>
class Guarded {
 public:
  Guarded() = default;
  explicit Guarded(T value) : value_(std::move(value)) {}
  Guarded(const Guarded&) = delete;
  Guarded& operator=(const Guarded&) = delete;

  T get() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard<std::mutex> lock(mutex_);
    value_ = std::move(value);
  }

 private:
  mutable std::mutex mutex_;
  T value_{};
};

}  // namespace qor
