/*
 * Picks PowerShell processes out of the records the auditing provider offers and turns them into
 * cues. The provider calls filter_process first, which tests only the process name, and later
 * hands an accepted record to consume, which builds the cue data and decides from the settings and
 * the command line whether a cue goes out. The atomic flag set by begin tells the provider whether
 * to offer records at all.
 */
#include "instruments/qor_PowerShellProcessAuditingInstrument.hpp"

#include "common/qor_mapping.hpp"
#include "cues/qor_whitelist_cue.hpp"
#include "platform/qor_PlatformFacts.hpp"

namespace qor {

namespace {

// Entries must stay lower case, because the name is lowered before it is compared with them.
constexpr std::string_view kBlacklist[] = {"powershell.exe", "pwsh.exe"};

Json member_or_none(const Json& process, const char* key) {
  const auto it = process.find(key);
  return it == process.end() ? Json() : *it;
}

}  // namespace

std::string PowerShellProcessAuditingResult::py_repr() const {
  return "<PowerShellProcessAuditingResult with Selected(" + std::string(selected ? "True" : "False") +
         ") and Reason(" + reason.value_or("None") + ")>";
}

PowerShellProcessAuditingResult audit_for_powershell_process(const Json& process) {
  const Json name = process.is_object() ? member_or_none(process, "name") : Json();
  if (!name.is_string() || name.get_ref<const std::string&>().empty())
    return PowerShellProcessAuditingResult::Ignore("ProcessName is None");
  const std::string& text = name.get_ref<const std::string&>();
  std::string lowered = text;
  // Only ASCII letters are folded, so the result does not depend on the locale.
  for (char& c : lowered)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  for (auto prefix : kBlacklist) {
    // A match at position 0 is a prefix test: "PowerShell.EXE" and "powershell.exe.bak" match,
    // "my-pwsh.exe" does not. The reason text keeps the original spelling.
    if (lowered.rfind(prefix, 0) == 0)
      return PowerShellProcessAuditingResult::Report("ProcessName::" + text + " is Blacklisted");
  }
  return PowerShellProcessAuditingResult::Ignore("ProcessName::" + text + " is not Blacklisted");
}

std::string powershell_command_line_text(const Json& cmdline) {
  if (cmdline.is_string()) return cmdline.get<std::string>();
  return py_repr(cmdline);
}

InstrumentSupportCheckResult PowerShellProcessAuditingInstrument::check_support(ObelonAgentSettings& settings) {
  (void)settings;
  if (platform_facts().system != "Windows") return InstrumentSupportCheckResult_Obstructed("Host Platform is Not Windows");
  return InstrumentSupportCheckResult_Supported;
}

bool PowerShellProcessAuditingInstrument::filter_process(const Json& process) {
  _logger_verbose("Filter for %s Progressing.", identification());
  const PowerShellProcessAuditingResult result = audit_for_powershell_process(process);
  if (!result.selected) {
    _logger_verbose("Filter for %s is Complete with FilterResult(%s).", identification(), result);
    return false;
  }
  _logger_debug("Filter for %s is Complete with FilterResult(%s).", identification(), result);
  return true;
}

void PowerShellProcessAuditingInstrument::begin() {
  if (!settings) throw AttributeError("'NoneType' object has no attribute 'get'");
  if (py_truthy(settings->get("qor.Auditing.Processes.PowerShell.Disabled", false))) {
    _logger_debug("Begin for %r is Complete with Result(Instrument Disabled).", *this);
    // The flag starts out true, so it must be cleared here or a disabled instrument would still be
    // offered records.
    _is_ready_to_consume_process = false;
    return;
  }
  _is_ready_to_consume_process = true;
  Instrument::begin();
}

Json PowerShellProcessAuditingInstrument::cue_data_of(const Json& process) {
  Json data = Json::object();
  for (const char* key : {"pid", "ppid", "create_time", "username", "name", "exe"})
    data[key] = member_or_none(process, key);
  Json cmdline = member_or_none(process, "cmdline");
  // A missing or null command line becomes an empty list, while the provider's text "unknown"
  // stays a text.
  data["cmdline"] = cmdline.is_null() ? Json::array() : cmdline;
  data["cwd"] = member_or_none(process, "cwd");
  Json connections = Json::array();
  const Json conns = member_or_none(process, "net_connections");
  if (conns.is_array()) {
    for (const Json& entry : conns) {
      std::optional<Json> mapping = map_psutil_pconn_to_dict(entry);
      // An entry without a mapping leaves a null in its place, so the list keeps the length and
      // order of the input.
      connections.push_back(mapping ? std::move(*mapping) : Json());
    }
  }
  data["connections"] = std::move(connections);
  return data;
}

void PowerShellProcessAuditingInstrument::consume(const Json& process) {
  Json cue_data = cue_data_of(process);
  // Without settings, or with the filter left on, the command line decides. A record that yields
  // no cue still returns normally, so the provider counts it as consumed.
  bool report = settings &&
                py_truthy(settings->get("qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled", false));
  if (!report) {
    const WhitelistRegex tester(SUSPICIOUS_STRING_REGEX());
    report = tester.whitelist_test_str(powershell_command_line_text(cue_data["cmdline"]));
  }
  if (report) _produce_cue(std::move(cue_data));
}

}  // namespace qor
