#include "instruments/qor_HostNameInformerInstrument.hpp"

#include <cmath>

#include "common/qor_state.hpp"

namespace qor {

double HostNameInformerInstrument::interval_seconds() const {
  std::lock_guard<std::mutex> lock(interval_mutex_);
  return total_seconds(_interval_setting);
}

std::optional<TimeDelta> HostNameInformerInstrument::_interval() const {
  std::lock_guard<std::mutex> lock(interval_mutex_);
  return _interval_setting;
}

void HostNameInformerInstrument::begin() {
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json value = settings->get(kIntervalKey);
  double seconds = kDefaultIntervalSeconds;
  std::optional<std::string> bad_line;
  bool raise_floor = false;
  {
    std::lock_guard<std::mutex> lock(interval_mutex_);
    if (value.is_number() && !value.is_boolean() && std::isfinite(value.get<double>()) && value.get<double>() > 0.0) {
      seconds = value.get<double>();
      last_bad_interval_.reset();
      raise_floor = true;
    } else {
      const std::string text = qor::py_repr(value);
      if (!last_bad_interval_ || *last_bad_interval_ != text) {
        last_bad_interval_ = text;
        bad_line = text;
      }
    }
  }
  // Outside interval_mutex_: the line names the instrument, whose
  // identification may read the interval.
  if (raise_floor) seconds = interval_floor_.apply(seconds, *this, identification());
  {
    std::lock_guard<std::mutex> lock(interval_mutex_);
    _interval_setting = std::chrono::duration_cast<TimeDelta>(std::chrono::duration<double>(seconds));
  }
  if (bad_line) {
    _logger_debug("Begin for %s is Complete with InvalidInterval(%s) and Fallback(%s).", identification(), *bad_line,
                  kDefaultIntervalSeconds);
  }
  Instrument::begin();
}

void HostNameInformerInstrument::operator()() {
  (void)platform_system_is_win();  // macOS: the NetBIOS fields stay null
  host_name_informer::CueDataSchema record;
  record.hostname = get_hostname();
  record.fqdn = get_fqdn();
  _produce_cue(record);
  Instrument::operator()();
}

}  // namespace qor
