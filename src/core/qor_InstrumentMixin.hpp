// The behaviour mix-ins instruments are composed from, and the markers the
// manager and the registry test for.
//
// Behaviour layers are templates over the next link of the chain; each
// begin / cease does its own step and calls Next::begin() / Next::cease(t):
//   Periodic<Next>          a re-armed one-shot timer per period (no thread
//                           between periods); `operator()` re-arms.
//   Threaded<Next>          an own thread built by `_construct_thread` at
//                           every begin and joined at cease.
//   PeriodicThreaded<Next>  a Threaded whose thread is a PeriodicThread that
//                           calls the instrument every `_interval_seconds`.
//   Lazy<Next>              begin and cease do nothing and end the chain.
// Markers are side interfaces found with dynamic_cast: LazyMarker,
// DelayedBegin, MultipliedDelayedBegin, Batched, InstrumentSupportProvider,
// PostRegisterHookProvider, AgentObservationProducerMixin.
// Instrument<Derived, Chain> is the top of a concrete class: class name,
// facility, dependency list and the facilities it feeds from Derived's
// statics (kClassName, kFacility, DependencyList(), FeedsList()).
//
// Instruments are held by std::shared_ptr; timer and thread callbacks hold
// weak_ptrs. Periodic guards its timer and cease request with one mutex that
// is never held while the next link's begin or cease runs; Threaded guards
// its thread records the same way and joins outside the lock. A cease from
// the instrument's own thread never waits for that thread.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_errors.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_PeriodicThread.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "core/qor_typingtools.hpp"

namespace qor {

namespace mixin_detail {
// The instrument whose call operation is re-arming on this thread: its
// begin is a re-arm, which a cease request stops.
inline thread_local const void* tl_rearm_target = nullptr;
struct RearmScope {
  const void* saved;
  explicit RearmScope(const void* target) : saved(tl_rearm_target) { tl_rearm_target = target; }
  ~RearmScope() { tl_rearm_target = saved; }
  RearmScope(const RearmScope&) = delete;
  RearmScope& operator=(const RearmScope&) = delete;
};
// Set while a timer runs a period: records whether the period's work got as
// far as the re-arm.
struct FireScope {
  const void* target;
  bool reached = false;
};
inline thread_local FireScope* tl_fire_scope = nullptr;
}  // namespace mixin_detail

// ---------------------------------------------------------------------------
template <class Next>
class Periodic : public Next {
 public:
  using Next::Next;
  // A dropped instrument leaves no armed timer behind.
  ~Periodic() override {
    if (_timer) _timer->cancel();
  }

  // Arms the next timer, then calls Next::begin(). A re-arm (the begin made
  // by the call operation) after a cease does nothing; any other begin
  // withdraws the cease and arms again.
  void begin() override;
  // Records the cease and cancels the armed timer, then Next::cease(t).
  // Does not wait for a period under way.
  void cease(double timeout_s) override;
  // Re-arms: the whole begin chain from the most derived class. Subclasses
  // do one period's work and then call this.
  void operator()() override;

  // For tests: the factory that makes the timers (the real one by default).
  void set_timer_factory(std::shared_ptr<TimerFactory> factory) {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    timer_factory_ = std::move(factory);
  }
  TimerPtr current_timer() const {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    return _timer;
  }
  bool cease_requested() const {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    return _cease_requested;
  }
  // A one-off interval for the next arming (a zero span counts as none);
  // that arming clears it.
  void set_interval_override(std::optional<TimeDelta> override_interval) {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    _interval_override = override_interval;
  }
  std::optional<TimeDelta> interval_override() const {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    return _interval_override;
  }

 protected:
  // The time between periods; every user overrides it.
  virtual std::optional<TimeDelta> _interval() const { return std::nullopt; }
  // True: the first period comes one second after the first begin.
  virtual bool _run_on_start() const { return false; }

 private:
  void timer_fired();

  mutable std::mutex periodic_mutex_;
  std::shared_ptr<TimerFactory> timer_factory_ = default_timer_factory();
  TimerPtr _timer;
  bool first_begin_ = true;
  std::optional<TimeDelta> _interval_override;
  bool _cease_requested = false;
};

template <class Next>
void Periodic<Next>::begin() {
  const bool rearm = mixin_detail::tl_rearm_target == static_cast<const void*>(this);
  TimerPtr armed;
  {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    if (_cease_requested && rearm) {
      this->_logger_verbose("PeriodicBegin for %s is Complete with Details(Cease Requested).",
                            this->identification());
      return;
    }
    _cease_requested = false;
    this->_logger_verbose("PeriodicBegin for %s Progressing.", this->identification());
    double interval = 0.0;
    // The override wins once; the first arming of a run-on-start instrument
    // is a one-second override of its own.
    if (_interval_override && total_seconds(*_interval_override) != 0.0) {
      interval = total_seconds(*_interval_override);
      _interval_override.reset();
    } else if (first_begin_ && _run_on_start()) {
      interval = 1.0;
      _interval_override.reset();
    } else {
      const std::optional<TimeDelta> configured = _interval();
      if (!configured) throw AttributeError("'NoneType' object has no attribute 'total_seconds'");
      interval = total_seconds(*configured);
    }
    first_begin_ = false;
    this->_logger_verbose("PeriodicBegin for %s Progressing with Step(CreateTimer) and Interval(%i Seconds).",
                          this->identification(), static_cast<long long>(interval));
    const std::string name = this->thread_name_for("PeriodicTimer");
    if (_timer) _timer->cancel();
    std::weak_ptr<InstrumentAbstract> weak = this->weak_from_this();
    auto fire = [weak] {
      if (auto self = weak.lock()) static_cast<Periodic<Next>*>(self.get())->timer_fired();
    };
    _timer = timer_factory_->make_timer(interval, std::move(fire), name);
    this->_logger_verbose("PeriodicBegin for %s Progressing with Step(StartTimer).", this->identification());
    _timer->start();
    armed = _timer;
  }
  this->_logger_debug("PeriodicBegin for %s Progressing with TimerName(%s) and ThreadId(%s).",
                      this->identification(), armed->name(), armed->ident());
  this->_logger_verbose("PeriodicBegin for %s is Complete.", this->identification());
  Next::begin();
}

template <class Next>
void Periodic<Next>::cease(double timeout_s) {
  this->_logger_verbose("PeriodicCease for %s Progressing.", this->identification());
  std::optional<std::string> failure;
  {
    std::lock_guard<std::mutex> lock(periodic_mutex_);
    _cease_requested = true;
    try {
      if (!_timer) throw AttributeError("'NoneType' object has no attribute 'cancel'");
      _timer->cancel();
    } catch (...) {
      failure = exception_text(std::current_exception());
    }
  }
  if (failure) {
    this->_logger_exception("PeriodicCease for %s is Progressing with UnexpectedException(%s).",
                            this->identification(), *failure);
  }
  this->_logger_verbose("PeriodicCease for %s is Complete.", this->identification());
  Next::cease(timeout_s);
}

template <class Next>
void Periodic<Next>::operator()() {
  if (mixin_detail::tl_fire_scope && mixin_detail::tl_fire_scope->target == static_cast<const void*>(this)) {
    mixin_detail::tl_fire_scope->reached = true;
  }
  mixin_detail::RearmScope scope(this);
  this->begin();
}

// A period whose work fails before it re-arms is logged and re-armed, so the
// series goes on; a failure of the re-arm itself ends the series (the next
// begin from outside starts it again).
template <class Next>
void Periodic<Next>::timer_fired() {
  mixin_detail::FireScope fire{static_cast<const void*>(this)};
  mixin_detail::FireScope* const saved = mixin_detail::tl_fire_scope;
  mixin_detail::tl_fire_scope = &fire;
  bool failed = false;
  try {
    (*this)();
  } catch (...) {
    failed = true;
    this->_logger_exception("PeriodicCall for %s resulted in an UnexpectedException(%s).", this->identification(),
                            exception_text(std::current_exception()));
  }
  mixin_detail::tl_fire_scope = saved;
  if (!failed || fire.reached) return;
  try {
    mixin_detail::RearmScope scope(this);
    this->begin();
  } catch (...) {
    this->_logger_exception("PeriodicCall for %s resulted in an UnexpectedException(%s).", this->identification(),
                            exception_text(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------
template <class Next>
class Threaded : public Next {
 public:
  using Next::Next;
  // A dropped instrument asks its threads to end (they hold no reference to
  // it, so nothing else would).
  ~Threaded() override {
    for (const auto& thread : retired_) thread->request_stop();
    if (_thread) _thread->request_stop();
  }

  // Builds the thread (`_construct_thread`), starts it, then Next::begin()
  // (also when no thread was built). A thread of an earlier begin that still
  // runs is asked to stop and kept, so the next cease reaches it too.
  void begin() override;
  // Joins the thread (and any earlier one still running) for at most
  // `timeout_s`, then Next::cease(t). From the thread itself it only asks the
  // thread to stop.
  void cease(double timeout_s) override;

  std::shared_ptr<AgentThread> current_thread() const {
    std::lock_guard<std::mutex> lock(threaded_mutex_);
    return _thread;
  }

 protected:
  // A new, unstarted thread, or null. The default builds none.
  virtual std::shared_ptr<AgentThread> _construct_thread() { return nullptr; }

 private:
  mutable std::mutex threaded_mutex_;
  std::shared_ptr<AgentThread> _thread;
  std::vector<std::shared_ptr<AgentThread>> retired_;
};

template <class Next>
void Threaded<Next>::begin() {
  this->_logger_verbose("ThreadedBegin for %s Progressing.", this->identification());
  std::shared_ptr<AgentThread> fresh = this->_construct_thread();
  std::shared_ptr<AgentThread> old;
  {
    std::lock_guard<std::mutex> lock(threaded_mutex_);
    std::erase_if(retired_, [](const std::shared_ptr<AgentThread>& t) { return !t->is_alive(); });
    if (_thread && _thread->is_alive()) {
      old = _thread;
      retired_.push_back(_thread);
    }
    _thread = fresh;
  }
  if (old) {
    if (old->is_current()) {
      old->request_stop();
    } else {
      try {
        old->join(0.0);
      } catch (...) {
        old->request_stop();
      }
    }
  }
  if (fresh) {
    fresh->start();
    this->_logger_debug("ThreadedBegin for %s Progressing with ThreadName(%s) and ThreadId(%s).",
                        this->identification(), fresh->name(), fresh->ident());
  }
  this->_logger_verbose("ThreadedBegin for %s is Complete.", this->identification());
  Next::begin();
}

template <class Next>
void Threaded<Next>::cease(double timeout_s) {
  this->_logger_verbose("ThreadedCease for %s Progressing.", this->identification());
  std::vector<std::shared_ptr<AgentThread>> threads;
  {
    std::lock_guard<std::mutex> lock(threaded_mutex_);
    threads = retired_;
    if (_thread) threads.push_back(_thread);
  }
  for (const auto& thread : threads) {
    if (thread->is_current() || !thread->is_started()) {
      thread->request_stop();
    } else {
      thread->join(timeout_s);
    }
  }
  {
    std::lock_guard<std::mutex> lock(threaded_mutex_);
    std::erase_if(retired_, [](const std::shared_ptr<AgentThread>& t) { return !t->is_alive(); });
  }
  this->_logger_verbose("ThreadedCease for %s is Complete.", this->identification());
  Next::cease(timeout_s);
}

// ---------------------------------------------------------------------------
template <class Next>
class PeriodicThreaded : public Threaded<Next> {
 public:
  using Threaded<Next>::Threaded;

  // One period's work; subclasses override it.
  void operator()() override {}

 protected:
  // Seconds between calls (an integer or real; null waits without limit).
  virtual Json _interval_seconds() const { return nullptr; }
  // True: the periodic thread calls the instrument once at start.
  virtual bool _run_on_start() const { return false; }
  // A new PeriodicThread that calls this instrument, or null when building
  // it failed (logged).
  std::shared_ptr<AgentThread> _construct_thread() override;
};

template <class Next>
std::shared_ptr<AgentThread> PeriodicThreaded<Next>::_construct_thread() {
  this->_logger_verbose("ConstructThread for %s Progressing.", this->identification());
  try {
    std::string periodic_name = this->identification();
    Json interval = _interval_seconds();
    const bool run_on_start = _run_on_start();
    std::string name = this->thread_name_for("PeriodicThreaded");
    std::weak_ptr<InstrumentAbstract> weak = this->weak_from_this();
    auto call = [weak] {
      if (auto self = weak.lock()) (*self)();
    };
    auto thread = std::make_shared<PeriodicThread>(std::move(periodic_name), std::move(call), std::move(interval),
                                                   run_on_start, std::move(name));
    this->_logger_debug("ConstructThread for %s resulted in Success with IntervalSeconds(%s) and RunOnStart(%s).",
                        this->identification(), thread->interval(), thread->run_on_start());
    return thread;
  } catch (...) {
    this->_logger_exception("ConstructThread for %s resulted in Failure with UnexpectedException(%s).",
                            this->identification(), exception_text(std::current_exception()));
    return nullptr;
  }
}

// ---------------------------------------------------------------------------
// Lazy: nothing to begin or cease; the manager never restarts it.
class LazyMarker {
 public:
  virtual ~LazyMarker() = default;
};

template <class Next>
class Lazy : public Next, public LazyMarker {
 public:
  using Next::Next;
  void begin() override {}
  void cease(double timeout_s) override { (void)timeout_s; }
};

// One instance per item of a settings list; the class offers a static
// `batch_iter(settings, mappings)` that the registry calls.
class Batched {
 public:
  virtual ~Batched() = default;
  // The settings key of the batch list; none by default.
  virtual Json batch_item_list_path() const { return nullptr; }
  // The item this instance was built for; none by default.
  virtual Json batch_item_identifier() const { return nullptr; }
};

// Begun by the manager from a timer after `delayed_begin_seconds()`, asked
// on the registered instance after the hooks ran. None fails the scheduling.
class DelayedBegin {
 public:
  virtual ~DelayedBegin() = default;
  virtual std::optional<double> delayed_begin_seconds() { return std::nullopt; }
};

class MultipliedDelayedBegin : public DelayedBegin {
 public:
  virtual std::optional<double> delayed_begin_multiplier() { return std::nullopt; }
};

// Serves other instruments: told `cease_support()` before anything is ceased
// (and before a restart), ceased last.
class InstrumentSupportProvider {
 public:
  virtual ~InstrumentSupportProvider() = default;
  virtual void cease_support() {}
};

// Hands observations to the observer bridge once its hook wired
// `observation_consumer` (non-owning; written once at registration).
class AgentObservationProducerMixin {
 public:
  virtual ~AgentObservationProducerMixin() = default;
  AgentObservationConsumerAbstract* observation_consumer = nullptr;

 protected:
  // Queues the callable on the consumer; unwired, logs one debug line with
  // the class name and drops it (the callable is never called here).
  void _produce_observation(ObservationCallable observation_callable);
};

// ---------------------------------------------------------------------------
// The top of a concrete instrument class: the class-level answers from
// Derived's statics. `kClassName` is required; `kFacility`,
// `DependencyList()` and `FeedsList()` are used when Derived declares them.
template <class Derived, class Chain>
class Instrument : public Chain {
 public:
  using Chain::Chain;

  std::string_view class_name() const override { return Derived::kClassName; }
  std::optional<std::string> facility() const override {
    if constexpr (requires { Derived::kFacility; }) {
      return std::string(Derived::kFacility);
    } else {
      return Chain::facility();
    }
  }
  std::vector<std::string> dependency_list() const override {
    if constexpr (requires { Derived::DependencyList(); }) {
      return Derived::DependencyList();
    } else {
      return Chain::dependency_list();
    }
  }
  std::vector<std::string> feeds_list() const override {
    if constexpr (requires { Derived::FeedsList(); }) {
      return Derived::FeedsList();
    } else {
      return Chain::feeds_list();
    }
  }
};

}  // namespace qor
