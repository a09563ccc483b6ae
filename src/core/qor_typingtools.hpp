// Names for the kinds of value that operations declare (texts, numbers,
// bytes, durations, time points). Plain aliases: no state, no locking.
#pragma once

#include <chrono>
#include <string>

namespace qor {

using String = std::string;
using Float = double;
using Bytes = std::string;
using Boolean = bool;
// A duration with the resolution of the agent's other time values.
using TimeDelta = std::chrono::microseconds;
// A wall-clock time point (a calendar date with a time of day).
using TimePoint = std::chrono::system_clock::time_point;

// Whole and fractional seconds of a duration.
inline double total_seconds(TimeDelta value) {
  return std::chrono::duration<double>(value).count();
}

}  // namespace qor
