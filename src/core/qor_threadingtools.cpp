#include "core/qor_threadingtools.hpp"

#include <algorithm>

#include <pthread.h>

#include <chrono>
#include <cstdio>
#include <exception>
#include <utility>

#include "common/qor_errors.hpp"
#include "common/qor_logging.hpp"
#include "common/qor_logtools.hpp"

namespace qor {

namespace {

std::atomic<unsigned long long> g_thread_counter{0};

std::string default_thread_name() { return "Thread-" + std::to_string(++g_thread_counter); }

const LoggingModule& thread_logger() {
  static const LoggingModule logger("qor_threadingtools");
  return logger;
}

// The host keeps at most 15 bytes of a thread name; cut at a character
// boundary so the kernel never sees half a UTF-8 sequence.
void set_native_thread_name(const std::string& name) {
  std::string cut = name.substr(0, 15);
  while (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0xC0) == 0x80) cut.pop_back();
  if (!cut.empty() && (static_cast<unsigned char>(cut.back()) & 0x80) != 0) cut.pop_back();
  ::pthread_setname_np(::pthread_self(), cut.c_str());
}

// Reports a failure that reached the thread's entry. The logging layer may
// itself fail (for instance while the process is ending); stderr then.
void report_escaped(const std::string& thread_name, const std::string& type, const std::string& text) {
  try {
    thread_logger().critical("Exception in thread %s: %s: %s", thread_name, type, text);
  } catch (...) {
    std::fprintf(stderr, "Exception in thread %s: %s: %s\n", thread_name.c_str(), type.c_str(), text.c_str());
  }
}

}  // namespace

AgentThread::AgentThread(std::string name) : name_(name.empty() ? default_thread_name() : std::move(name)) {}

// The thread is detached at start; the body holds a reference while it runs.
AgentThread::~AgentThread() = default;

void AgentThread::start() {
  if (started_.exchange(true)) throw RuntimeError("threads can only be started once");
  std::shared_ptr<AgentThread> self;
  try {
    self = shared_from_this();
  } catch (const std::bad_weak_ptr&) {
    started_.store(false);
    throw RuntimeError("AgentThread must be owned by a std::shared_ptr before start");
  }
  std::thread handle;
  {
    // thread_id_ is read by is_current(); publish it before the body runs.
    std::lock_guard<std::mutex> state(mutex_);
    handle = std::thread([self = std::move(self)]() mutable {
      self->entry();
      self.reset();
    });
    thread_id_ = handle.get_id();
  }
  ident_.store(static_cast<std::uint64_t>(handle.native_handle()));
  // The body owns a reference to this object and `join` waits for `done_`,
  // so nothing needs the std::thread any more. Detached, a thread whose
  // timed join gave up, or whose owner is still alive when the process
  // exits, is never left finished but unjoined.
  handle.detach();
}

void AgentThread::entry() {
  try {
    set_current_thread_name(name_);
    set_native_thread_name(name_);
  } catch (...) {
  }
  {
    // Wait until start() has published the thread's id.
    std::lock_guard<std::mutex> state(mutex_);
  }
  try {
    run();
  } catch (const std::exception& e) {
    report_escaped(name_, exception_type_name(e), e.what());
  } catch (...) {
    report_escaped(name_, "UnknownException", "unknown exception");
  }
  {
    std::lock_guard<std::mutex> state(mutex_);
    done_ = true;
  }
  done_cv_.notify_all();
}

bool AgentThread::join(std::optional<double> timeout_s) {
  if (!started_.load()) throw RuntimeError("cannot join thread before it is started");
  if (is_current()) throw RuntimeError("cannot join current thread");
  {
    std::unique_lock<std::mutex> state(mutex_);
    if (!timeout_s) {
      done_cv_.wait(state, [this] { return done_; });
    } else if (*timeout_s > 0) {
      const auto limit = std::chrono::duration<double>(*timeout_s);
      done_cv_.wait_for(state, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                        [this] { return done_; });
    }
    if (!done_) return false;
  }
  return true;
}

bool AgentThread::is_alive() const {
  if (!started_.load()) return false;
  std::lock_guard<std::mutex> state(mutex_);
  return !done_;
}

bool AgentThread::is_current() const {
  if (!started_.load()) return false;
  std::lock_guard<std::mutex> state(mutex_);
  return thread_id_ == std::this_thread::get_id();
}

std::string current_native_thread_name() {
  char buffer[64] = {0};
  ::pthread_getname_np(::pthread_self(), buffer, sizeof buffer);
  return buffer;
}

// ---------------------------------------------------------------------------
NamedTimer::NamedTimer(double interval_s, std::function<void()> function, std::string name)
    : AgentThread(std::move(name)), interval_(interval_s), function_(std::move(function)) {}

void NamedTimer::cancel() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    finished_ = true;
  }
  cv_.notify_all();
}

bool NamedTimer::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

void NamedTimer::run() {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (interval_ > 0) {
      // Beyond a century a wait is as good as endless; the clamp keeps the
      // conversion and the deadline (now + interval) inside the clock's range.
      constexpr double kLongestWaitSeconds = 100.0 * 365.0 * 86400.0;
      const auto limit = std::chrono::duration<double>(std::min(interval_, kLongestWaitSeconds));
      cv_.wait_for(lock, std::chrono::duration_cast<std::chrono::steady_clock::duration>(limit),
                   [this] { return finished_; });
    }
    if (finished_) return;
  }
  called_.store(true);
  // An escaping failure leaves `finished` clear and is reported at the
  // thread's entry.
  if (function_) function_();
  cancel();
}

std::shared_ptr<NamedTimer> make_named_timer(double interval_s, std::function<void()> function,
                                             std::string name) {
  return std::make_shared<NamedTimer>(interval_s, std::move(function), std::move(name));
}

namespace {
class NamedTimerFactory final : public TimerFactory {
 public:
  TimerPtr make_timer(double interval_s, std::function<void()> function, std::string name) override {
    return make_named_timer(interval_s, std::move(function), std::move(name));
  }
};
}  // namespace

std::shared_ptr<TimerFactory> default_timer_factory() {
  static const std::shared_ptr<TimerFactory> factory = std::make_shared<NamedTimerFactory>();
  return factory;
}

}  // namespace qor
