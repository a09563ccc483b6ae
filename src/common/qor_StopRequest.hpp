// The process's stop request as the waits below the application see it.
//
// The agent's teardown request sets it (and an agent run clears it as it
// begins); every wait on something outside the agent that could outlast the
// stop budget either looks at it between its steps or registers a wake-up
// for as long as it waits. Once set, the request stays set until cleared, so
// a wait that starts after it ends at once.
//
// All functions are thread-safe. `request_stop` calls the registered wake-ups
// on the requesting thread, under the registry's lock: a wake-up must only
// nudge its waiter (signal a condition, wake a poll), never block.
#pragma once

#include <chrono>
#include <functional>
#include <list>

namespace qor {

// Whether a stop is requested; never blocks.
bool stop_requested();
// Records the request and wakes every registered waiter.
void request_stop();
// Forgets the request (an agent run's start, tests).
void clear_stop_request();

// A wake-up registered while its owner waits; the destructor removes it and
// returns only once no call of it is under way. Registered after the request
// was made, the wake-up is called at once, in the constructor.
class StopWake {
 public:
  explicit StopWake(std::function<void()> wake);
  ~StopWake();
  StopWake(const StopWake&) = delete;
  StopWake& operator=(const StopWake&) = delete;

 private:
  std::list<std::function<void()>>::iterator entry_;
};

// Waits for `pause` or until a stop is requested, whichever comes first;
// true when the whole pause passed without a stop.
bool pause_unless_stopped(std::chrono::steady_clock::duration pause);

}  // namespace qor
