// The PowerShell process consumer of Windows hosts: accepts every process
// the auditing provider offers whose name begins with "powershell.exe" or
// "pwsh.exe" (any letter case) and reports it as a
// "qor.Auditing.Processes.PowerShell" cue (version 2), either always or only
// when its command line holds a built-in suspicious string, as
// "qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled"
// selects. Its support check passes only where the host system is
// "Windows", so the registry never creates it on the macOS agent; nothing
// else in it depends on the host.
//
// No thread of its own: filter and call run on the provider's thread, begin
// and cease on the manager's. The readiness flag is atomic.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_pytext.hpp"
#include "core/qor_InstrumentAbstract.hpp"
#include "core/qor_InstrumentMixin.hpp"
#include "instruments/qor_ProcessAuditingProviderInstrument.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// The answer of the name test.
class PowerShellProcessAuditingResult : public PyObject {
 public:
  explicit PowerShellProcessAuditingResult(bool selected, std::optional<std::string> reason = std::nullopt)
      : selected(selected), reason(std::move(reason)) {}
  static PowerShellProcessAuditingResult Report(std::optional<std::string> reason = std::nullopt) {
    return PowerShellProcessAuditingResult(true, std::move(reason));
  }
  static PowerShellProcessAuditingResult Ignore(std::optional<std::string> reason = std::nullopt) {
    return PowerShellProcessAuditingResult(false, std::move(reason));
  }
  // "<PowerShellProcessAuditingResult with Selected(True) and Reason(...)>"
  std::string py_repr() const override;

  bool selected;
  std::optional<std::string> reason;
};

// The name test of a process record mapping.
PowerShellProcessAuditingResult audit_for_powershell_process(const Json& process);

// The command-line text the suspicious-string test searches: a list as
// Python writes a list of texts, a text unchanged.
std::string powershell_command_line_text(const Json& cmdline);

class PowerShellProcessAuditingInstrument
    : public WantsSettings,
      public ProcessAuditingConsumerInstrumentAbstract,
      public Instrument<PowerShellProcessAuditingInstrument, CueProducerInstrumentAbstract> {
 public:
  static constexpr std::string_view kClassName = "PowerShellProcessAuditingInstrument";
  static constexpr std::string_view kFacility = "qor.Auditing.Processes.PowerShell";
  static constexpr int kVersion = 2;
  static std::vector<std::string> DependencyList() {
    return {"qor.Auditing.Processes.PowerShell.Disabled", "qor.Auditing.Processes.Provider",
            "qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled"};
  }
  // Supported only where the host system is "Windows".
  static InstrumentSupportCheckResult check_support(ObelonAgentSettings& settings);

  std::optional<int> version() const override { return kVersion; }
  bool is_rule_set_updated() override { return false; }
  bool ready_to_consume_process() override { return _is_ready_to_consume_process.load(); }
  bool filter_process(const Json& process) override;
  void begin() override;
  void consume(const Json& process) override;
  void cease(double timeout_s) override { (void)timeout_s; }

  // The cue data of a record.
  static Json cue_data_of(const Json& process);

 private:
  std::atomic<bool> _is_ready_to_consume_process{true};
};

}  // namespace qor
