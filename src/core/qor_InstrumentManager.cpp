#include "core/qor_InstrumentManager.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <ctime>
#include <thread>

#include "common/qor_StopRequest.hpp"
#include "common/qor_errors.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "cues/qor_CueSchema.hpp"

namespace qor {
namespace {

using Facility = std::optional<std::string>;

// The facility as log lines show it ("None" when the instrument has none).
Json facility_arg(const Facility& facility) { return facility ? Json(*facility) : Json(nullptr); }

// A guard for the checked lock.
class Locked {
 public:
  explicit Locked(CheckedMutex& m) : m_(m) { m_.lock(); }
  ~Locked() { m_.unlock(); }
  Locked(const Locked&) = delete;
  Locked& operator=(const Locked&) = delete;

 private:
  CheckedMutex& m_;
};

template <class List>
std::vector<InstrumentPtr>* find_list(List& list, const Facility& facility) {
  for (auto& [key, instruments] : list) {
    if (key == facility) return &instruments;
  }
  return nullptr;
}

}  // namespace

// ---------------------------------------------------------------------------
void CheckedMutex::lock() {
  if (owner_.load() == std::this_thread::get_id()) {
    throw RuntimeError("InstrumentManager lock taken again by the thread that holds it");
  }
  mutex_.lock();
  owner_.store(std::this_thread::get_id());
}

void CheckedMutex::unlock() {
  owner_.store(std::thread::id());
  mutex_.unlock();
}

bool CheckedMutex::held_by_this_thread() const { return owner_.load() == std::this_thread::get_id(); }

// ---------------------------------------------------------------------------
InstrumentManager::InstrumentManager(std::shared_ptr<TimerFactory> timers, LocalClock clock, Sleeper sleeper)
    : timers_(timers ? std::move(timers) : default_timer_factory()),
      clock_(clock ? std::move(clock) : LocalClock([] { return std::chrono::system_clock::now(); })),
      // The wait for delayed begins pauses between its looks; a stop
      // request ends the pause, so a stop during start-up waits for none.
      sleeper_(sleeper ? std::move(sleeper) : Sleeper([](double s) {
        (void)pause_unless_stopped(
            std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s)));
      })),
      delayed_begin_last_time_(clock_().time_since_epoch().count()) {}

// Pending delayed-begin timers call back into the manager: cancel them so
// none fires into a manager that is gone.
InstrumentManager::~InstrumentManager() {
  std::vector<TimerPtr> pending;
  {
    Locked lock(_lock);
    for (const DelayedEntry& entry : _delayed_begin_dict) pending.push_back(entry.timer);
  }
  for (const TimerPtr& timer : pending) timer->cancel();
}

std::string InstrumentManager::py_repr() const {
  return py_sprintf("%s[UserInstrumentCount:%s, InstrumentCount:%s, SupportProviderInstrumentCount:%s]",
                    class_name(), _get_user_instrument_dict_sum_len(), _get_instrument_dict_sum_len(),
                    support_provider_count());
}

std::optional<std::string> InstrumentManager::jettison_bookmark() const {
  std::lock_guard lock(bookmark_mutex_);
  return jettison_bookmark_;
}

void InstrumentManager::set_bookmark(std::string text) {
  std::lock_guard lock(bookmark_mutex_);
  jettison_bookmark_ = std::move(text);
}

void InstrumentManager::recount_locked() {
  long long count = 0;
  for (const auto& [facility, list] : _instrument_dict) count += static_cast<long long>(list.size());
  instrument_count_.store(count);
  long long users = 0;
  for (const auto& [user, facilities] : _user_instrument_dict) {
    for (const auto& [facility, list] : facilities) users += static_cast<long long>(list.size());
  }
  user_count_.store(users);
  support_count_.store(static_cast<long long>(_instrument_support_provider_list.size()));
}

TimePoint InstrumentManager::delayed_begin_last_time() const {
  return TimePoint(TimePoint::duration(delayed_begin_last_time_.load()));
}

std::size_t InstrumentManager::delayed_begin_entries() const {
  Locked lock(_lock);
  return _delayed_begin_dict.size();
}

std::vector<std::pair<std::string, long long>> InstrumentManager::delayed_begin_multipliers() const {
  std::vector<std::pair<std::string, long long>> out;
  for (const auto& [facility, count] : _delayed_begin_multiplier_dict) out.emplace_back(facility.value_or("None"), count);
  return out;
}

std::vector<InstrumentPtr> InstrumentManager::all_instruments() const {
  Locked lock(_lock);
  return _iter_all_instruments();
}

std::string InstrumentManager::local_time_text(TimePoint when) const {
  const std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%I:%M:%S%p", &tm);
  std::string text(buf);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------
// Registration

long long InstrumentManager::_register_in_instrument_dict(const InstrumentPtr& instrument) {
  const Facility facility = instrument->facility();
  Locked lock(_lock);
  std::vector<InstrumentPtr>* list = find_list(_instrument_dict, facility);
  if (list == nullptr) {
    _instrument_dict.emplace_back(facility, std::vector<InstrumentPtr>{});
    list = &_instrument_dict.back().second;
  }
  list->push_back(instrument);
  recount_locked();
  return instrument_count_.load();
}

long long InstrumentManager::_register_in_instrument_support_provider_list(const InstrumentPtr& instrument) {
  Locked lock(_lock);
  _instrument_support_provider_list.push_back(instrument);
  recount_locked();
  return static_cast<long long>(_instrument_support_provider_list.size());
}

long long InstrumentManager::_register_in_user_instrument_dict(const std::string& user_name,
                                                               const InstrumentPtr& instrument) {
  const Facility facility = instrument->facility();
  Locked lock(_lock);
  FacilityList* facilities = nullptr;
  for (auto& [user, list] : _user_instrument_dict) {
    if (user == user_name) facilities = &list;
  }
  if (facilities == nullptr) {
    _user_instrument_dict.emplace_back(user_name, FacilityList{});
    facilities = &_user_instrument_dict.back().second;
  }
  std::vector<InstrumentPtr>* list = find_list(*facilities, facility);
  if (list == nullptr) {
    facilities->emplace_back(facility, std::vector<InstrumentPtr>{});
    list = &facilities->back().second;
  }
  list->push_back(instrument);
  recount_locked();
  return user_count_.load();
}

void InstrumentManager::register_instrument(const InstrumentPtr& instrument) {
  if (!instrument) throw TypeError("register needs an instrument");
  const Facility facility = instrument->facility();
  _logger_debug("Register Instrument with Facility(%s) Progressing.", facility_arg(facility));
  const long long count = dynamic_cast<InstrumentSupportProvider*>(instrument.get()) != nullptr
                              ? _register_in_instrument_support_provider_list(instrument)
                              : _register_in_instrument_dict(instrument);
  _apply_post_register_hooks(instrument);
  _logger_debug("Register Instrument with Facility(%s) and Identity(%s) is Complete with Count(%i).",
                facility_arg(instrument->facility()), instrument->identification(), count);
}

void InstrumentManager::register_user(const std::string& user_name, const InstrumentPtr& instrument) {
  if (!instrument) throw TypeError("register_user needs an instrument");
  _logger_debug("RegisterUserInstrument with UserName(%s) and Facility(%s) Progressing.", user_name,
                facility_arg(instrument->facility()));
  const long long count = _register_in_user_instrument_dict(user_name, instrument);
  _apply_post_register_hooks(instrument);
  _logger_debug("RegisterUserInstrument with UserName(%s) and Facility(%s) and Identity(%s) is Complete with Count(%i).",
                user_name, facility_arg(instrument->facility()), instrument->identification(), count);
}

void InstrumentManager::add_post_register_hook_provider(PostRegisterHookProvider* provider) {
  if (provider == nullptr) throw TypeError("");
  _post_register_hook_provider_list.push_back(provider);
}

void InstrumentManager::post_register_hook(InstrumentAbstract& instrument) {
  if (auto* wants = dynamic_cast<WantsInstrumentManager*>(&instrument)) wants->instrument_manager = this;
}

void InstrumentManager::_apply_post_register_hooks(const InstrumentPtr& instrument) {
  // Index walk: the list does not change during it (the instrument joins
  // only afterwards), and a hook must not register anything.
  for (std::size_t i = 0; i < _post_register_hook_provider_list.size(); ++i) {
    _post_register_hook_provider_list[i]->post_register_hook(*instrument);
  }
  if (auto* provider = dynamic_cast<PostRegisterHookProvider*>(instrument.get())) {
    add_post_register_hook_provider(provider);
  }
  if (dynamic_cast<DelayedBegin*>(instrument.get()) != nullptr) {
    _schedule_delayed_begin(instrument);
    return;
  }
  try {
    instrument->begin();
  } catch (...) {
    _logger_exception(exc_info,
                      "ApplyPostRegisterHooks for %r is Complete with LastStep(Begin) and Facility(%s) and "
                      "UnexpectedException(%s).",
                      *this, facility_arg(instrument->facility()), exception_text(std::current_exception()));
  }
}

// ---------------------------------------------------------------------------
// Delayed begin

void InstrumentManager::_schedule_delayed_begin(const InstrumentPtr& instrument) {
  auto* delayed = dynamic_cast<DelayedBegin*>(instrument.get());
  const std::optional<double> seconds = delayed->delayed_begin_seconds();
  if (!seconds) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
  double delay_seconds = *seconds;
  const Facility facility = instrument->facility();
  if (auto* multiplied = dynamic_cast<MultipliedDelayedBegin*>(instrument.get())) {
    const std::optional<double> multiplier = multiplied->delayed_begin_multiplier();
    if (!multiplier) throw TypeError("float() argument must be a string or a real number, not 'NoneType'");
    long long* stored = nullptr;
    for (auto& [key, count] : _delayed_begin_multiplier_dict) {
      if (key == facility) stored = &count;
    }
    if (stored == nullptr) {
      _delayed_begin_multiplier_dict.emplace_back(facility, 1);
      stored = &_delayed_begin_multiplier_dict.back().second;
    }
    const long long instrument_count = (*stored)++;
    delay_seconds *= *multiplier * static_cast<double>(instrument_count);
  }
  const std::string timer_uuid = new_uuid4();
  const std::string thread_name =
      py_sprintf("%s-%s-%s", class_name(), facility_arg(facility), "DelayedBeginTimer");
  std::weak_ptr<InstrumentAbstract> weak = instrument;
  TimerPtr timer = timers_->make_timer(
      delay_seconds,
      [this, weak, timer_uuid] {
        if (auto held = weak.lock()) _chain(held, timer_uuid);
      },
      thread_name);
  const TimePoint target_time =
      clock_() + std::chrono::duration_cast<TimePoint::duration>(std::chrono::duration<double>(delay_seconds));
  {
    Locked lock(_lock);
    _delayed_begin_dict.push_back({timer_uuid, timer});
    delayed_begin_count_.store(_delayed_begin_dict.size());
  }
  timer->start();
  _logger_debug("InstrumentManagerScheduleDelayedBegin for %s Progressing with TimerName(%s) and ThreadId(%s).",
                identification(), timer->name(), timer->ident());
  _logger_debug("Initialized Timer(%s) for %s in Seconds(%i) with TargetTime(%s).", timer_uuid,
                instrument->identification(), static_cast<long long>(std::trunc(delay_seconds)),
                local_time_text(target_time));
  // Only the registering thread raises it; readers see it atomically.
  if (target_time.time_since_epoch().count() > delayed_begin_last_time_.load()) {
    delayed_begin_last_time_.store(target_time.time_since_epoch().count());
  }
}

void InstrumentManager::_chain(const InstrumentPtr& instrument, const std::string& timer_uuid) {
  bool shutdown = false;
  {
    Locked lock(_lock);
    auto it = std::find_if(_delayed_begin_dict.begin(), _delayed_begin_dict.end(),
                           [&](const DelayedEntry& e) { return e.timer_uuid == timer_uuid; });
    if (it == _delayed_begin_dict.end()) return;
    _delayed_begin_dict.erase(it);
    delayed_begin_count_.store(_delayed_begin_dict.size());
    shutdown = shutdown_started_locked_;
  }
  const Json facility = facility_arg(instrument->facility());
  if (shutdown) {
    // A timer that fired while the shutdown ran must not start its
    // instrument again behind the shutdown's back.
    _logger_debug("DelayedBegin is Complete with Timer(%s) and Facility(%s) and Result(%s).", timer_uuid, facility,
                  "Skipped::Shutdown Started");
    return;
  }
  try {
    instrument->begin();
    cease_if_shutdown_began(instrument);
    _logger_debug("DelayedBegin is Complete with Timer(%s) and Facility(%s) and Result(%s).", timer_uuid, facility,
                  "Success");
  } catch (...) {
    _logger_debug("DelayedBegin is Complete with Timer(%s) and Facility(%s) and Result(UnexpectedException::%s).",
                  timer_uuid, facility, exception_text(std::current_exception()));
  }
}

// The shutdown sets its flag before it ceases anything. A begin that raced
// past the flag check and ran after the shutdown ceased the instrument sees
// the flag here and ceases it again, so nothing is left running.
void InstrumentManager::cease_if_shutdown_began(const InstrumentPtr& instrument) {
  if (!shutting_down_.load()) return;
  _logger_debug("Cease Instrument with Identity(%s) Progressing with Reason(Shutdown Started).",
                instrument->identification());
  instrument->cease(shutdown_timeout_.load());
}

void InstrumentManager::wait_for_delayed_begin(const std::function<bool()>& application_ceasing_check_callable) {
  while (delayed_begin_count_.load() > 0) {
    if (application_ceasing_check_callable && application_ceasing_check_callable()) return;
    const int wait_amount = 3;
    const double seconds_left =
        std::chrono::duration<double>(delayed_begin_last_time() - clock_()).count() + 1.0;
    const bool fraction = std::fabs(seconds_left) < wait_amount;
    const double seconds_to_sleep = fraction ? std::fabs(seconds_left) : wait_amount;
    if (fraction) {
      _logger_debug("Waiting on Delayed Begin with Count(%i) and LastTargetTime(%s) and SecondsToNextCheck(%s).",
                    delayed_begin_count_.load(), local_time_text(delayed_begin_last_time()), seconds_to_sleep);
    } else {
      _logger_debug("Waiting on Delayed Begin with Count(%i) and LastTargetTime(%s) and SecondsToNextCheck(%s).",
                    delayed_begin_count_.load(), local_time_text(delayed_begin_last_time()), wait_amount);
    }
    sleeper_(seconds_to_sleep);
  }
}

// ---------------------------------------------------------------------------
// Restart on a setting change

std::vector<InstrumentPtr> InstrumentManager::_iter_all_instruments() const {
  std::vector<InstrumentPtr> all;
  for (const auto& [user, facilities] : _user_instrument_dict) {
    for (const auto& [facility, list] : facilities) all.insert(all.end(), list.begin(), list.end());
  }
  for (const auto& [facility, list] : _instrument_dict) all.insert(all.end(), list.begin(), list.end());
  all.insert(all.end(), _instrument_support_provider_list.begin(), _instrument_support_provider_list.end());
  return all;
}

std::function<void(ObelonAgentSettings&, const std::string&, const SettingValue&)>
InstrumentManager::change_handler() {
  return [this](ObelonAgentSettings& settings, const std::string& path_name, const SettingValue& value) {
    settings_change_reception_handler(settings, path_name, value);
  };
}

void InstrumentManager::settings_change_reception_handler(ObelonAgentSettings& settings,
                                                          const std::string& path_name,
                                                          const SettingValue& new_value) {
  (void)settings;
  (void)new_value;
  _logger_debug("SettingsChangeReceptionHandler for %r Progressing with PathName(%s).", *this, path_name);
  std::vector<std::pair<std::string, InstrumentPtr>> instruments_to_restart;
  {
    Locked lock(_lock);
    if (shutdown_started_locked_) {
      _logger_debug("Restart Instrument with Dependency(%s) is Complete with LastStep(Release Lock).", path_name);
      return;
    }
    for (const InstrumentPtr& instrument : _iter_all_instruments()) {
      if (dynamic_cast<LazyMarker*>(instrument.get()) != nullptr) continue;
      for (const std::string& key : instrument->dependency_list()) {
        if (key == path_name) {
          instruments_to_restart.emplace_back(key, instrument);
          break;
        }
      }
    }
  }
  if (instruments_to_restart.empty()) {
    _logger_debug("Restart Instrument with Dependency(%s) is Complete with LastStep(Release Lock).", path_name);
    return;
  }
  _logger_debug("Restart Instrument with Dependency(%s) Progressing.", path_name);
  for (const auto& [dependency, instrument] : instruments_to_restart) {
    const Json facility = facility_arg(instrument->facility());
    const std::string identity = instrument->identification();
    _logger_debug("Restart Instrument with Dependency(%s) and Facility(%s) and Identity(%s) Progressing.", dependency,
                  facility, identity);
    if (auto* support = dynamic_cast<InstrumentSupportProvider*>(instrument.get())) support->cease_support();
    // A cease from the instrument's own thread (a setting stored by the
    // instrument itself) does not wait for that thread; see Threaded.
    instrument->cease(3000);
    try {
      if (shutting_down_.load()) {
        // The shutdown began while this restart ran: leave it ceased.
        _logger_debug("Restart Instrument with Dependency(%s) and Facility(%s) and Identity(%s) is Complete with "
                      "Result(%s).",
                      dependency, facility, identity, "Skipped::Shutdown Started");
        continue;
      }
      if (dynamic_cast<HeartbeatInstrumentKind*>(instrument.get()) != nullptr) {
        trigger_heartbeat(true);
      } else {
        instrument->begin();
        cease_if_shutdown_began(instrument);
      }
      _logger_debug("Restart Instrument with Dependency(%s) and Facility(%s) and Identity(%s) is Complete with "
                    "Result(%s).",
                    dependency, facility, identity, "Success");
    } catch (...) {
      _logger_exception(exc_info,
                        "Restart Instrument with Dependency(%s) and Facility(%s) and Identity(%s) is Complete with "
                        "Result(UnexpectedExeception::%s).",
                        dependency, facility, identity, exception_text(std::current_exception()));
    }
  }
  _logger_debug("Restart Instrument with Dependency(%s) is Complete.", path_name);
}

// ---------------------------------------------------------------------------
// Triggers

void InstrumentManager::trigger_informers() {
  // The informers run outside the lock: an informer may store a setting,
  // whose change hook takes the lock.
  std::vector<InstrumentPtr> informers;
  {
    Locked lock(_lock);
    for (const auto& [facility, list] : _instrument_dict) {
      if (facility && facility->rfind("qor.Informers.", 0) == 0) informers.insert(informers.end(), list.begin(), list.end());
    }
  }
  for (const InstrumentPtr& informer : informers) {
    // One failing host query must not keep the other informers from
    // reporting, nor abort the start-up.
    try {
      (*informer)();
    } catch (...) {
      _logger_exception("TriggerInformers for %r Progressing with Identity(%s) and UnexpectedException(%s).", *this,
                        informer->identification(), exception_text(std::current_exception()));
    }
  }
}

void InstrumentManager::trigger_telemetry(const std::optional<std::string>& log_line_leader) {
  std::vector<InstrumentPtr> telemetry;
  {
    Locked lock(_lock);
    for (const auto& [facility, list] : _instrument_dict) {
      if (facility && facility->rfind("qor.Windows.Telemetry", 0) == 0) {
        telemetry.insert(telemetry.end(), list.begin(), list.end());
      }
    }
  }
  for (const InstrumentPtr& instrument : telemetry) {
    if (auto* kind = dynamic_cast<TelemetryInstrumentKind*>(instrument.get())) kind->trigger_telemetry(log_line_leader);
  }
}

InstrumentPtr InstrumentManager::_select_heartbeat() const {
  _logger_debug("SelectHeartbeat for " + identification() + " Progressing.");
  for (const InstrumentPtr& instrument : _instrument_support_provider_list) {
    if (dynamic_cast<HeartbeatInstrumentKind*>(instrument.get()) != nullptr) {
      _logger_debug("SelectHeartbeat for " + identification() + " resulted in Success.");
      return instrument;
    }
  }
  _logger_debug("SelectHeartbeat for " + identification() + " resulted in Failure.");
  return nullptr;
}

void InstrumentManager::trigger_heartbeat(bool start) {
  InstrumentPtr heartbeat;
  {
    Locked lock(_lock);
    heartbeat = _select_heartbeat();
  }
  if (heartbeat) dynamic_cast<HeartbeatInstrumentKind*>(heartbeat.get())->trigger(start);
}

std::set<std::string> InstrumentManager::get_supported_settings() const {
  std::set<std::string> keys;
  for (const std::string& key : HeartbeatInstrumentKind::class_dependency_list()) keys.insert(key);
  std::vector<InstrumentPtr> instruments;
  {
    Locked lock(_lock);
    for (const auto& [facility, list] : _instrument_dict) instruments.insert(instruments.end(), list.begin(), list.end());
    for (const auto& [user, facilities] : _user_instrument_dict) {
      for (const auto& [facility, list] : facilities) instruments.insert(instruments.end(), list.begin(), list.end());
    }
  }
  for (const InstrumentPtr& instrument : instruments) {
    for (const std::string& key : instrument->dependency_list()) keys.insert(key);
  }
  return keys;
}

// ---------------------------------------------------------------------------
// Jettison

void InstrumentManager::jettison_specific(const InstrumentPtr& instrument, double timeout) {
  const Facility facility = instrument->facility();
  {
    Locked lock(_lock);
    std::vector<InstrumentPtr>* list = find_list(_instrument_dict, facility);
    auto it = list ? std::find(list->begin(), list->end(), instrument) : std::vector<InstrumentPtr>::iterator{};
    if (list == nullptr || it == list->end()) {
      Json names = Json::array();
      if (list) {
        for (const auto& member : *list) names.push_back(member->py_repr());
      }
      std::string details = "[";
      for (std::size_t i = 0; i < names.size(); ++i) details += (i ? ", " : "") + names[i].get<std::string>();
      details += "]";
      _logger_debug("JettisonSpecific for %r Progressing with InstrumentFacility(%s) and LastStep(Check Membership) "
                    "and Result(Missing Member) and Details(%s).",
                    *this, facility_arg(facility), details);
    } else {
      list->erase(it);
      recount_locked();
    }
  }
  instrument->cease(timeout);
}

void InstrumentManager::jettison_user(const std::string& user_name, double timeout) {
  std::vector<std::pair<Facility, std::vector<InstrumentPtr>>> facilities;
  bool found = false;
  {
    Locked lock(_lock);
    for (auto it = _user_instrument_dict.begin(); it != _user_instrument_dict.end(); ++it) {
      if (it->first != user_name) continue;
      found = true;
      facilities = it->second;
      if (!facilities.empty()) _user_instrument_dict.erase(it);
      recount_locked();
      break;
    }
  }
  if (!found) {
    _logger_debug("Jettison Instruments with UserName(%s) is Complete with Result(Skipped::No Instruments Registered "
                  "for User).",
                  user_name);
    return;
  }
  _jettison_user(user_name, timeout, std::move(facilities));
}

void InstrumentManager::_jettison_user(const std::string& user_name, double timeout,
                                       std::vector<std::pair<Facility, std::vector<InstrumentPtr>>> facilities) {
  for (const auto& [facility, list] : facilities) {
    _logger_debug("Jettison Instruments with UserName(%s) and Facility(%s) Progressing with Count(%i).", user_name,
                  facility_arg(facility), list.size());
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      set_bookmark("UserName(" + user_name + ") Facility(" + facility.value_or("None") + ") Instrument(" +
                   (*it)->py_repr() + ")");
      (*it)->cease(timeout);
    }
    _logger_debug("Jettison Instruments with UserName(%s) and Facility(%s) is Complete.", user_name,
                  facility_arg(facility));
  }
}

InstrumentManager::FacilityList InstrumentManager::cease_order(FacilityList facilities) {
  const std::size_t count = facilities.size();
  // fed_by[j]: the facilities that feed facility j.
  std::vector<std::vector<std::size_t>> fed_by(count);
  for (std::size_t i = 0; i < count; ++i) {
    for (const InstrumentPtr& instrument : facilities[i].second) {
      for (const std::string& fed : instrument->feeds_list()) {
        for (std::size_t j = 0; j < count; ++j) {
          if (j != i && facilities[j].first == fed) fed_by[j].push_back(i);
        }
      }
    }
  }
  // The earliest registered facility none of whose feeders is still to
  // cease goes next; in a ring no such facility is left, and the earliest
  // of the ring goes.
  std::vector<bool> ceased(count, false);
  FacilityList ordered;
  ordered.reserve(count);
  while (ordered.size() < count) {
    std::size_t next = count;
    for (std::size_t j = 0; j < count && next == count; ++j) {
      if (ceased[j]) continue;
      const bool ready = std::all_of(fed_by[j].begin(), fed_by[j].end(), [&](std::size_t i) { return ceased[i]; });
      if (ready) next = j;
    }
    if (next == count) next = static_cast<std::size_t>(std::find(ceased.begin(), ceased.end(), false) - ceased.begin());
    ceased[next] = true;
    ordered.push_back(std::move(facilities[next]));
  }
  return ordered;
}

void InstrumentManager::jettison_all(double timeout) {
  _logger_debug("Jettison Instruments with Selector(All) Progressing.");
  // The stages keep their order, but the lock is held only to take the
  // snapshot: a cease may store a setting, and the change hook takes the
  // lock. From here on no delayed begin or restart begins an instrument.
  std::vector<InstrumentPtr> support;
  std::vector<TimerPtr> delayed;
  std::vector<std::string> users;
  FacilityList facilities;
  {
    Locked lock(_lock);
    shutdown_started_locked_ = true;
    shutdown_timeout_.store(timeout);
    shutting_down_.store(true);
    support = _instrument_support_provider_list;
    for (const DelayedEntry& entry : _delayed_begin_dict) delayed.push_back(entry.timer);
    // Only the names: each user's registrations stay until that user's turn.
    for (const auto& [user, list] : _user_instrument_dict) {
      if (!list.empty()) users.push_back(user);
    }
    facilities = cease_order(_instrument_dict);
  }

  _logger_debug("Jettison Support Instruments with Stage(One) Progressing.");
  for (auto it = support.rbegin(); it != support.rend(); ++it) {
    set_bookmark(py_sprintf("SupportInstrument(%s)", (*it)->py_repr()));
    if (auto* provider = dynamic_cast<InstrumentSupportProvider*>(it->get())) provider->cease_support();
  }
  _logger_debug("Jettison Support Instruments with Stage(One) is Complete.");

  _logger_debug("Jettison Delayed Begin Progressing with Count(%i).", delayed.size());
  for (const TimerPtr& timer : delayed) timer->cancel();
  _logger_debug("Jettison Delayed Begin is Complete.");

  for (const std::string& user : users) {
    FacilityList list;
    {
      Locked lock(_lock);
      for (auto it = _user_instrument_dict.begin(); it != _user_instrument_dict.end(); ++it) {
        if (it->first != user) continue;
        list = std::move(it->second);
        _user_instrument_dict.erase(it);
        recount_locked();
        break;
      }
    }
    if (list.empty()) continue;
    _logger_debug("Jettison Instruments with UserName(%s) Progressing.", user);
    _jettison_user(user, timeout, std::move(list));
    _logger_debug("Jettison Instruments with UserName(%s) is Complete.", user);
  }

  long long ordinary = 0;
  for (const auto& [facility, list] : facilities) ordinary += static_cast<long long>(list.size());
  _logger_debug("Jettison Instruments Progressing with Count(%i).", ordinary);
  for (const auto& [facility, list] : facilities) {
    _logger_debug("Jettison Instruments with Facility(%s) Progressing with Count(%i).", facility_arg(facility),
                  list.size());
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      const std::string identity = (*it)->identification();
      try {
        set_bookmark("Facility(" + facility.value_or("None") + ") Instrument(" + (*it)->py_repr() + ")");
        (*it)->cease(timeout);
      } catch (...) {
        _logger_exception("Jettison Instrument  with Identity(%s) resulted in an UnexpectedException(%s).", identity,
                          exception_text(std::current_exception()));
      }
    }
    _logger_debug("Jettison Instruments with Facility(%s) is Complete.", facility_arg(facility));
  }

  _logger_debug("Jettison Support Instruments with Stage(Two) Progressing with Count(%i).", support.size());
  for (auto it = support.rbegin(); it != support.rend(); ++it) {
    std::string identity = "<unknown>";
    try {
      identity = (*it)->identification();
      _logger_debug("Jettison Support Instrument  with Identity(%s) Progressing.", identity);
      set_bookmark(py_sprintf("SupportInstrument(%s)", (*it)->py_repr()));
      (*it)->cease(timeout);
    } catch (...) {
      _logger_exception("Jettison Support Instrument  with Identity(%s) resulted in an UnexpectedException(%s).",
                        identity, exception_text(std::current_exception()));
      continue;
    }
    _logger_debug("Jettison Support Instrument  with Identity(%s) is Complete.", identity);
  }
  _logger_debug("Jettison Support Instruments with Stage(Two) is Complete.");
  _logger_debug("Jettison Instruments with Selector(All) is Complete.");
}

}  // namespace qor
