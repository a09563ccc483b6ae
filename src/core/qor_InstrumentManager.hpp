// The owner of every instrument of the running agent.
//
// Registration files an instrument (support instruments in their own list,
// the others by facility, per-user ones by user and facility), hands it to
// every post-register hook provider added before it, adopts it as a provider
// when it is one, and begins it at once or from a delayed-begin timer. The
// manager restarts the instruments that depend on a stored setting, triggers
// the informers, the telemetry and the heartbeat, reports the supported
// setting keys and shuts everything down in stages, ceasing a facility only
// after the facilities that feed it.
//
// Instruments are shared (std::shared_ptr); the manager keeps them for its
// life. One non-recursive lock guards the registries; it is a checked lock:
// a thread that takes it twice gets a RuntimeError instead of a deadlock.
// No operation holds the lock while it calls into an instrument (begin,
// cease, cease_support, the call operation), because those may store a
// setting and so re-enter the manager through the change hook. Once the
// staged shutdown has begun, neither a delayed begin nor a restart begins an
// instrument. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "core/qor_IdentifyingClass.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_PostRegisterHookProvider.hpp"
#include "core/qor_threadingtools.hpp"
#include "core/qor_typingtools.hpp"

namespace qor {

class InstrumentManager;
class ObelonAgentSettings;
class SettingValue;

using InstrumentPtr = std::shared_ptr<InstrumentAbstract>;

// The marker of instruments that want the manager; its hook fills it.
class WantsInstrumentManager {
 public:
  virtual ~WantsInstrumentManager() = default;
  InstrumentManager* instrument_manager = nullptr;
};

// The kind of the heartbeat instrument, which the manager finds by type among
// the support instruments and calls with the start flag.
class HeartbeatInstrumentKind {
 public:
  virtual ~HeartbeatInstrumentKind() = default;
  virtual void trigger(bool start) = 0;
  // The heartbeat's one setting: its silence interval.
  static constexpr std::string_view kTimeoutKey = "qor.Application.Heartbeat.TimeoutSeconds";
  // The heartbeat class's dependency list, reported as supported even when
  // no heartbeat is registered.
  static std::vector<std::string> class_dependency_list() { return {std::string(kTimeoutKey)}; }
};

// The kind of telemetry instruments (other platforms only): called with the
// leader text of their log lines.
class TelemetryInstrumentKind {
 public:
  virtual ~TelemetryInstrumentKind() = default;
  virtual void trigger_telemetry(const std::optional<std::string>& log_line_leader) = 0;
};

// A non-recursive mutex that refuses to be locked twice by one thread.
class CheckedMutex {
 public:
  void lock();
  void unlock();
  bool held_by_this_thread() const;

 private:
  std::mutex mutex_;
  std::atomic<std::thread::id> owner_{};
};

class InstrumentManager : public PostRegisterHookProvider,
                          public IdentifyingClass,
                          public LoggingClass,
                          public PyObject {
 public:
  QOR_CLASS_NAME(InstrumentManager)

  using Sleeper = std::function<void(double seconds)>;
  using LocalClock = std::function<TimePoint()>;
  using Facility = std::optional<std::string>;
  // Facilities with their instruments, each in registration order.
  using FacilityList = std::vector<std::pair<Facility, std::vector<InstrumentPtr>>>;

  // `timers`, `clock` and `sleeper` are seams for tests; the defaults are
  // the real timers, the system clock and a real sleep that the process's
  // stop request ends.
  explicit InstrumentManager(std::shared_ptr<TimerFactory> timers = default_timer_factory(),
                             LocalClock clock = nullptr, Sleeper sleeper = nullptr);
  ~InstrumentManager() override;
  InstrumentManager(const InstrumentManager&) = delete;
  InstrumentManager& operator=(const InstrumentManager&) = delete;

  // "InstrumentManager[UserInstrumentCount:0, InstrumentCount:0, SupportProviderInstrumentCount:0]".
  std::string py_repr() const override;

  long long _get_user_instrument_dict_sum_len() const { return user_count_.load(); }
  long long _get_instrument_dict_sum_len() const { return instrument_count_.load(); }
  long long support_provider_count() const { return support_count_.load(); }

  // ---- registration --------------------------------------------------------
  // ("register" is a keyword in C++.)
  void register_instrument(const InstrumentPtr& instrument);
  void register_user(const std::string& user_name, const InstrumentPtr& instrument);
  // Null raises TypeError (no message). The provider must outlive the manager.
  void add_post_register_hook_provider(PostRegisterHookProvider* provider);
  void post_register_hook(InstrumentAbstract& instrument) override;

  // ---- settings changes ------------------------------------------------------
  // The settings object's change hook: restarts every non-lazy instrument
  // whose dependency list names the key. Runs on the storing thread.
  void settings_change_reception_handler(ObelonAgentSettings& settings, const std::string& path_name,
                                         const SettingValue& new_value);
  // The handler in the form the settings object takes.
  std::function<void(ObelonAgentSettings&, const std::string&, const SettingValue&)> change_handler();

  // ---- start-up --------------------------------------------------------------
  // Returns once no delayed begin is pending or the callable answers true.
  void wait_for_delayed_begin(const std::function<bool()>& application_ceasing_check_callable);
  void trigger_informers();
  void trigger_telemetry(const std::optional<std::string>& log_line_leader = std::nullopt);
  void trigger_heartbeat(bool start = true);
  std::set<std::string> get_supported_settings() const;

  // ---- shutdown --------------------------------------------------------------
  void jettison_specific(const InstrumentPtr& instrument, double timeout);
  void jettison_user(const std::string& user_name, double timeout);
  void jettison_all(double timeout);
  // The order in which the staged shutdown ceases the facilities: every
  // facility after each facility whose instruments feed it (`feeds_list`),
  // and otherwise in registration order. Facilities that feed each other
  // in a ring go once no other facility can, in their registration order.
  static FacilityList cease_order(FacilityList facilities);
  std::optional<std::string> jettison_bookmark() const;
  bool shutting_down() const { return shutting_down_.load(); }

  // ---- inspection (tests, reports) -------------------------------------------
  std::size_t delayed_begin_pending() const { return delayed_begin_count_.load(); }
  std::size_t delayed_begin_entries() const;
  TimePoint delayed_begin_last_time() const;
  std::vector<std::pair<std::string, long long>> delayed_begin_multipliers() const;
  // Every registered instrument: per-user, then by facility, then support.
  std::vector<InstrumentPtr> all_instruments() const;

 private:
  struct DelayedEntry {
    std::string timer_uuid;
    TimerPtr timer;
  };

  long long _register_in_instrument_dict(const InstrumentPtr& instrument);
  long long _register_in_instrument_support_provider_list(const InstrumentPtr& instrument);
  long long _register_in_user_instrument_dict(const std::string& user_name, const InstrumentPtr& instrument);
  void _apply_post_register_hooks(const InstrumentPtr& instrument);
  void _schedule_delayed_begin(const InstrumentPtr& instrument);
  void _chain(const InstrumentPtr& instrument, const std::string& timer_uuid);
  // The caller holds the lock.
  std::vector<InstrumentPtr> _iter_all_instruments() const;
  InstrumentPtr _select_heartbeat() const;
  void _jettison_user(const std::string& user_name, double timeout,
                      std::vector<std::pair<Facility, std::vector<InstrumentPtr>>> facilities);
  void cease_if_shutdown_began(const InstrumentPtr& instrument);
  void set_bookmark(std::string text);
  void recount_locked();
  std::string local_time_text(TimePoint when) const;

  std::shared_ptr<TimerFactory> timers_;
  LocalClock clock_;
  Sleeper sleeper_;

  mutable CheckedMutex _lock;
  FacilityList _instrument_dict;
  std::vector<std::pair<std::string, FacilityList>> _user_instrument_dict;
  std::vector<DelayedEntry> _delayed_begin_dict;
  std::vector<InstrumentPtr> _instrument_support_provider_list;
  bool shutdown_started_locked_ = false;  // guarded by _lock

  // Used on the registering thread only.
  std::vector<std::pair<Facility, long long>> _delayed_begin_multiplier_dict;
  std::vector<PostRegisterHookProvider*> _post_register_hook_provider_list;

  // Read without the lock; written under it.
  std::atomic<TimePoint::rep> delayed_begin_last_time_;
  std::atomic<long long> instrument_count_{0};
  std::atomic<long long> user_count_{0};
  std::atomic<long long> support_count_{0};
  std::atomic<std::size_t> delayed_begin_count_{0};
  std::atomic<bool> shutting_down_{false};
  std::atomic<double> shutdown_timeout_{0.0};

  mutable std::mutex bookmark_mutex_;
  std::optional<std::string> jettison_bookmark_;
};

}  // namespace qor
