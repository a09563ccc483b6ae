#include "instruments/qor_ObelonAgentHeartbeatInstrument.hpp"

#include <cctype>
#include <cmath>
#include <ctime>

#include "common/qor_pytext.hpp"
#include "core/qor_SerialTimers.hpp"

namespace qor {
namespace {

std::string optional_seconds_text(const std::optional<double>& seconds) {
  return seconds ? py_float_repr(*seconds) : std::string("None");
}

std::tm utc_fields(std::chrono::system_clock::time_point when) {
  const std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  std::tm fields{};
  gmtime_r(&t, &fields);
  return fields;
}

// Waits for the call of a real timer; a fake timer has none.
void join_timer(const TimerPtr& timer) {
  if (auto* serial = dynamic_cast<SerialTimer*>(timer.get())) {
    serial->wait();
  } else if (auto* thread = dynamic_cast<AgentThread*>(timer.get())) {
    if (thread->is_started() && !thread->is_current()) thread->join(std::nullopt);
  }
}

}  // namespace

std::string heartbeat_clock_text(std::chrono::system_clock::time_point when) {
  const std::tm fields = utc_fields(when);
  char text[32];
  const std::size_t n = std::strftime(text, sizeof text, "%I:%M:%S%p", &fields);
  std::string out(text, n);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string heartbeat_datetime_text(std::chrono::system_clock::time_point when) {
  const std::tm fields = utc_fields(when);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &fields);
  std::string out(text, n);
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(when.time_since_epoch()).count() % 1000000;
  const long long positive = micros < 0 ? micros + 1000000 : micros;
  if (positive != 0) {
    char fraction[16];
    std::snprintf(fraction, sizeof fraction, ".%06lld", positive);
    out += fraction;
  }
  return out;
}

ObelonAgentHeartbeatInstrument::ObelonAgentHeartbeatInstrument(std::shared_ptr<TimerFactory> timers,
                                                               UtcClock utc_clock)
    : timers_(timers ? std::move(timers) : std::make_shared<SerialTimerFactory>(std::string(kTimerName))),
      utc_clock_(std::move(utc_clock)) {}

ObelonAgentHeartbeatInstrument::~ObelonAgentHeartbeatInstrument() {
  // A dropped instrument leaves no timer counting.
  if (_rhythm) _rhythm->cancel();
}

ObelonAgentHeartbeatInstrument::TimePoint ObelonAgentHeartbeatInstrument::now() const {
  return utc_clock_ ? utc_clock_() : std::chrono::system_clock::now();
}

std::string ObelonAgentHeartbeatInstrument::identification_locked() const {
  // Built by appending: GCC 12 reports a false array-bounds overflow for
  // chains of std::string operator+ at -O2.
  std::string text(kClassName);
  text += "[Started:";
  text += _started ? "True" : "False";
  text += ", CurrentTimeout:";
  text += optional_seconds_text(_curr_timeout_interval);
  text += ", TempTimeoutUntil:";
  text += _temp_timeout_finaltime ? heartbeat_clock_text(*_temp_timeout_finaltime) : std::string("None");
  text += "]";
  return text;
}

std::string ObelonAgentHeartbeatInstrument::identification() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return identification_locked();
}

bool ObelonAgentHeartbeatInstrument::started() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _started;
}

bool ObelonAgentHeartbeatInstrument::armed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!_rhythm) return false;
  if (auto* timer = dynamic_cast<NamedTimer*>(_rhythm.get())) return !timer->finished();
  if (auto* timer = dynamic_cast<SerialTimer*>(_rhythm.get())) return !timer->finished();
  return true;
}

std::optional<double> ObelonAgentHeartbeatInstrument::current_timeout_interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _curr_timeout_interval;
}

void ObelonAgentHeartbeatInstrument::set_temp_timeout(std::optional<double> interval,
                                                      std::optional<TimePoint> finaltime) {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (interval && *interval != 0.0 && finaltime) {
      line = "SetTempTimeout for " + identification_locked() + " Progressing with Interval(" +
             py_float_repr(*interval) + ") and FinalTime(" + heartbeat_datetime_text(*finaltime) + ").";
    }
    _temp_timeout_interval = interval;
    _temp_timeout_finaltime = finaltime;
  }
  if (!line.empty()) _logger_debug(line);
}

void ObelonAgentHeartbeatInstrument::set_temp_timeout(double seconds) {
  set_temp_timeout(seconds, now() + std::chrono::minutes(1));
}

void ObelonAgentHeartbeatInstrument::check_temp_timeout_locked(std::string& expired_line) {
  if (!_temp_timeout_finaltime) return;
  if (now() >= *_temp_timeout_finaltime) {
    expired_line = "CheckTempTimeout for " + identification_locked() + " Progressing with State(Expired).";
    _temp_timeout_interval.reset();
    _temp_timeout_finaltime.reset();
  }
}

void ObelonAgentHeartbeatInstrument::_check_temp_timeout() {
  std::string line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    check_temp_timeout_locked(line);
  }
  if (!line.empty()) _logger_debug(line);
}

double ObelonAgentHeartbeatInstrument::choose_interval_locked() {
  if (_temp_timeout_interval && *_temp_timeout_interval != 0.0) return *_temp_timeout_interval;
  if (settings == nullptr) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json value = settings->get(kTimeoutKey);
  if (value.is_number() && std::isfinite(value.get<double>()) && value.get<double>() > 0.0) {
    last_bad_interval_.reset();
    return timeout_floor_.apply(value.get<double>(), *this, identification_locked());
  }
  // The server may store any value: 0 or less would beat at every sender
  // tick, none would never beat again, text could not arm at all.
  const std::string text = qor::py_repr(value);
  if (!last_bad_interval_ || *last_bad_interval_ != text) {
    last_bad_interval_ = text;
    _logger_debug("Begin for %s is Complete with InvalidTimeout(%s) and Fallback(%s).", identification_locked(),
                  text, kDefaultTimeoutSeconds);
  }
  return kDefaultTimeoutSeconds;
}

void ObelonAgentHeartbeatInstrument::begin() {
  std::string expired_line;
  TimerPtr previous;
  TimerPtr firing;
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _logger_verbose("Begin for " + identification_locked() + " Progressing.");
    check_temp_timeout_locked(expired_line);
    if (_started) {
      generation = ++generation_;
      previous = _rhythm;
      firing = _firing;
    }
  }
  if (!expired_line.empty()) _logger_debug(expired_line);
  if (generation == 0) return;
  if (previous) {
    previous->cancel();
    join_timer(previous);
  }
  if (firing) join_timer(firing);
  std::lock_guard<std::mutex> lock(mutex_);
  // Another begin or a cease came meanwhile (it owns the arming), or the
  // heartbeat was switched off.
  if (generation != generation_ || !_started) return;
  arm_locked();
  _logger_verbose("Begin for " + identification_locked() + " is Complete.");
}

void ObelonAgentHeartbeatInstrument::arm_locked() {
  const double interval = choose_interval_locked();
  _curr_timeout_interval = interval;
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak] {
    if (auto self = weak.lock()) static_cast<ObelonAgentHeartbeatInstrument*>(self.get())->_tachycardia();
  };
  TimerPtr timer = timers_->make_timer(interval, std::move(fire), std::string(kTimerName));
  _rhythm = timer;
  timer->start();
  _logger_verbose("Begin for %s Progressing with TimerName(%s) and ThreadId(%s).", identification_locked(),
                  timer->name(), timer->ident());
}

void ObelonAgentHeartbeatInstrument::_tachycardia() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // The timer stays known as firing until its beat is handed over, so a
    // cease meanwhile waits for the beat.
    _firing = std::move(_rhythm);
    generation = generation_;
  }
  call(false);
  // The beat's own transaction attempt re-arms through defib, but a beat the
  // prefilter diverts or a stopping sender drops attempts nothing: re-arm
  // here, whatever became of it, unless a begin or cease came meanwhile (a
  // defib owns the arming then, a cease wants none) or the heartbeat is off.
  std::lock_guard<std::mutex> lock(mutex_);
  if (generation != generation_ || !_started) return;
  arm_locked();
}

void ObelonAgentHeartbeatInstrument::call(bool start) {
  std::string identity;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    _logger_verbose("Call for " + identification_locked() + " Progressing with Start(" +
                    (start ? "True" : "False") + ").");
    if (start) _started = true;
    identity = identification_locked();
  }
  _logger_debug("Sending Heartbeat for %s", identity);
  _produce_cue(Json("Beat."));
  _logger_verbose("Call for " + identity + " is Complete.");
}

void ObelonAgentHeartbeatInstrument::defib() {
  cease(0.0);
  begin();
}

void ObelonAgentHeartbeatInstrument::cease_support() {
  std::string before;
  std::string after;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    before = identification_locked();
    _started = false;
    after = identification_locked();
  }
  _logger_debug("CeaseSupport for " + before + " Progressing.");
  _logger_debug("CeaseSupport for " + after + " is Complete.");
}

void ObelonAgentHeartbeatInstrument::cease(double timeout_s) {
  (void)timeout_s;
  TimerPtr timer;
  TimerPtr firing;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++generation_;
    timer = _rhythm;
    firing = _firing;
  }
  if (timer) {
    timer->cancel();
    join_timer(timer);
  }
  if (firing) join_timer(firing);
}

}  // namespace qor
