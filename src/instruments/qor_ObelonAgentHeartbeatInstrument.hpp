// The heartbeat: a one-shot silence timer that makes sure the management
// server hears from the agent at least once per timeout. Every cue
// transaction attempt restarts it (`defib`); when it runs out it produces
// one "Beat." cue and arms itself again, whatever becomes of the beat (a
// diverted or dropped beat attempts no transaction that would re-arm it).
//
// A support instrument: the manager switches it on with the start trigger
// once every instrument is registered, stops its support first and ceases
// it last at teardown. The timeout is "qor.Application.Heartbeat.TimeoutSeconds",
// read at every arming; a value that is not a positive number arms the
// catalogue default 3600.0 instead (logged once per bad value).
//
// Thread-safety: one mutex guards the fields and a generation counter;
// `begin`, `defib` and `cease` may run on any threads at once. The old timer
// is cancelled and waited for outside the mutex, and an arming only happens
// when no later `begin` or `cease` has started meanwhile, so at most one
// timer counts down and none is armed by a `begin` that a `cease` overtook.
// Blocking: `cease` (and so `defib`) waits for a timer whose callback is
// handing its beat to the cue consumer; callers must not hold a lock that
// the consumer takes. The instrument itself catches nothing.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentManager.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "core/qor_threadingtools.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

#include "server/qor_ObelonServerInterface.hpp"

namespace qor {

class ObelonAgentHeartbeatInstrument
    : public WantsSettings,
      public InstrumentSupportProvider,
      public HeartbeatInstrumentKind,
      public ServerHeartbeatKind,
      public Instrument<ObelonAgentHeartbeatInstrument, CueProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "ObelonAgentHeartbeatInstrument";
  static constexpr std::string_view kFacility = "qor.Heartbeat";
  static constexpr int kVersion = 2;
  // "{class}-{facility}-Timer".
  static constexpr std::string_view kTimerName = "ObelonAgentHeartbeatInstrument-qor.Heartbeat-Timer";
  using HeartbeatInstrumentKind::kTimeoutKey;
  // The catalogue default, armed in place of a value that is not a positive number.
  static constexpr double kDefaultTimeoutSeconds = 3600.0;
  static constexpr double kMinTimeoutSeconds = 1.0;
  static std::vector<std::string> DependencyList() { return class_dependency_list(); }

  using UtcClock = std::function<std::chrono::system_clock::time_point()>;
  using TimePoint = std::chrono::system_clock::time_point;

  // The registry makes it with no arguments; tests hand in fake timers and
  // a fake UTC clock. Without a factory, every arming runs on one thread of
  // the instrument's own, so restarting the timer at each cue starts none.
  explicit ObelonAgentHeartbeatInstrument(std::shared_ptr<TimerFactory> timers = nullptr,
                                          UtcClock utc_clock = nullptr);
  ~ObelonAgentHeartbeatInstrument() override;

  std::optional<int> version() const override { return kVersion; }
  // "ObelonAgentHeartbeatInstrument[Started:False, CurrentTimeout:None, TempTimeoutUntil:None]".
  std::string identification() const override;

  // Stores a temporary interval and its expiry (UTC); arms nothing.
  void set_temp_timeout(std::optional<double> interval, std::optional<TimePoint> finaltime);
  // Clears an expired temporary interval.
  void _check_temp_timeout();
  // Arms a fresh timer when started (cancelling and waiting for the old one).
  void begin() override;
  // The timer's function: clears the timer and beats.
  void _tachycardia();
  // The call operation: start true switches the heartbeat on; every call
  // produces one beat; the timer is never touched.
  void call(bool start);
  void operator()() override { call(false); }
  // cease, then begin: restarts the silence timer.
  void defib() override;
  // Switches the heartbeat off; an armed timer keeps counting.
  void cease_support() override;
  // Cancels the current timer and waits for its thread; `timeout_s` is not used.
  void cease(double timeout_s) override;
  void cease() { cease(0.0); }

  // The manager's start trigger.
  void trigger(bool start) override { call(start); }

  // The server interface's form: a temporary interval of `seconds` until one
  // minute from now.
  void set_temp_timeout(double seconds) override;

  // Inspection (tests).
  bool started() const;
  bool armed() const;
  std::optional<double> current_timeout_interval() const;

 private:
  std::string identification_locked() const;
  void check_temp_timeout_locked(std::string& expired_line);
  double choose_interval_locked();
  // Makes and starts a fresh timer; `_rhythm` holds none still counting.
  void arm_locked();
  TimePoint now() const;

  std::shared_ptr<TimerFactory> timers_;
  UtcClock utc_clock_;

  mutable std::mutex mutex_;
  TimerPtr _rhythm;
  // The timer whose callback ran last (its thread may still be handing over the beat).
  TimerPtr _firing;
  bool _started = false;
  std::optional<double> _curr_timeout_interval;
  std::optional<double> _temp_timeout_interval;
  std::optional<TimePoint> _temp_timeout_finaltime;
  // Bumped by every begin and cease; an arming whose begin was overtaken is dropped.
  std::uint64_t generation_ = 0;
  // The text of the last bad interval logged, so each bad value is logged once.
  std::optional<std::string> last_bad_interval_;
  IntervalFloor timeout_floor_{std::string(kTimeoutKey), kMinTimeoutSeconds};
};

// "%I:%M:%S%p" of a UTC time, lower-cased ("03:04:05pm").
std::string heartbeat_clock_text(std::chrono::system_clock::time_point when);
// str(datetime) of a naive UTC time: "2024-01-02 15:04:05[.123456]".
std::string heartbeat_datetime_text(std::chrono::system_clock::time_point when);

}  // namespace qor
