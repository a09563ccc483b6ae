// The floor under an interval that a setting gives a loop or a refresh: the
// server or an operator may send any number, and a loop that waited 0 (or a
// thousandth of a second) would spin a core or flood the server. A value
// under the floor is raised to it, with one WARNING line for each value in
// turn: the line comes again only after another value was used. Values that
// are not numbers are each instrument's own concern. Thread-safe.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "common/qor_json.hpp"
#include "common/qor_logtools.hpp"

namespace qor {

// The WARNING line for `seconds` of `key`, raised to `floor_seconds`.
void log_raised_interval(const LoggingModule& logger, const std::string& key, double seconds, const std::string& who,
                         double floor_seconds);

class IntervalFloor {
 public:
  IntervalFloor(std::string key, double floor_seconds) : key_(std::move(key)), floor_seconds_(floor_seconds) {}

  // `seconds`, or the floor when `seconds` is under it (NaN included); the
  // WARNING line goes through `logger` naming `who`.
  double apply(double seconds, const LoggingModule& logger, const std::string& who);
  // The same for a setting's value as stored: a number is floored (and
  // comes back as a real number only when raised), anything else comes back
  // as it is.
  Json apply(const Json& value, const LoggingModule& logger, const std::string& who);
  const std::string& key() const { return key_; }
  double floor_seconds() const { return floor_seconds_; }

 private:
  const std::string key_;
  const double floor_seconds_;
  std::mutex mutex_;
  std::optional<double> last_raised_;  // the value last warned about, until a sound one comes
};

}  // namespace qor
