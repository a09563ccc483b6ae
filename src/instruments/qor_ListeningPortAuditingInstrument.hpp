// Reports the host's listening IPv4 TCP sockets whose local port is on
// "qor.Auditing.ListeningPorts.Blacklist": at begin and then every
// "qor.Auditing.ListeningPorts.IntervalSeconds", one cue
// "qor.Auditing.ListeningPorts.Blacklisted" (version 2) per matching socket
// with "process" (its owner) then "connection". An empty or null list (the
// macOS default) builds no thread and reads nothing. The list is written in
// begin before the thread starts and only read by the scans on that thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_state.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "core/qor_IntervalFloor.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

class ListeningPortAuditingInstrument
    : public WantsSettings,
      public Instrument<ListeningPortAuditingInstrument, PeriodicThreaded<CueProducerInstrumentAbstract>> {
 public:
  static constexpr std::string_view kClassName = "ListeningPortAuditingInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.ListeningPorts.Blacklisted";
  static constexpr int kVersion = 2;
  static constexpr std::string_view kIntervalKey = "qor.Auditing.ListeningPorts.IntervalSeconds";
  static constexpr std::string_view kBlacklistKey = "qor.Auditing.ListeningPorts.Blacklist";
  static constexpr double kDefaultIntervalSeconds = 28800.0;
  // A scan reads every socket table of the host.
  static constexpr double kMinIntervalSeconds = 1.0;
  static std::vector<std::string> DependencyList() { return {std::string(kIntervalKey), std::string(kBlacklistKey)}; }

  ListeningPortAuditingInstrument() = default;

  std::optional<int> version() const override { return kVersion; }
  // One scan.
  void operator()() override;

  // The listening sockets with their owners' mappings; a failure of the
  // tables ends the sequence empty (logged).
  std::vector<ConnectionItem> _iter_connections();
  bool _filter_blacklisted(const SocketConnection& entry) const;
  const Json& blacklisted_listening_ports() const { return _blacklisted_listening_ports; }

 protected:
  Json _interval_seconds() const override;
  bool _run_on_start() const override { return true; }
  std::shared_ptr<AgentThread> _construct_thread() override;

 private:
  Json _blacklisted_listening_ports = nullptr;
  mutable IntervalFloor interval_floor_{std::string(kIntervalKey), kMinIntervalSeconds};
};

}  // namespace qor
