#include "instruments/qor_ContainmentInstrument.hpp"

#include <algorithm>
#include <cmath>

#include "common/qor_errors.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {
namespace {

constexpr std::string_view kContainmentUnexpected = "Containment UnexpectedException:\"%s\".";

std::string containment_json_type_name(const Json& value) {
  if (value.is_null()) return "NoneType";
  if (value.is_boolean()) return "bool";
  if (value.is_number_integer()) return "int";
  if (value.is_number_float()) return "float";
  if (value.is_string()) return "str";
  if (value.is_object()) return "dict";
  return "list";
}

// A positive, finite number of seconds, else absent.
std::optional<double> containment_positive_seconds(const Json& value) {
  if (!value.is_number() || value.is_boolean()) return std::nullopt;
  const double seconds = value.get<double>();
  if (!std::isfinite(seconds) || seconds <= 0) return std::nullopt;
  return seconds;
}

}  // namespace

// ---------------------------------------------------------------------------
// ContainmentInstrument

ContainmentInstrument::ContainmentInstrument(std::shared_ptr<TimerFactory> timers,
                                             std::shared_ptr<ContainmentPlatform> platform, EnrolmentSource enrolment)
    : thread_name(std::string(kClassName) + "-" + std::string(kFacility) + "-Timer"),
      timers_(timers ? std::move(timers) : default_timer_factory()),
      platform_(platform ? std::move(platform) : containment_platform_for(platform_facts().system)),
      enrolment_source_(std::move(enrolment)) {}

ContainmentInstrument::~ContainmentInstrument() {
  if (_timer) _timer->cancel();
}

Json ContainmentInstrument::enable_value() const {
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
      throw TypeError("object of type '" + containment_json_type_name(*list) + "' has no len()");
    }
  }
  if (list_1.size() != list_2.size()) return false;
  std::vector<Json> sorted_1(list_1.begin(), list_1.end());
  std::vector<Json> sorted_2(list_2.begin(), list_2.end());
  std::sort(sorted_1.begin(), sorted_1.end());
  std::sort(sorted_2.begin(), sorted_2.end());
  return sorted_1 == sorted_2;
}

ContainmentInstrument::Effective ContainmentInstrument::read_effective() const {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  const Json also_file = settings->get("qor.Containment.AlsoFileContainment");
  Effective effective;
  // Only the boolean false itself leaves the decision to the server's keys.
  if (also_file.is_boolean() && !also_file.get<bool>()) {
    effective.enable = settings->get("qor.Containment.Enabled");
    effective.whitelist = settings->get("qor.Containment.WhitelistedAddresses");
  } else {
    effective.enable = settings->get("qor.Containment.AlsoFileEnabled");
    effective.whitelist = settings->get("qor.Containment.AlsoFileWhitelistedAddresses");
  }
  return effective;
}

double ContainmentInstrument::interval_seconds() {
  Json value;
  if (settings) value = settings->get("qor.Containment.IntervalSeconds");
  if (const auto seconds = containment_positive_seconds(value)) return *seconds;
  const std::string text = qor::py_repr(value);
  bool first_time = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    first_time = last_bad_interval_ != text;
    last_bad_interval_ = text;
  }
  // A zero interval would run pfctl nonstop.
  if (first_time) {
    _logger_debug("IntervalSeconds for %s is not a positive number: %s; using %s.", identification(), text,
                  kDefaultIntervalSeconds);
  }
  return kDefaultIntervalSeconds;
}

void ContainmentInstrument::wait_for_tick_locked(std::unique_lock<std::mutex>& lock) {
  const std::thread::id self = std::this_thread::get_id();
  tick_done_.wait(lock, [&] { return !tick_running_ || tick_thread_ == self; });
}

void ContainmentInstrument::arm_locked(std::uint64_t generation, double interval) {
  std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
  auto fire = [weak, generation] {
    if (auto self = weak.lock()) static_cast<ContainmentInstrument*>(self.get())->tick(generation);
  };
  _timer = timers_->make_timer(interval, std::move(fire), thread_name);
  _timer->start();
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
    Json acted_enable;
    Json acted_list;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      server_enrolment_ = enrolment;
      acted_enable = enable_;
      acted_list = whitelist_addresses_;
    }
    const Effective effective = read_effective();
    const bool wanted = py_truthy(effective.enable);
    bool release_pending = false;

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
    if (effective.enable != acted_enable) {
      if (platform_) {
        const bool done = platform_call([&] {
          return wanted ? platform_->enable(enrolment, *settings) : platform_->release(enrolment, *settings);
        });
        if (done) {
          std::lock_guard<std::mutex> lock(mutex_);
          enable_ = effective.enable;
        } else if (!wanted) {
          release_pending = true;
        }
      }
    } else if (first_begin && !wanted && platform_) {
      // An earlier run may have left the host contained.
      const bool leftover = platform_call([&] { return platform_->state_exists(*settings); });
      if (leftover && !platform_call([&] { return platform_->release(enrolment, *settings); })) {
        release_pending = true;
      }
    }
    if (!check_equal_lists(acted_list, effective.whitelist)) {
      if (platform_ && platform_call([&] { return platform_->whitelist(*settings, effective.whitelist); })) {
        std::lock_guard<std::mutex> lock(mutex_);
        whitelist_addresses_ = effective.whitelist;
      }
    }
    if (wanted || release_pending) {
      const double interval = interval_seconds();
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
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (generation_ != generation || ceased_) return;
    tick_running_ = true;
    tick_thread_ = std::this_thread::get_id();
    enrolment = server_enrolment_;
  }
  bool keep_going = true;
  try {
    if (!enrolment) throw AttributeError("'NoneType' object has no attribute 'fqdn'");
    const Effective effective = read_effective();
    if (platform_) {
      if (py_truthy(effective.enable)) {
        if (platform_->enable(*enrolment, *settings)) {
          std::lock_guard<std::mutex> lock(mutex_);
          enable_ = effective.enable;
        }
      } else if (platform_->release(*enrolment, *settings)) {
        // Released (an override expired, or a release that failed before
        // succeeded now): the chain ends here.
        std::lock_guard<std::mutex> lock(mutex_);
        enable_ = effective.enable;
        keep_going = false;
      }
    }
  } catch (const std::exception& error) {
    _logger_exception(kContainmentUnexpected, error);
  }
  double interval = kDefaultIntervalSeconds;
  if (keep_going) {
    try {
      interval = interval_seconds();
    } catch (const std::exception& error) {
      _logger_exception(kContainmentUnexpected, error);
    }
  }
  TimerPtr armed;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tick_running_ = false;
    tick_thread_ = std::thread::id();
    if (keep_going && generation_ == generation && !ceased_) {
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
    // A tick in its platform call ends before cease returns; it arms nothing.
    wait_for_tick_locked(lock);
  }
  InstrumentAbstract::cease(timeout_s);
}

// ---------------------------------------------------------------------------
// ContainmentWatcherInstrument

ContainmentWatcherInstrument::ContainmentWatcherInstrument(std::shared_ptr<TimerFactory> timers, CheckinPost post)
    : check_update_thread_name(std::string(kClassName) + "-" + std::string(kFacility) + "-Checkin-Timer"),
      timers_(timers ? std::move(timers) : default_timer_factory()),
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
  {
    std::unique_lock<std::mutex> lock(mutex_);
    const std::thread::id self = std::this_thread::get_id();
    check_in_done_.wait(lock, [&] {
      return std::all_of(running_.begin(), running_.end(), [&](const std::thread::id& id) { return id == self; });
    });
    generation = ++generation_;
    ceased_ = false;
  }
  try {
    if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
    const Json value = settings->get("qor.Containment.CheckinIntervalSeconds");
    double interval = kDefaultCheckinIntervalSeconds;
    if (const auto seconds = containment_positive_seconds(value)) {
      interval = *seconds;
    } else {
      const std::string text = qor::py_repr(value);
      bool first_time = false;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        first_time = last_bad_interval_ != text;
        last_bad_interval_ = text;
      }
      // A zero interval would post nonstop.
      if (first_time) {
        _logger_debug("CheckinIntervalSeconds for %s is not a positive number: %s; using %s.", identification(),
                      text, kDefaultCheckinIntervalSeconds);
      }
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      _check_in_interval = interval;
    }
    check_in(generation);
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
    const bool contained = py_truthy(settings->get("qor.Containment.Enabled"));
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
    if (generation_ == generation && !ceased_) {
      std::weak_ptr<InstrumentAbstract> weak = weak_from_this();
      auto fire = [weak, generation] {
        if (auto me = weak.lock()) static_cast<ContainmentWatcherInstrument*>(me.get())->check_in(generation);
      };
      TimerPtr timer = timers_->make_timer(_check_in_interval, std::move(fire), check_update_thread_name);
      if (_check_update_timer) _check_update_timer->cancel();
      _check_update_timer = timer;
      timer->start();
      armed = timer;
    }
  }
  check_in_done_.notify_all();
  if (armed) {
    _logger_debug("Call for %s Check-in Progressing with TimerName(%s) and ThreadId(%s).", identification(),
                  armed->name(), armed->ident());
  }
}

void ContainmentWatcherInstrument::cease(double timeout_s) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    ++generation_;
    ceased_ = true;
    if (_check_update_timer) _check_update_timer->cancel();
    // A check-in posting on another thread ends before cease returns; it
    // arms nothing. A nested cease (on the check-in's own thread) does not
    // wait for itself.
    const std::thread::id self = std::this_thread::get_id();
    const auto others_done = [&] {
      return std::all_of(running_.begin(), running_.end(), [&](const std::thread::id& id) { return id == self; });
    };
    const double bounded = std::isfinite(timeout_s) && timeout_s > 0 ? std::min(timeout_s, 86400.0) : 0.0;
    check_in_done_.wait_for(lock, std::chrono::duration<double>(bounded), others_done);
  }
  InstrumentAbstract::cease(timeout_s);
}

}  // namespace qor
