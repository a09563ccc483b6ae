#include "instruments/qor_ContainmentInstrument.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "common/qor_StopRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {
namespace {

constexpr std::string_view kContainmentUnexpected = "Containment UnexpectedException:\"%s\".";
constexpr std::string_view kRefusedSetting = "Refused Setting(%s) of Value(%r) for %s: %s.";

}  // namespace

// ---------------------------------------------------------------------------
// What both instruments share

template <class Self>
ContainmentInstrumentBase<Self>::ContainmentInstrumentBase(std::shared_ptr<TimerFactory> timers)
    : timers_(timers ? std::move(timers) : default_timer_factory()) {}

template <class Self>
bool ContainmentInstrumentBase<Self>::first_note(const std::string& key, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  const auto [it, added] = notes_.try_emplace(key, text);
  if (added) return true;
  if (it->second == text) return false;
  it->second = text;
  return true;
}

template <class Self>
void ContainmentInstrumentBase<Self>::clear_note(const std::string& key) {
  std::lock_guard<std::mutex> lock(mutex_);
  notes_.erase(key);
}

template <class Self>
double ContainmentInstrumentBase<Self>::interval_setting(const std::string& key, double fallback, double floor) {
  Json value;
  if (settings) value = settings->get(key);
  if (value.is_number() && !value.is_boolean()) {
    const double seconds = value.get<double>();
    if (std::isfinite(seconds) && seconds >= floor) {
      clear_note(key);
      return seconds;
    }
    if (std::isfinite(seconds) && seconds > 0) {
      if (first_note(key, qor::py_repr(value))) {
        log_raised_interval(*this, key, seconds, identification(), floor);
      }
      return floor;
    }
  }
  // A zero interval would run pfctl (or post) nonstop.
  const std::string text = qor::py_repr(value);
  if (first_note(key, text)) {
    this->_logger_debug("%s for %s is not a positive number: %s; using %s.", key.substr(key.rfind('.') + 1),
                        identification(), text, fallback);
  }
  return fallback;
}

template <class Self>
std::optional<bool> ContainmentInstrumentBase<Self>::flag_setting(const std::string& key, const Json& value) {
  if (value.is_boolean()) {
    clear_note(key);
    return value.get<bool>();
  }
  if (first_note(key, qor::py_repr(value))) {
    this->warning(kRefusedSetting, key, value, identification(), std::string("Not a Boolean"));
  }
  return std::nullopt;
}

template <class Self>
std::optional<Json> ContainmentInstrumentBase<Self>::address_list_setting(const std::string& key, const Json& value) {
  if (value.is_array() && std::all_of(value.begin(), value.end(), [](const Json& entry) { return entry.is_string(); })) {
    clear_note(key);
    return value;
  }
  if (first_note(key, qor::py_repr(value))) {
    this->warning(kRefusedSetting, key, value, identification(), std::string("Not a List of Address Texts"));
  }
  return std::nullopt;
}

template <class Self>
std::chrono::duration<double> ContainmentInstrumentBase<Self>::cease_wait(double timeout_s) {
  return std::chrono::duration<double>(std::isfinite(timeout_s) && timeout_s > 0 ? std::min(timeout_s, 86400.0) : 0.0);
}

// ---------------------------------------------------------------------------
// ContainmentInstrument

ContainmentInstrument::ContainmentInstrument(std::shared_ptr<TimerFactory> timers,
                                             std::shared_ptr<ContainmentPlatform> platform, EnrolmentSource enrolment)
    : ContainmentInstrumentBase(std::move(timers)),
      thread_name(std::string(kClassName) + "-" + std::string(kFacility) + "-Timer"),
      platform_(platform ? std::move(platform) : containment_platform_for(platform_facts().system)),
      enrolment_source_(std::move(enrolment)) {}

ContainmentInstrument::~ContainmentInstrument() {
  if (_timer) _timer->cancel();
}

bool ContainmentInstrument::enable_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return enable_;
}

Json ContainmentInstrument::whitelist_addresses_value() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return whitelist_addresses_;
}

TimerPtr ContainmentInstrument::current_timer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _timer;
}

bool ContainmentInstrument::check_equal_lists(const Json& list_1, const Json& list_2) {
  for (const Json* list : {&list_1, &list_2}) {
    if (!list->is_array()) {
      throw TypeError("object of type '" + json_type_name(*list) + "' has no len()");
    }
  }
  if (list_1.size() != list_2.size()) return false;
  std::vector<Json> sorted_1(list_1.begin(), list_1.end());
  std::vector<Json> sorted_2(list_2.begin(), list_2.end());
  std::sort(sorted_1.begin(), sorted_1.end());
  std::sort(sorted_2.begin(), sorted_2.end());
  return sorted_1 == sorted_2;
}

ContainmentInstrument::Effective ContainmentInstrument::read_effective() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json also_file = settings->get("qor.Containment.AlsoFileContainment");
  // Only the boolean false itself leaves the decision to the server's keys.
  const bool server_keys = also_file.is_boolean() && !also_file.get<bool>();
  const std::string enable_key = server_keys ? "qor.Containment.Enabled" : "qor.Containment.AlsoFileEnabled";
  const std::string list_key =
      server_keys ? "qor.Containment.WhitelistedAddresses" : "qor.Containment.AlsoFileWhitelistedAddresses";
  Effective effective;
  effective.enable = flag_setting(enable_key, settings->get(enable_key));
  effective.whitelist = address_list_setting(list_key, settings->get(list_key));
  return effective;
}

void ContainmentInstrument::wait_for_tick_locked(std::unique_lock<std::mutex>& lock,
                                                 std::optional<std::chrono::duration<double>> limit) {
  const std::thread::id self = std::this_thread::get_id();
  const auto idle = [&] { return !tick_running_ || tick_thread_ == self; };
  if (limit) {
    tick_done_.wait_for(lock, *limit, idle);
  } else {
    tick_done_.wait(lock, idle);
  }
}

void ContainmentInstrument::arm_locked(std::uint64_t generation, double interval) {
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak, generation] {
    if (auto self = weak.lock()) static_cast<ContainmentInstrument*>(self.get())->tick(generation);
  };
  _timer = timers_->make_timer(interval, std::move(fire), thread_name);
  _timer->start();
}

bool ContainmentInstrument::enable_on_platform(const ServerEnrolment& enrolment, const std::string& state_path,
                                               bool& fresh_state) {
  // State that does not load is moved aside by the enable, like no state.
  const bool had_state = platform_->state_loads(*settings, state_path);
  const bool done = platform_->enable(enrolment, *settings, state_path);
  fresh_state = done && !had_state && platform_->state_exists(*settings, state_path);
  return done;
}

std::string ContainmentInstrument::state_path() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return state_path_.value_or(std::string());
}

bool ContainmentInstrument::follow_state_path(bool contained) {
  const auto path_setting = [this](bool allow_override) {
    try {
      const Json value = settings->get(std::string(kStatePathKey), nullptr, allow_override);
      if (value.is_string()) return value.get<std::string>();
    } catch (const std::exception&) {
      // Another platform's agent has no such default: nothing to follow.
    }
    return std::string();
  };
  const std::string path = path_setting(true);
  std::optional<std::string> earlier;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    earlier = state_path_;
  }
  if (!earlier) {
    // An override file outlasts a restart, the location of a state that
    // could not move to its path does not: a state that lies where the key
    // points without its overrides is taken where it lies, and moved (or
    // released) from there.
    std::string at = path;
    const std::string underneath = path_setting(false);
    if (platform_ && !underneath.empty() && underneath != path && platform_->state_loads(*settings, underneath)) {
      at = underneath;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    state_path_ = at;
    return true;
  }
  if (*earlier == path) return false;
  // The state keeps its path until it has moved: the host's re-assertions
  // and its release use it there, and the next begin or tick tries again.
  std::string why_not;
  if (contained && platform_ && !platform_->move_state(*settings, *earlier, why_not)) {
    if (first_note(std::string(kStatePathKey), path + "\n" + why_not)) {
      warning("Kept the Containment State at %s for %s: it could not move to %s (%s); the move is tried again at "
              "each tick.",
              *earlier, identification(), path, why_not);
    }
    return false;
  }
  clear_note(std::string(kStatePathKey));
  std::lock_guard<std::mutex> lock(mutex_);
  state_path_ = path;
  return true;
}

void ContainmentInstrument::begin() {
  std::lock_guard<std::mutex> serial(begin_mutex_);
  InstrumentAbstract::begin();
  std::uint64_t generation = 0;
  bool first_begin = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    // A tick still in its platform call finishes before this begin acts.
    wait_for_tick_locked(lock);
    generation = ++generation_;
    ceased_ = false;
    first_begin = !begun_once_;
    begun_once_ = true;
  }
  try {
    if (!enrolment_source_ && !server_interface) {
      throw AttributeError("'NoneType' object has no attribute '_server_enrolment'");
    }
    const ServerEnrolment enrolment = enrolment_source_ ? enrolment_source_() : server_interface->_server_enrolment;
    bool acted_enable = false;
    Json acted_list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_enrolment_ = enrolment;
      acted_enable = enable_;
      acted_list = whitelist_addresses_;
    }
    // A refused value (absent here) asks for nothing: the host stays as it is.
    const Effective effective = read_effective();
    bool release_pending = false;
    bool state_path_moved = false;

    // A platform failure is logged and not stored, so the next begin (or,
    // for a release, the next tick) tries again.
    auto platform_call = [&](const auto& call) {
      try {
        return call();
      } catch (const std::exception& error) {
        _logger_exception(kContainmentUnexpected, error);
        return false;
      }
    };
    platform_call([&] { return state_path_moved = follow_state_path(acted_enable); });
    if (effective.enable && *effective.enable != acted_enable) {
      const bool wanted = *effective.enable;
      if (platform_) {
        const std::string at = state_path();
        bool fresh_state = false;
        const bool done = platform_call([&] {
          return wanted ? enable_on_platform(enrolment, at, fresh_state) : platform_->release(enrolment, *settings, at);
        });
        if (done) {
          {
            std::lock_guard<std::mutex> lock(mutex_);
            enable_ = wanted;
            if (fresh_state) acted_list = whitelist_addresses_ = Json::array();
          }
          // Released where the state lay: the path in force is followed
          // now, and a state an earlier run left there is released below,
          // as after any move.
          if (!wanted) state_path_moved = platform_call([&] { return follow_state_path(false); });
        } else if (!wanted) {
          release_pending = true;
        }
      }
    }
    bool contained_now = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      contained_now = enable_;
    }
    if ((first_begin || state_path_moved) && effective.enable == false && !contained_now && platform_) {
      // An earlier run may have left the host contained, with its state at
      // this path or elsewhere. Released where its state lay, the path in
      // force is followed, and a state left there is released too.
      for (bool look = true; look;) {
        const std::string at = state_path();
        const bool leftover = platform_call([&] { return platform_->left_contained(*settings, at); });
        if (leftover && !platform_call([&] { return platform_->release(enrolment, *settings, at); })) {
          release_pending = true;
          break;
        }
        look = platform_call([&] { return follow_state_path(false); });
      }
    }
    if (effective.whitelist && !check_equal_lists(acted_list, *effective.whitelist)) {
      const std::string at = state_path();
      if (platform_ && platform_call([&] { return platform_->whitelist(*settings, *effective.whitelist, at); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        whitelist_addresses_ = *effective.whitelist;
      }
    }
    // Ticks run while containment is wanted (under a refused value: while
    // it was) or a release is pending.
    if (effective.enable.value_or(acted_enable) || release_pending) {
      const double interval = interval_setting("qor.Containment.IntervalSeconds", kDefaultIntervalSeconds, kMinIntervalSeconds);
      std::unique_lock<std::mutex> lock(mutex_);
      if (generation_ == generation && !ceased_) {
        arm_locked(generation, interval);
        const TimerPtr timer = _timer;
        lock.unlock();
        _logger_debug("Begin for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(),
                      timer->name(), timer->ident());
      }
    }
    _logger_verbose("Begin for %s is Complete.", identification());
  } catch (const std::exception& error) {
    _logger_exception(kContainmentUnexpected, error);
  }
}

void ContainmentInstrument::operator()() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
  }
  tick(generation);
}

void ContainmentInstrument::tick(std::uint64_t generation) {
  std::optional<ServerEnrolment> enrolment;
  const auto current_locked = [&] { return generation_ == generation && !ceased_; };
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!current_locked()) return;
    tick_running_ = true;
    tick_thread_ = std::this_thread::get_id();
    enrolment = server_enrolment_;
  }
  bool keep_going = true;
  try {
    if (!enrolment) throw AttributeError("'NoneType' object has no attribute 'fqdn'");
    const Effective effective = read_effective();
    const std::optional<bool> wanted = effective.enable;
    bool current = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      current = current_locked();
    }
    // Nothing starts once a cease or begin overtook this tick; a refused
    // enable value asks for nothing.
    if (platform_ && current && wanted) {
      bool contained = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        contained = enable_;
      }
      // An override of the state path that expired calls no hook.
      follow_state_path(contained);
      const std::string at = state_path();
      if (*wanted) {
        bool fresh_state = false;
        if (enable_on_platform(*enrolment, at, fresh_state)) {
          Json acted_list;
          {
            std::lock_guard<std::mutex> lock(mutex_);
            enable_ = true;
            if (fresh_state) whitelist_addresses_ = Json::array();
            acted_list = whitelist_addresses_;
          }
          // A contain that made its state anew (its first one came late, or
          // the state went meanwhile) has the server's entry alone: the
          // allowed addresses are put back in place.
          if (fresh_state && effective.whitelist && !check_equal_lists(acted_list, *effective.whitelist) &&
              platform_->whitelist(*settings, *effective.whitelist, at)) {
            std::lock_guard<std::mutex> lock(mutex_);
            whitelist_addresses_ = *effective.whitelist;
          }
        }
      } else if (platform_->release(*enrolment, *settings, at)) {
        // Released (an override expired, or a release that failed before
        // succeeded now): the chain ends here, once a state an earlier run
        // left at the path in force (where this one could not move) is
        // released too.
        {
          std::lock_guard<std::mutex> lock(mutex_);
          enable_ = false;
        }
        keep_going = follow_state_path(false) && platform_->left_contained(*settings, state_path()) &&
                     !platform_->release(*enrolment, *settings, state_path());
      }
    }
  } catch (const std::exception& error) {
    _logger_exception(kContainmentUnexpected, error);
  }
  double interval = kDefaultIntervalSeconds;
  if (keep_going) {
    try {
      interval = interval_setting("qor.Containment.IntervalSeconds", kDefaultIntervalSeconds, kMinIntervalSeconds);
    } catch (const std::exception& error) {
      _logger_exception(kContainmentUnexpected, error);
    }
  }
  TimerPtr armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_running_ = false;
    tick_thread_ = std::thread::id();
    if (keep_going && current_locked()) {
      arm_locked(generation, interval);
      armed = _timer;
    }
  }
  tick_done_.notify_all();
  if (armed) {
    _logger_verbose("Call for %s Progressing with TimerName(%s) and ThreadId(%s).", identification(), armed->name(),
                    armed->ident());
  }
}

void ContainmentInstrument::cease(double timeout_s) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    ceased_ = true;
    if (_timer) _timer->cancel();
    // A tick in its platform call (a name lookup, pfctl) may outlast the
    // wait: it ends that call on its own and arms nothing.
    wait_for_tick_locked(lock, cease_wait(timeout_s));
  }
  InstrumentAbstract::cease(timeout_s);
}

// ---------------------------------------------------------------------------
// ContainmentWatcherInstrument

ContainmentWatcherInstrument::ContainmentWatcherInstrument(std::shared_ptr<TimerFactory> timers, CheckinPost post)
    : ContainmentInstrumentBase(std::move(timers)),
      check_update_thread_name(std::string(kClassName) + "-" + std::string(kFacility) + "-Checkin-Timer"),
      post_(std::move(post)) {}

ContainmentWatcherInstrument::~ContainmentWatcherInstrument() {
  if (_check_update_timer) _check_update_timer->cancel();
}

TimerPtr ContainmentWatcherInstrument::current_timer() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _check_update_timer;
}

double ContainmentWatcherInstrument::check_in_interval() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return _check_in_interval;
}

bool ContainmentWatcherInstrument::post(bool contained) {
  if (post_) return post_(contained);
  if (!server_interface) {
    throw AttributeError("'NoneType' object has no attribute 'post_containment_status_to_server'");
  }
  return server_interface->post_containment_status_to_server(contained);
}

void ContainmentWatcherInstrument::begin() {
  InstrumentAbstract::begin();
  std::uint64_t generation = 0;
  bool inside_check_in = false;
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    check_in_done_.wait(lock, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](const std::thread::id& id) { return id == self; });
    });
    inside_check_in = std::find(running_.begin(), running_.end(), self) != running_.end();
    generation = ++generation_;
    ceased_ = false;
  }
  try {
    if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
    const double interval = interval_setting("qor.Containment.CheckinIntervalSeconds", kDefaultCheckinIntervalSeconds,
                                             kMinCheckinIntervalSeconds);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      _check_in_interval = interval;
      // A restart by the reply of this thread's own check-in (a changed
      // interval): that check-in has just been made, so the next one waits
      // for the new interval. Checking in here would nest one check-in in
      // another, as deep as the server keeps changing the interval.
      if (inside_check_in) {
        arm_locked(generation);
        return;
      }
    }
    // Stopping during start-up: no check-in, and no timer for the next one.
    if (!stop_requested()) check_in(generation);
  } catch (const std::exception& error) {
    _logger_exception(kContainmentUnexpected, error);
  }
}

void ContainmentWatcherInstrument::_check_containment_status() {
  std::uint64_t generation = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    generation = generation_;
  }
  check_in(generation);
}

void ContainmentWatcherInstrument::check_in(std::uint64_t generation) {
  const std::thread::id self = std::this_thread::get_id();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ != generation || ceased_) return;
    if (_check_update_timer) _check_update_timer->cancel();
    running_.push_back(self);
  }
  try {
    if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
    const std::optional<bool> enabled = flag_setting("qor.Containment.Enabled", settings->get("qor.Containment.Enabled"));
    bool contained = false;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (enabled) contained_ = *enabled;
      contained = contained_;
    }
    // Its answer is not looked at: a refused or unanswered post goes on
    // like a successful one.
    post(contained);
  } catch (const std::exception& error) {
    // No token yet (a host started before its enrolment) or a reply that
    // could not be applied: the chain goes on.
    _logger_exception(kContainmentUnexpected, error);
  }
  TimerPtr armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    running_.erase(std::find(running_.begin(), running_.end(), self));
    // A nested restart (a changed interval in the reply) bumped the
    // generation and armed the timer with the new interval already.
    if (generation_ == generation && !ceased_) armed = arm_locked(generation);
  }
  check_in_done_.notify_all();
  if (armed) {
    _logger_debug("Call for %s Check-in Progressing with TimerName(%s) and ThreadId(%s).", identification(),
                  armed->name(), armed->ident());
  }
}

TimerPtr ContainmentWatcherInstrument::arm_locked(std::uint64_t generation) {
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak, generation] {
    if (auto me = weak.lock()) static_cast<ContainmentWatcherInstrument*>(me.get())->check_in(generation);
  };
  TimerPtr timer = timers_->make_timer(_check_in_interval, std::move(fire), check_update_thread_name);
  if (_check_update_timer) _check_update_timer->cancel();
  _check_update_timer = timer;
  timer->start();
  return timer;
}

void ContainmentWatcherInstrument::cease(double timeout_s) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    ceased_ = true;
    if (_check_update_timer) _check_update_timer->cancel();
    // A check-in posting on another thread ends before cease returns or
    // the wait runs out; it arms nothing. A nested cease (on the check-in's
    // own thread) does not wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    check_in_done_.wait_for(lock, cease_wait(timeout_s), [&] {
      return std::all_of(running_.begin(), running_.end(), [&](const std::thread::id& id) { return id == self; });
    });
  }
  InstrumentAbstract::cease(timeout_s);
}

}  // namespace qor
