// Teardown requests: how the running agent is told to stop.
//
// The request lives in process-wide state: the flag `application_ceasing`
// (atomic, read without a lock) and the application condition, a condition
// variable on a re-entrant lock that the agent run creates. `cease` sets the
// flag, passes it on as the process's stop request (common/qor_StopRequest),
// which ends every server exchange and start-up pause under way, and wakes
// the main thread under the condition's lock. A request is recorded at any
// moment, also before the condition exists, and nothing in the run clears
// it: a run that finds it set goes straight to its teardown.
//
// SIGINT and SIGTERM are blocked in the main thread before any other thread
// starts (every later thread inherits the mask) and taken by one signal
// thread with sigwait, which calls `signal_handler` in ordinary thread
// context, never on the main thread that waits. All functions are
// thread-safe; `cease` blocks only while another thread holds the lock.
#pragma once

#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>

#include "common/qor_logtools.hpp"

namespace qor::application {

// The application module's logger, "__main__".
const LoggingModule& application_module_logger();

struct ApplicationCondition {
  std::recursive_mutex lock;
  std::condition_variable_any condition;
};

// The current value of the flag; no lock, never blocks.
bool get_application_ceasing();
// Submits one teardown request; always recorded (true), by this call or an
// earlier one.
bool cease();
// The handler of SIGINT and SIGTERM, on the signal thread.
void signal_handler(int signum);

// The agent run's first step: a new condition for the main thread's wait.
// The flag and the stop request stay as they are.
void reset_application_condition();
// The condition, or null before the agent run created it.
std::shared_ptr<ApplicationCondition> application_condition();
// Test hook: back to the state at process start (no condition, flag false,
// no stop request).
void clear_application_state_for_testing();

// Blocks SIGINT and SIGTERM in the calling thread (and so in every thread
// it starts afterwards).
void block_teardown_signals();

// The thread that takes SIGINT and SIGTERM with sigwait and hands each to a
// handler (`signal_handler` by default). `stop` (tests) ends it; in the
// agent it runs until the process ends.
class SignalThread {
 public:
  using Handler = void (*)(int);
  SignalThread() = default;
  ~SignalThread();
  SignalThread(const SignalThread&) = delete;
  SignalThread& operator=(const SignalThread&) = delete;

  // Blocks the signals in the calling thread, then starts the thread.
  void start(Handler handler = signal_handler);
  void stop();

 private:
  std::thread thread_;
};

}  // namespace qor::application
