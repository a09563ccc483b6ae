// The contract every instrument fulfils, and the bases built on it.
//
// InstrumentAbstract: facility, dependency list, begin, cease and the call
// operation, all with do-nothing defaults that end every mix-in chain.
// Instruments are always held by std::shared_ptr (make_shared): timers and
// threads reach them through weak_from_this(). The base keeps no state.
//
// CueProducerInstrumentAbstract: turns a finding into a cue and hands it to
// `cue_consumer` (several findings at once to `cue_list_consumer`). The
// consumers are written once by the cue sender's hook before begin and only
// read afterwards (no lock); `_produce_cue` may run on several threads at
// once and never lets a consumer failure escape.
//
// RateLimited<Next>: caps an instrument's events per one-second window; at
// the cap the instrument ceases itself and a restart timer begins it again
// after a delay. One recursive lock per instrument guards its fields.
//
// InstrumentSupportCheckResult: the answer of a class's `check_support`.
// AgentObserverClientAbstract / AgentObservationConsumerAbstract: the two
// interfaces of the observation road.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_threadingtools.hpp"
#include "core/qor_typingtools.hpp"
#include "cues/qor_CueSchema.hpp"

namespace qor {

class InstrumentAbstract : public IdentifyingClass,
                           public LoggingClass,
                           public PyObject,
                           public std::enable_shared_from_this<InstrumentAbstract> {
 public:
  InstrumentAbstract() = default;
  InstrumentAbstract(const InstrumentAbstract&) = delete;
  InstrumentAbstract& operator=(const InstrumentAbstract&) = delete;
  ~InstrumentAbstract() override = default;

  // One override (QOR_CLASS_NAME or the Instrument<> top) serves the
  // identification and the logger.
  std::string_view class_name() const override = 0;

  // The dotted facility ("qor.Heartbeat"); none by default.
  virtual std::optional<std::string> facility() const { return std::nullopt; }
  // The setting keys whose change restarts the instrument.
  virtual std::vector<std::string> dependency_list() const { return {}; }
  // The facilities this instrument hands its findings to: the staged
  // shutdown ceases each of them only after this one, so what it produces
  // while it ceases still reaches them.
  virtual std::vector<std::string> feeds_list() const { return {}; }
  // The ends of every begin / cease chain: they do nothing.
  virtual void begin() {}
  virtual void cease(double timeout_s) { (void)timeout_s; }
  // The call operation: what timers, periodic threads and the informer
  // trigger run.
  virtual void operator()() {}

  // The text form is the identification.
  std::string py_repr() const override { return identification(); }

 protected:
  // The facility as it appears inside thread and timer names ("None" when
  // the instrument has none).
  std::string facility_text() const;
  // "{class}-{facility}-{kind}".
  std::string thread_name_for(std::string_view kind) const;
};

using CueConsumer = std::function<void(CuePtr)>;
using CueListConsumer = std::function<void(std::vector<CuePtr>)>;

class CueProducerInstrumentAbstract : public InstrumentAbstract {
 public:
  // Leaves the default consumer in `cue_consumer`.
  CueProducerInstrumentAbstract();

  // The version of the cues this producer reports; none by default.
  virtual std::optional<int> version() const { return std::nullopt; }

  // Set to the default consumer (logs and drops the cue); replaced once by
  // the cue sender's hook at registration.
  CueConsumer cue_consumer;
  // Takes several cues in one call (a stopping sender keeps them in the
  // backlog with one save); by default each goes to `cue_consumer`.
  // Replaced once by the cue sender's hook, with `cue_consumer`.
  CueListConsumer cue_list_consumer;

  // The default consumer's step: one debug line naming the cue.
  void default_cue_consumer(const CuePtr& cue) const;

  // Asks version, then facility, builds the cue and hands it to the
  // consumer. Failures of version, facility or the cue's construction reach
  // the caller (nothing logged, consumer not called); a failing consumer is
  // logged and the cue dropped.
  void _produce_cue(Json cue_data);
  // Record data (one record or a list of records): the cue keeps the
  // records' text form beside their JSON form.
  template <cue_detail::RecordData R>
  void _produce_cue(const R& record_data) {
    const std::optional<int> v = version();
    const std::optional<std::string> f = facility();
    _hand_over(std::make_shared<CueSchema>(f.value_or(""), v ? Json(*v) : Json(nullptr), record_data));
  }
  // One cue per record, handed over together; the same failures as
  // `_produce_cue` (a consumer failure drops them all, logged).
  template <cue_detail::RecordData R>
  void _produce_cues(const std::vector<R>& records) {
    if (records.empty()) return;
    const std::optional<int> v = version();
    const std::optional<std::string> f = facility();
    std::vector<CuePtr> cues;
    cues.reserve(records.size());
    for (const R& record_data : records) {
      cues.push_back(std::make_shared<CueSchema>(f.value_or(""), v ? Json(*v) : Json(nullptr), record_data));
    }
    _hand_over(std::move(cues));
  }

 private:
  void _hand_over(CuePtr cue);
  void _hand_over(std::vector<CuePtr> cues);
};

// The answer of a support check: an immutable value.
struct InstrumentSupportCheckResult {
  bool supported = true;
  std::optional<std::string> reason;
  friend bool operator==(const InstrumentSupportCheckResult&,
                         const InstrumentSupportCheckResult&) = default;
};
inline const InstrumentSupportCheckResult InstrumentSupportCheckResult_Supported{true, std::nullopt};
inline InstrumentSupportCheckResult InstrumentSupportCheckResult_Obstructed(
    std::optional<std::string> reason) {
  return InstrumentSupportCheckResult{false, std::move(reason)};
}

// An observer client (receives observations outside the agent).
class AgentObserverClientAbstract {
 public:
  virtual ~AgentObserverClientAbstract() = default;
  // True once started; none (the default) counts as a failed start.
  virtual std::optional<bool> begin() { return std::nullopt; }
  virtual std::optional<bool> cease() { return std::nullopt; }
  virtual void submit_observation(std::optional<std::string> observation) { (void)observation; }
};

using ObservationCallable = std::function<std::string()>;

// The observer bridge as observation producers see it.
class AgentObservationConsumerAbstract {
 public:
  virtual ~AgentObservationConsumerAbstract() = default;
  // Keeps the callable and calls it later on the consumer's own thread.
  virtual void queue_observation(ObservationCallable observation_callable) {
    (void)observation_callable;
  }
};

// ---------------------------------------------------------------------------
// Rate-limited base. `begin` passes on first and then clears the pause (both
// under the rate-limit lock, so events wait for the reset);
// `cease` withdraws a pending restart and then passes on.
template <class Next>
class RateLimited : public Next {
 public:
  using Next::Next;

  void begin() override;
  void cease(double timeout_s) override;
  // One event: true when the limit is (or was) reached and the instrument
  // paused itself.
  bool at_ratelimit();

  // For tests: the clock of the windows and the restart timers.
  void set_ratelimit_clock(std::function<TimePoint()> clock) {
    std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
    _ratelimit_clock = std::move(clock);
  }
  void set_timer_factory(std::shared_ptr<TimerFactory> factory) {
    std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
    timer_factory_ = std::move(factory);
  }
  bool ratelimit_paused() const {
    std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
    return _ratelimit_restart_timer != nullptr;
  }
  long long ratelimit_counter() const {
    std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
    return _ratelimit_counter;
  }

 protected:
  // The event count per window at which the limit is reached; every
  // instrument on this base overrides it.
  virtual std::optional<long long> get_ratelimit() const { return std::nullopt; }
  bool _ratelimit_check_window();

  mutable std::recursive_mutex _ratelimit_lock;
  long long _ratelimit_counter = 0;
  int _ratelimit_window = 1;
  std::optional<TimePoint> _ratelimit_timestamp_first;
  std::optional<TimePoint> _ratelimit_timestamp_final;
  TimerPtr _ratelimit_restart_timer;
  double _ratelimit_restart_delay = 360.0;
  int _ratelimit_cease_timeout_seconds = 3;

 private:
  void restart_fired(std::uint64_t generation);

  std::function<TimePoint()> _ratelimit_clock = [] { return std::chrono::system_clock::now(); };
  std::shared_ptr<TimerFactory> timer_factory_ = default_timer_factory();
  std::uint64_t restart_generation_ = 0;
  bool self_ceasing_ = false;
  // Set by a cease from outside, cleared by begin: a restart armed by a
  // breach never begins an instrument its owner has ceased.
  bool owner_ceased_ = false;
};

using RateLimitedInstrumentAbstract = RateLimited<InstrumentAbstract>;

template <class Next>
bool RateLimited<Next>::_ratelimit_check_window() {
  std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
  const TimePoint moment = _ratelimit_clock();
  if (_ratelimit_counter == 0) {
    _ratelimit_counter = 1;
    _ratelimit_timestamp_first = moment;
    _ratelimit_timestamp_final = moment + std::chrono::seconds(_ratelimit_window);
    this->_logger_verbose("RateLimitWindowCheck for %s with RateLimitCounter(%s) and LimitReached(False) is Complete.",
                          this->identification(), _ratelimit_counter);
    return false;
  }
  if (_ratelimit_timestamp_first && _ratelimit_timestamp_final && *_ratelimit_timestamp_first <= moment &&
      moment <= *_ratelimit_timestamp_final) {
    _ratelimit_counter += 1;
    const std::optional<long long> limit = get_ratelimit();
    if (!limit) throw TypeError("'<=' not supported between instances of 'NoneType' and 'int'");
    const bool reached = *limit <= _ratelimit_counter;
    this->_logger_verbose("RateLimitWindowCheck for %s with RateLimitCounter(%s) and LimitReached(%s) is Complete.",
                          this->identification(), _ratelimit_counter, reached);
    return reached;
  }
  _ratelimit_counter = 0;
  this->_logger_verbose("RateLimitWindowCheck for %s with RateLimitCounter(%s) and LimitReached(False) is Complete.",
                        this->identification(), _ratelimit_counter);
  return false;
}

template <class Next>
bool RateLimited<Next>::at_ratelimit() {
  std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
  if (_ratelimit_restart_timer) {
    this->_logger_debug("RateLimit for %s is Complete with Result(Reached Previously).", this->identification());
    return true;
  }
  if (!_ratelimit_check_window()) {
    this->_logger_verbose("RateLimit for %s is Complete with Result(Clear).", this->identification());
    return false;
  }
  this->_logger_debug("RateLimit for %s is Complete with Result(Reached Now) and Delay(%s).",
                      this->identification(), _ratelimit_restart_delay);
  {
    // The self-cease runs the whole chain from the most derived class.
    struct Flag {
      bool& f;
      explicit Flag(bool& x) : f(x) { f = true; }
      ~Flag() { f = false; }
    } flag(self_ceasing_);
    this->cease(static_cast<double>(_ratelimit_cease_timeout_seconds));
  }
  const std::string name = this->thread_name_for("RateLimitTimer");
  const std::uint64_t generation = ++restart_generation_;
  std::weak_ptr<InstrumentAbstract> weak = this->weak_from_this();
  auto fire = [weak, generation] {
    if (auto self = weak.lock()) {
      if (auto* limited = dynamic_cast<RateLimited<Next>*>(self.get())) limited->restart_fired(generation);
    }
  };
  TimerPtr timer = timer_factory_->make_timer(_ratelimit_restart_delay, std::move(fire), name);
  _ratelimit_restart_timer = timer;
  timer->start();
  this->_logger_debug("AtRateLimit for %s Progressing with TimerName(%s) and ThreadId(%s).",
                      this->identification(), timer->name(), timer->ident());
  return true;
}

template <class Next>
void RateLimited<Next>::restart_fired(std::uint64_t generation) {
  std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
  if (!_ratelimit_restart_timer || generation != restart_generation_ || owner_ceased_) return;
  try {
    this->begin();
  } catch (const std::exception& e) {
    this->_logger_exception("RateLimitRestart for %s resulted in an UnexpectedException(%s).",
                            this->identification(), e);
  }
}

// The lock is held across the next link's begin as well: a thread that
// begin starts may report events at once, and a breach it reaches before the
// reset below would otherwise be wiped out, leaving the instrument ceased
// with no restart pending. The restart timer holds the lock the same way.
template <class Next>
void RateLimited<Next>::begin() {
  std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
  Next::begin();
  _ratelimit_restart_timer.reset();
  _ratelimit_counter = 0;
  owner_ceased_ = false;
}

template <class Next>
void RateLimited<Next>::cease(double timeout_s) {
  this->_logger_debug("CeaseRateLimit for %s Progressing.", this->identification());
  {
    std::lock_guard<std::recursive_mutex> lock(_ratelimit_lock);
    if (!self_ceasing_) owner_ceased_ = true;
    try {
      if (_ratelimit_restart_timer) {
        _ratelimit_restart_timer->cancel();
        _ratelimit_restart_timer.reset();
      }
      this->_logger_debug("CeaseRateLimit for %s is Complete.", this->identification());
    } catch (const std::exception& e) {
      this->_logger_debug("CeaseRateLimit for %s is Complete with Exception(%s).", this->identification(), e);
    }
  }
  Next::cease(timeout_s);
}

}  // namespace qor
