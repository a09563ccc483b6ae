#include "common/qor_StopRequest.hpp"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qor {
namespace {

std::atomic<bool> stop_request_flag{false};

struct StopRegistry {
  std::mutex mutex;
  std::list<std::function<void()>> wakes;
  std::condition_variable pauses;
};

StopRegistry& stop_registry() {
  static StopRegistry* instance = new StopRegistry();  // outlives every thread that waits
  return *instance;
}

void call_stop_wake(const std::function<void()>& wake) {
  try {
    wake();
  } catch (...) {
    // A wake-up that fails leaves its waiter to its own time-out.
  }
}

}  // namespace

bool stop_requested() { return stop_request_flag.load(std::memory_order_acquire); }

void request_stop() {
  StopRegistry& r = stop_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  stop_request_flag.store(true, std::memory_order_release);
  for (const std::function<void()>& wake : r.wakes) call_stop_wake(wake);
  r.pauses.notify_all();
}

void clear_stop_request() {
  StopRegistry& r = stop_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  stop_request_flag.store(false, std::memory_order_release);
}

StopWake::StopWake(std::function<void()> wake) {
  StopRegistry& r = stop_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  entry_ = r.wakes.insert(r.wakes.end(), std::move(wake));
  if (stop_request_flag.load(std::memory_order_acquire)) call_stop_wake(*entry_);
}

StopWake::~StopWake() {
  StopRegistry& r = stop_registry();
  std::lock_guard<std::mutex> lock(r.mutex);
  r.wakes.erase(entry_);
}

bool pause_unless_stopped(std::chrono::steady_clock::duration pause) {
  StopRegistry& r = stop_registry();
  std::unique_lock<std::mutex> lock(r.mutex);
  const auto until = std::chrono::steady_clock::now() + pause;
  return !r.pauses.wait_until(lock, until, [] { return stop_request_flag.load(std::memory_order_acquire); });
}

}  // namespace qor
