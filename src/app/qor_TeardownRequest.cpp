#include "app/qor_TeardownRequest.hpp"

#include <pthread.h>

#include <atomic>
#include <string>

#include "common/qor_StopRequest.hpp"
#include "common/qor_logging.hpp"

namespace qor::application {
namespace {

std::atomic<bool> application_ceasing{false};

std::mutex& condition_slot_mutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<ApplicationCondition>& condition_slot() {
  static std::shared_ptr<ApplicationCondition> slot;
  return slot;
}

// The signal that ends the signal thread (tests only).
constexpr int kStopSignal = SIGUSR1;

sigset_t teardown_signals(bool with_stop) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (with_stop) sigaddset(&set, kStopSignal);
  return set;
}

constexpr const char* kAlreadyRequested =
    "Submit Teardown Request resulted in Success with Reason(Teardown Already Requested).";

}  // namespace

const LoggingModule& application_module_logger() {
  static const LoggingModule logger("__main__");
  return logger;
}

bool get_application_ceasing() { return application_ceasing.load(); }

std::shared_ptr<ApplicationCondition> application_condition() {
  std::lock_guard<std::mutex> guard(condition_slot_mutex());
  return condition_slot();
}

void reset_application_condition() {
  // A request made before (a signal right after the signal thread started)
  // stays recorded: the run then goes straight to its teardown.
  auto fresh = std::make_shared<ApplicationCondition>();
  std::lock_guard<std::mutex> guard(condition_slot_mutex());
  condition_slot() = std::move(fresh);
}

void clear_application_state_for_testing() {
  application_ceasing.store(false);
  clear_stop_request();
  std::lock_guard<std::mutex> guard(condition_slot_mutex());
  condition_slot().reset();
}

bool cease() {
  const LoggingModule& log = application_module_logger();
  log.debug("Submit Teardown Request Progressing.");
  if (application_ceasing.exchange(true)) {
    log.debug(kAlreadyRequested);
    return true;
  }
  // Every wait on the server, the resolver or a pause ends now.
  request_stop();
  // The waiter reads the flag under the condition's lock: a notification
  // under that lock cannot fall between its test and its wait. Before the
  // condition exists there is no waiter; the run finds the flag set.
  if (const std::shared_ptr<ApplicationCondition> running = application_condition()) {
    std::lock_guard<std::recursive_mutex> lock(running->lock);
    running->condition.notify_all();
  }
  log.debug("Submitting Teardown Request resulted in Success.");
  return true;
}

void signal_handler(int signum) {
  application_module_logger().debug("Handling Signal(" + std::to_string(signum) + ").");
  cease();
}

void block_teardown_signals() {
  const sigset_t set = teardown_signals(false);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

SignalThread::~SignalThread() { stop(); }

void SignalThread::start(Handler handler) {
  if (thread_.joinable()) return;
  block_teardown_signals();
  // The stop signal is blocked only around the thread's creation, so the new
  // thread inherits it blocked and only its sigwait ever takes it.
  const sigset_t stop_only = [] {
    sigset_t s;
    sigemptyset(&s);
    sigaddset(&s, kStopSignal);
    return s;
  }();
  sigset_t saved;
  pthread_sigmask(SIG_BLOCK, &stop_only, &saved);
  thread_ = std::thread([handler] {
    set_current_thread_name("SignalThread");
    const sigset_t wanted = teardown_signals(true);
    while (true) {
      int received = 0;
      if (sigwait(&wanted, &received) != 0) continue;
      if (received == kStopSignal) return;
      try {
        handler(received);
      } catch (...) {
        // A failing log write must not end the only thread that takes signals.
      }
    }
  });
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

void SignalThread::stop() {
  if (!thread_.joinable()) return;
  pthread_kill(thread_.native_handle(), kStopSignal);
  thread_.join();
}

}  // namespace qor::application
