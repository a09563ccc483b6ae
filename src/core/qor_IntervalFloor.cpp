/*
 * Raises numbers under a fixed floor to that floor and logs a warning when the raised value
 * differs from the last one raised. The Json overload sends its number through the double
 * overload, so both share one remembered value, guarded by the mutex.
 */
#include "core/qor_IntervalFloor.hpp"

#include <cmath>

namespace qor {

void log_raised_interval(const LoggingModule& logger, const std::string& key, double seconds, const std::string& who,
                         double floor_seconds) {
  logger.warning("Raised Setting(%s) of Value(%s) for %s to its Floor(%s Seconds).", key, seconds, who,
                 floor_seconds);
}

double IntervalFloor::apply(double seconds, const LoggingModule& logger, const std::string& who) {
  if (seconds >= floor_seconds_) {
    std::lock_guard<std::mutex> lock(mutex_);
    last_raised_.reset();
    return seconds;
  }
  bool warn = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // NaN never equals itself: compare it as a NaN.
    const bool same = last_raised_ && (*last_raised_ == seconds || (std::isnan(*last_raised_) && std::isnan(seconds)));
    if (!same) {
      last_raised_ = seconds;
      warn = true;
    }
  }
  // Logged after the lock is released, so a slow logger holds up no other caller. With a floor of
  // 1, the inputs 0, 0, 5, 0 warn at the first and the last.
  if (warn) log_raised_interval(logger, key_, seconds, who, floor_seconds_);
  return floor_seconds_;
}

Json IntervalFloor::apply(const Json& value, const LoggingModule& logger, const std::string& who) {
  if (!value.is_number() || value.is_boolean()) return value;
  const double seconds = value.get<double>();
  const double used = apply(seconds, logger, who);
  return used == seconds ? value : Json(used);
}

}  // namespace qor
