// Network containment, driven by settings.
//
// ContainmentInstrument: at every `begin` (a restart on a change of one of
// its dependencies) it compares the effective enable value and address list
// (the "AlsoFile" keys once a local override file took over) with what it
// last acted on, and asks the platform to enable, release or replace the
// list; while containment is on, a chain of one-shot timers re-asserts it
// every "qor.Containment.IntervalSeconds" seconds. A tick also reads the
// enable value and releases once it is no longer true (an override that
// expires calls no hook). `enable` and `whitelist_addresses` are stored only
// after their platform call succeeded; a failed release keeps the chain
// armed, so ticks retry it. The first `begin` of a run releases a host that
// an earlier run left contained when the enable value is not true.
//
// ContainmentWatcherInstrument: posts the effective value of
// "qor.Containment.Enabled" to the management server at `begin` and every
// "qor.Containment.CheckinIntervalSeconds" seconds; the reply may change the
// containment settings, which restarts the instruments on the check-in's
// thread (a changed interval restarts the watcher itself, nested).
//
// Thread-safety: each instrument keeps its fields and a generation under one
// mutex that is never held across a platform call or a post. `begin` and
// `cease` bump the generation; a tick or check-in starts its work and arms
// its successor only while its generation is current, and `cease` waits for
// one in progress on another thread, so once `cease` returns no tick starts
// a platform call or arms a timer, and a tick never runs beside a `begin`.
// Timers come from a TimerFactory and reach the instrument through weak
// pointers. A failing tick or check-in is logged and its successor armed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/qor_json.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_threadingtools.hpp"
#include "platform/macos/qor_mac_containment.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "settings/qor_server_enrolment.hpp"

namespace qor {

class ContainmentInstrument : public WantsSettings,
                              public WantsServerInterface,
                              public Instrument<ContainmentInstrument, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ContainmentInstrument";
  static constexpr std::string_view kFacility = "qor.Containment";
  static constexpr double kDefaultIntervalSeconds = 5.0;
  static std::vector<std::string> DependencyList() {
    return {"qor.Containment.Enabled", "qor.Containment.WhitelistedAddresses", "qor.Containment.IntervalSeconds",
            "qor.Containment.CheckinIntervalSeconds"};
  }

  // Where `begin` takes the enrolment record; the default reads the server
  // interface's.
  using EnrolmentSource = std::function<ServerEnrolment()>;

  // The registry makes it with no arguments: real timers and the platform
  // of the running system. Tests hand in fakes.
  explicit ContainmentInstrument(std::shared_ptr<TimerFactory> timers = nullptr,
                                 std::shared_ptr<ContainmentPlatform> platform = nullptr,
                                 EnrolmentSource enrolment = nullptr);
  ~ContainmentInstrument() override;

  std::string identification() const override { return std::string(kClassName); }

  void begin() override;
  void cease(double timeout_s) override;
  // One re-assertion tick.
  void operator()() override;

  // Lists of equal length whose sorted copies are equal. Raises TypeError
  // for a value that is not a list.
  static bool check_equal_lists(const Json& list_1, const Json& list_2);

  // "{class}-{facility}-Timer".
  const std::string thread_name;

  // Inspection (tests).
  Json enable_value() const;
  Json whitelist_addresses_value() const;
  TimerPtr current_timer() const;

 private:
  struct Effective {
    Json enable;
    Json whitelist;
  };
  Effective read_effective() const;
  double interval_seconds();
  // Arms the next tick of `generation` unless a begin or cease overtook it.
  void arm_locked(std::uint64_t generation, double interval);
  void tick(std::uint64_t generation);
  void wait_for_tick_locked(std::unique_lock<std::mutex>& lock);

  std::shared_ptr<TimerFactory> timers_;
  std::shared_ptr<ContainmentPlatform> platform_;
  EnrolmentSource enrolment_source_;

  mutable std::mutex mutex_;
  std::condition_variable tick_done_;
  std::optional<ServerEnrolment> server_enrolment_;
  Json enable_ = false;
  Json whitelist_addresses_ = Json::array();
  TimerPtr _timer;
  std::uint64_t generation_ = 0;
  bool ceased_ = false;
  bool begun_once_ = false;
  bool tick_running_ = false;
  std::thread::id tick_thread_;
  // Serialises begins against each other (never taken by a tick or cease).
  std::mutex begin_mutex_;
  std::optional<std::string> last_bad_interval_;
};

class ContainmentWatcherInstrument : public WantsSettings,
                                     public WantsServerInterface,
                                     public Instrument<ContainmentWatcherInstrument, InstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ContainmentWatcherInstrument";
  static constexpr std::string_view kFacility = "qor.ContainmentWatcher";
  static constexpr double kDefaultCheckinIntervalSeconds = 3600.0;
  static std::vector<std::string> DependencyList() { return {"qor.Containment.CheckinIntervalSeconds"}; }

  // The post of one check-in; the default asks the server interface.
  using CheckinPost = std::function<bool(bool contained)>;

  explicit ContainmentWatcherInstrument(std::shared_ptr<TimerFactory> timers = nullptr, CheckinPost post = nullptr);
  ~ContainmentWatcherInstrument() override;

  std::string identification() const override { return std::string(kClassName); }

  void begin() override;
  void cease(double timeout_s) override;
  // One check-in (the function of every check-in timer).
  void _check_containment_status();

  // "{class}-{facility}-Checkin-Timer".
  const std::string check_update_thread_name;

  // Inspection (tests).
  TimerPtr current_timer() const;
  double check_in_interval() const;

 private:
  void check_in(std::uint64_t generation);
  bool post(bool contained);

  std::shared_ptr<TimerFactory> timers_;
  CheckinPost post_;

  mutable std::mutex mutex_;
  std::condition_variable check_in_done_;
  TimerPtr _check_update_timer;
  double _check_in_interval = kDefaultCheckinIntervalSeconds;
  std::uint64_t generation_ = 0;
  bool ceased_ = false;
  // Check-ins running now, and the thread of each (a nested restart runs on
  // the check-in's own thread and must not wait for itself).
  std::vector<std::thread::id> running_;
  std::optional<std::string> last_bad_interval_;
};

}  // namespace qor
