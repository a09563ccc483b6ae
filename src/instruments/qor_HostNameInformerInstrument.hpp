// The host name informer: reports the host's name and fully qualified name
// (facility "qor.Informers.HostName", cue version 2) once from the start-up
// trigger and then once per interval. A one-shot timer drives it (Periodic),
// re-armed at the end of every report; the interval is the setting
// "qor.Informers.HostName.IntervalSeconds", read at every begin and every
// re-arm. A value that is not a positive finite number arms the default
// 86400.0 instead (one debug line per bad value): zero would report without
// pause and a text would end the reports for good.
//
// Thread-safety: reports run on the trigger's thread and on timer threads;
// a small mutex guards the interval and the last bad value. The informer
// catches nothing: a failing report reaches whoever ran it.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_dataclasstools.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {
namespace host_name_informer {

// The cue data. On macOS the last four fields are null (they carry the
// NetBIOS facts on other platforms).
struct CueDataSchema {
  std::string hostname;
  std::string fqdn;
  Json netbios = nullptr;
  Json server = nullptr;
  Json domain = nullptr;
  Json workstation = nullptr;
  QOR_RECORD(CueDataSchema, hostname, fqdn, netbios, server, domain, workstation)
};

}  // namespace host_name_informer

class HostNameInformerInstrument
    : public WantsSettings,
      public Instrument<HostNameInformerInstrument, Periodic<CueProducerInstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "HostNameInformerInstrument";
  static constexpr std::string_view kFacility = "qor.Informers.HostName";
  static constexpr int kVersion = 2;
  static constexpr std::string_view kIntervalKey = "qor.Informers.HostName.IntervalSeconds";
  static constexpr double kDefaultIntervalSeconds = 86400.0;
  static constexpr double kMinIntervalSeconds = 60.0;
  static std::vector<std::string> DependencyList() { return {}; }

  HostNameInformerInstrument() = default;

  std::optional<int> version() const override { return kVersion; }
  // Reads the interval, then arms the timer.
  void begin() override;
  // One report, then the re-arm.
  void operator()() override;

  // The interval the last begin read, in seconds.
  double interval_seconds() const;

 protected:
  std::optional<TimeDelta> _interval() const override;
  bool _run_on_start() const override { return false; }

 private:
  mutable std::mutex interval_mutex_;
  TimeDelta _interval_setting = std::chrono::hours(24);
  std::optional<std::string> last_bad_interval_;
  IntervalFloor interval_floor_{std::string(kIntervalKey), kMinIntervalSeconds};
};

}  // namespace qor
