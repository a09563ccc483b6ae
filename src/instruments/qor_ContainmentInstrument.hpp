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
// an earlier run left contained when the enable value is not true (the
// platform tells, wherever the state lived), and so does a `begin` after
// the state path moved to a leftover state. A state path that moves while
// the host is contained takes the state along (begin and tick), so pf's
// earlier status survives for the release; until that move has happened
// (something stands at the new path, its folder cannot be made) the state
// stays where it lies, every platform call uses it there, and each begin
// and tick tries the move again. An
// enable (in `begin` or a tick) that made the platform's state anew holds
// the server's entry alone, so the list acted on is taken as empty then and
// the effective list is put in place again: after a release, and after a
// first contain that failed and that a tick made good.
//
// ContainmentWatcherInstrument: posts the effective value of
// "qor.Containment.Enabled" to the management server at `begin` and every
// "qor.Containment.CheckinIntervalSeconds" seconds; the reply may change the
// containment settings, which restarts the instruments on the check-in's
// thread (a changed interval restarts the watcher itself, nested).
//
// Both read their settings typed: the enable value must be a boolean and
// the address list a list of texts. A value of another kind ("yes", 1, null)
// is refused with one warning line while it stays in place and changes
// nothing: the instrument neither enables nor releases nor replaces the list
// for it, and the watcher goes on posting the last boolean it read.
//
// Thread-safety: each instrument keeps its fields and a generation under one
// mutex that is never held across a platform call or a post. `begin` and
// `cease` bump the generation; a tick or check-in starts its work and arms
// its successor only while its generation is current, so after `cease` no
// tick starts a platform call or arms a timer. `cease` waits for a tick or
// check-in already in progress on another thread at most its timeout (a
// re-assertion can take long: a name lookup of up to 10 s and pfctl calls of
// up to 15 s each); one that outlasts it ends its call on its own and arms
// nothing. `begin` waits for a running tick, so a tick never runs beside a
// `begin`. Timers come
// from a TimerFactory and reach the instrument through weak pointers. A
// failing tick or check-in is logged and its successor armed.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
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

// What the two containment instruments share: the timer factory, one mutex
// over their fields, the generation that `begin` and `cease` bump, and the
// readers of their settings that refuse a value of the wrong kind with one
// line (once while the value stays in place).
template <class Self>
class ContainmentInstrumentBase : public WantsSettings,
                                  public WantsServerInterface,
                                  public Instrument<Self, InstrumentAbstract> {
 public:
  std::string identification() const override { return std::string(Self::kClassName); }

 protected:
  explicit ContainmentInstrumentBase(std::shared_ptr<TimerFactory> timers);

  // The setting `key` when it is a positive, finite number of seconds, else
  // `fallback` (with one debug line per value).
  // A positive value under `floor` is raised to it, with one WARNING line.
  double interval_setting(const std::string& key, double fallback, double floor);
  // `value`, read from the setting `key`, when it is a boolean.
  std::optional<bool> flag_setting(const std::string& key, const Json& value);
  // `value`, read from the setting `key`, when it is a list of texts.
  std::optional<Json> address_list_setting(const std::string& key, const Json& value);
  // How long `cease` waits: `timeout_s` within 0 s .. one day.
  static std::chrono::duration<double> cease_wait(double timeout_s);

  // Whether `text` is new for `key` (it is then remembered); a value that
  // is accepted again clears the note. Each takes mutex_.
  bool first_note(const std::string& key, const std::string& text);
  void clear_note(const std::string& key);

  std::shared_ptr<TimerFactory> timers_;
  mutable std::mutex mutex_;
  std::uint64_t generation_ = 0;
  bool ceased_ = false;

 private:
  std::map<std::string, std::string> notes_;  // under mutex_
};

class ContainmentInstrument : public ContainmentInstrumentBase<ContainmentInstrument> {
 public:
  static constexpr std::string_view kClassName = "ContainmentInstrument";
  static constexpr std::string_view kFacility = "qor.Containment";
  static constexpr double kDefaultIntervalSeconds = 5.0;
  // Each tick runs pfctl.
  static constexpr double kMinIntervalSeconds = 1.0;
  static constexpr std::string_view kStatePathKey = "qor.MacOS.Containment.StatePath";
  static std::vector<std::string> DependencyList() {
    return {"qor.Containment.Enabled", "qor.Containment.WhitelistedAddresses", "qor.Containment.IntervalSeconds",
            "qor.Containment.CheckinIntervalSeconds", "qor.MacOS.Containment.StatePath"};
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

  void begin() override;
  // Stops the ticks; waits at most `timeout_s` for one in progress.
  void cease(double timeout_s) override;
  // One re-assertion tick.
  void operator()() override;

  // Lists of equal length whose sorted copies are equal. Raises TypeError
  // for a value that is not a list.
  static bool check_equal_lists(const Json& list_1, const Json& list_2);

  // "{class}-{facility}-Timer".
  const std::string thread_name;

  // Inspection (tests): the values last acted on, and the timer armed last.
  bool enable_value() const;
  Json whitelist_addresses_value() const;
  TimerPtr current_timer() const;

 private:
  // The effective settings (the "AlsoFile" keys once a file took over); a
  // value of the wrong kind is absent.
  struct Effective {
    std::optional<bool> enable;
    std::optional<Json> whitelist;
  };
  Effective read_effective();
  // The platform's enable on the state at `state_path`. `fresh_state` tells
  // whether it made the state anew (none that loads stood before, one
  // stands after): that state holds the server's entry alone, whatever list
  // was acted on before.
  bool enable_on_platform(const ServerEnrolment& enrolment, const std::string& state_path, bool& fresh_state);
  // Follows the state path in force. When it moved while the host is
  // contained (`contained`), the platform takes the state along; a move
  // that does not happen (one WARNING line per new path and reason) keeps
  // the state's path where the state lies, for every platform call, and is
  // tried again at the next call. Whether the followed path changed (always
  // at the first call).
  bool follow_state_path(bool contained);
  // Where the state lies (the path followed last).
  std::string state_path() const;
  // Arms the next tick of `generation` unless a begin or cease overtook it.
  void arm_locked(std::uint64_t generation, double interval);
  void tick(std::uint64_t generation);
  // Waits until no tick runs on another thread, at most `limit` (none: no
  // limit).
  void wait_for_tick_locked(std::unique_lock<std::mutex>& lock,
                            std::optional<std::chrono::duration<double>> limit = std::nullopt);

  std::shared_ptr<ContainmentPlatform> platform_;
  EnrolmentSource enrolment_source_;

  std::condition_variable tick_done_;
  std::optional<ServerEnrolment> server_enrolment_;
  bool enable_ = false;
  Json whitelist_addresses_ = Json::array();
  TimerPtr _timer;
  bool begun_once_ = false;
  // The state path followed last: where the state lies.
  std::optional<std::string> state_path_;
  bool tick_running_ = false;
  std::thread::id tick_thread_;
  // Serialises begins against each other (never taken by a tick or cease).
  std::mutex begin_mutex_;
};

class ContainmentWatcherInstrument : public ContainmentInstrumentBase<ContainmentWatcherInstrument> {
 public:
  static constexpr std::string_view kClassName = "ContainmentWatcherInstrument";
  static constexpr std::string_view kFacility = "qor.ContainmentWatcher";
  static constexpr double kDefaultCheckinIntervalSeconds = 3600.0;
  // Each check-in is a request to the server.
  static constexpr double kMinCheckinIntervalSeconds = 5.0;
  static std::vector<std::string> DependencyList() { return {"qor.Containment.CheckinIntervalSeconds"}; }

  // The post of one check-in; the default asks the server interface.
  using CheckinPost = std::function<bool(bool contained)>;

  explicit ContainmentWatcherInstrument(std::shared_ptr<TimerFactory> timers = nullptr, CheckinPost post = nullptr);
  ~ContainmentWatcherInstrument() override;

  void begin() override;
  // Stops the check-ins; waits at most `timeout_s` for one in progress.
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
  // Arms the timer of the next check-in of `generation` (mutex_ held).
  TimerPtr arm_locked(std::uint64_t generation);

  CheckinPost post_;

  std::condition_variable check_in_done_;
  TimerPtr _check_update_timer;
  double _check_in_interval = kDefaultCheckinIntervalSeconds;
  // The boolean "qor.Containment.Enabled" held at the last check-in that
  // read one; posted while the setting holds a value of another kind.
  bool contained_ = false;
  // Check-ins running now, and the thread of each (a nested restart runs on
  // the check-in's own thread and must not wait for itself).
  std::vector<std::thread::id> running_;
};

}  // namespace qor
