// The catalogue of built-in defaults: one resolver per setting key, in
// catalogue order. Resolvers run on a key's first read (see
// ObelonAgentSettings); nothing here runs at construction except the
// platform choice of the mapped lists and the candidate paths of the
// first-existing-file defaults.
#include <functional>
#include <string>

#include "common/qor_logging.hpp"
#include "common/qor_user_agent.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"

namespace qor {

// A result of 0 means that the count is unknown; the subscription pool size below turns it into an
// OSError.
unsigned logical_processor_count_for_settings();

namespace {

using Resolver = std::function<SettingValue()>;

// The lambda owns the value and its call operator is const, so each run copies the value into a
// new SettingValue and leaves the stored one intact for the next run.
Resolver fixed(Json value) {
  return [value = std::move(value)] { return SettingValue(value); };
}

// A fresh sequence: every call hands out its own copy of the list.
Resolver fresh(Json list) { return fixed(std::move(list)); }

// A module list: the value of the constant at the time of the read.
Resolver constant(const Json& (*list)()) {
  // Only the function pointer is captured. The list is fetched by reference when the resolver runs
  // and copied into the SettingValue, so a holder of the value does not share storage with the
  // constant.
  return [list] { return SettingValue(list()); };
}

// The name is stored and the full path is formed when the resolver runs, so building the catalogue
// does not ask for the site data folder. The two log variants below work the same way.
Resolver site_data(std::string name) {
  return [name = std::move(name)] { return SettingValue(get_site_data_path(name)); };
}

Resolver site_logs(std::string name) {
  return [name = std::move(name)] { return SettingValue(get_site_logs_path(name)); };
}

Resolver site_debug_logs(std::string name) {
  return [name = std::move(name)] { return SettingValue(get_site_debug_logs_path(name)); };
}

// Joins the name to the executable's folder at the read, with no test here that the file exists.
// Use first_existing_beside_executable where the default should depend on the file being there.
Resolver executable_directory_path(std::string name) {
  return [name = std::move(name)] { return SettingValue(get_sys_executable_directory_path(name)); };
}

// The candidate is formed now, when the catalogue is built; the file test
// runs at the first read.
Resolver first_existing_beside_executable(const std::string& name) {
  // The list has a single candidate, since try_select_first_existing_file takes a list. A file
  // that appears after the catalogue is built but before the first read is still seen by the test.
  std::vector<std::string> candidates{get_sys_executable_directory_path(name)};
  return [candidates = std::move(candidates)] { return SettingValue(try_select_first_existing_file(candidates)); };
}

// Takes a plain function that returns its list by value, whereas constant takes one that returns a
// reference. The load runs inside the resolver, so its cost and its failures fall on the read and
// not on the building of the catalogue.
Resolver loader(Json (*load)()) {
  return [load] { return SettingValue(load()); };
}

// The platform's maker is picked from the table while the catalogue is built, and the resolver
// keeps only that maker. The list itself is made anew each time the resolver runs.
Resolver mapped(const PlatformTable& table, const std::string& platform) {
  ListMaker maker = platform_mapped_maker(table, platform, [] { return Json::array(); });
  return [maker = std::move(maker)] { return SettingValue(maker()); };
}


}  // namespace

// Starts a new tree and registers each key with its resolver. The set of keys is the same on every
// platform: Windows, Linux and MacOS keys are added everywhere, and the platform changes only some
// of the values. A new key needs one add call, or add_path if its value is a path that a part of
// the agent uses.
void ObelonAgentSettings::build_resolution_dict() {
  resolution_dict_ = std::make_unique<SettingsNode>();
  const std::string platform = PLATFORM_SYSTEM();
  // For values that are not held paths: no shape is passed on, so add_default uses its own
  // defaults for the rest.
  auto add = [this](std::string_view key, Resolver resolver) { add_default(key, std::move(resolver)); };
  // A path key's default names a folder unless its shape says a file. What
  // the shape names beside the path goes with it wherever a value moves it.
  auto add_path = [this](std::string_view key, Resolver resolver, PathShape shape = {}) {
    // The shape is taken by value and moved on, so the shared shapes declared below are copied for
    // each key and stay usable for the next one.
    add_default(key, std::move(resolver), std::move(shape));
  };
  // A path key that no part of the agent reads: its values hold nothing.
  auto add_unread_path = [this](std::string_view key, Resolver resolver) {
    // The final false is what sets these keys apart from the ones registered through add_path; the
    // shape is the plain folder shape.
    add_default(key, std::move(resolver), PathShape{}, false);
  };
  const PathShape file = PathShape::a_file();
  // The log rotates into numbered copies, and the update script's logs lie
  // beside it (its own with numbered copies, and the old ones the update
  // instrument prunes).
  PathShape log_file = PathShape::a_file();
  // For a log at logs/a.log this covers logs/a.log.1, logs/a.log.2 and so on. The companions are
  // looked for in the same folder, so logs/owk-obelon-agent_update.log and names that begin with
  // logs/owk-obelon-agent_update- belong to the log too.
  log_file.numbered_copies = true;
  log_file.companions = {"owk-obelon-agent_update.log"};
  log_file.companion_prefixes = {"owk-obelon-agent_update-"};
  PathShape state_file = PathShape::a_file();
  // The suffix is appended to the whole file name, so the file set aside lies next to the state
  // file and is covered by the same registration. Using the constant keeps this in step with the
  // other users of that suffix.
  state_file.suffixes = {std::string(kContainmentAsideSuffix)};

  // ---- Application -----------------------------------------------------------
  add_path("qor.Application.Authorization.Token.Path", site_data("tbf"), file);
  // No shape is given, so this default names a folder, while the token path above passes the file
  // shape and must end in a file name.
  add_path("qor.Application.Cues.Dismissed.Path", site_data("Cache"));
  add("qor.Application.Cues.Dismissed.MaxInBytes", fixed(200000000));
  add("qor.Application.Cues.Queue.MaxCount", fixed(10000));
  add("qor.Application.Cues.Queue.ChunkSize", fixed(130));
  add_path("qor.Application.Cues.Queue.Path", site_data("Cues"));
  // 43200 seconds are 12 hours; the other defaults of 43200 in this catalogue are the same span.
  add("qor.Application.CuePrefiltering.Definitions.MaxIntervalSeconds", fixed(43200));
  add_path("qor.Application.CuePrefiltering.Definitions.Path", site_data("cue_prefilters.json"), file);
  // The default is an empty string here but null for the ETags of the scanning templates and the
  // Sysmon configuration. Both are false in a truth test, yet their type names differ ("str" and
  // "NoneType"), so code that compares them must not mix them up.
  add("qor.Application.CuePrefiltering.Definitions.LastETag", fixed(""));
  add("qor.Application.CuePrefiltering.Destinations", fresh(Json::array()));
  add("qor.Application.CuePrefiltering.DisableMatching", fixed(false));
  add("qor.Application.Debug.Authorization.Enabled", fixed(false));
  add("qor.Application.Debug.Configuration.Enabled", fixed(false));
  add("qor.Application.Debug.Cues.Enabled", fixed(false));
  // The helper site_debug_logs needs a file name, so a lambda is used to return the folder itself.
  add_path("qor.Application.Debug.Log.Path", [] { return SettingValue(get_site_debug_logs_path()); });
  add("qor.Application.Debug.TipSets.Enabled", fixed(false));
  add("qor.Application.Debug.ScanningTemplates.Enabled", fixed(false));
  add("qor.Application.Debug.ScanningRuleSet.Enabled", fixed(false));
  add("qor.Application.Debug.ScanningInstanceStatus.Enabled", fixed(false));
  add("qor.Application.Debug.Update.Enabled", fixed(false));
  add("qor.Application.Debug.SysmonConfig.Enabled", fixed(false));
  add("qor.Application.Debug.CuePrefilteringDefinitions.Enabled", fixed(false));
  // The decimal point matters: JSON integers and reals are kept apart, so 3600.0 has the type name
  // "float" and 3600 would have "int". Keep the form of a number when changing its value.
  add("qor.Application.Heartbeat.TimeoutSeconds", fixed(3600.0));
  add("qor.Application.Http.TimeoutSeconds", fixed(30));
  add("qor.Application.Http.UserAgentString", [] { return SettingValue(get_user_agent()); });
  add_path("qor.Application.Log.Path", site_logs(LOG_FILE_FULLNAME()), log_file);
  add("qor.Application.Log.MaxBytes", fixed(20000000));
  add("qor.Application.Log.MaxCount", fixed(12));
  // The cast stores the level as an integer, so the setting holds a number and not a level name.
  add("qor.Application.Log.Level", [] { return SettingValue(static_cast<int>(DEBUG)); });
  add("qor.Application.Log.UseVerboseFormatTemplate", fixed(false));
  add("qor.Application.Log.ToConsole", fixed(false));
  add("qor.Application.Log.UseEliot", fixed(false));
  // The count is asked for at the read, and an unknown count fails that read instead of falling
  // back to a size. One processor gives a pool of 1 and two or more give 2, so a machine with 16
  // still gets 2.
  add("qor.Application.Multiprocessing.Subscription.PoolSize", [] {
    const unsigned count = logical_processor_count_for_settings();
    if (count == 0) throw OSError("Unable to determine the logical processor count");
    return SettingValue(2 <= count ? 2 : 1);
  });
  add("qor.Application.Multiprocessing.Scanning.PoolSize", fixed(1));
  add_path("qor.Application.Ssl.Certs.Path", site_data("crt"), file);
  // The resolver keeps a plain pointer to this settings object, so it must not run after the
  // object is destroyed or moved elsewhere. The context is built when the key is resolved, not
  // while the catalogue is being filled.
  add("qor.Application.Ssl.Context", [this] { return SettingValue(build_ssl_context()); });
  add("qor.Application.Ssl.Secure", fixed(true));
  add_path("qor.Application.Update.Path", site_data("Updates"));
  // 86400 seconds are one day.
  add("qor.Application.Update.IntervalSeconds", fixed(86400));

  // ---- Auditing --------------------------------------------------------------
  add("qor.Auditing.ConnectedUser.IntervalSeconds", fixed(60));
  add("qor.Auditing.GroupMembership.Domain.IntervalSeconds", fixed(60.0));
  add("qor.Auditing.GroupMembership.Domain.SelectedGroupNameList",
      fresh(text_list({"Domain Admins", "Enterprise Admins", "Schema Admins"})));
  add("qor.Auditing.GroupMembership.Local.IntervalSeconds", fixed(60.0));
  add("qor.Auditing.GroupMembership.Local.SelectedGroupNameList", fresh(text_list({"Administrators"})));
  // These are the names of Windows SID types as text, not their numeric values, so a consumer has
  // to compare names.
  add("qor.Auditing.GroupMembership.Local.SelectedSidTypeList", fresh(text_list({"SidTypeUser", "SidTypeGroup"})));
  add("qor.Auditing.GroupMembership.Local.Disabled", fixed(false));
  // 28800 seconds are 8 hours.
  add("qor.Auditing.ListeningPorts.IntervalSeconds", fixed(28800));
  add("qor.Auditing.ListeningPorts.Blacklist", mapped(BLACKLISTED_LISTENING_PORT_LIST_DICT(), platform));
  add("qor.Auditing.OutboundConnections.Aggregation.BatchAttemptMax", fixed(3));
  add("qor.Auditing.OutboundConnections.Disabled", fixed(false));
  // The platform is asked again at the read instead of using the local variable above. Linux gets
  // 60 seconds and every other system, macOS included, gets 5.
  add("qor.Auditing.Processes.IntervalSeconds", [] { return SettingValue(PLATFORM_SYSTEM() == "Linux" ? 60 : 5); });
  add("qor.Auditing.Processes.Disabled", fixed(false));
  add("qor.Auditing.Processes.PowerShell.Disabled", fixed(false));

  // ---- Containment -----------------------------------------------------------
  add("qor.Containment.Enabled", fixed(false));
  // An empty array, not null, so a reader can loop over the default without a separate check for a
  // missing list.
  add("qor.Containment.WhitelistedAddresses", fresh(Json::array()));
  add("qor.Containment.IntervalSeconds", fixed(5));
  add("qor.Containment.CheckinIntervalSeconds", fixed(3600));
  add("qor.Containment.AlsoFileContainment", fixed(false));
  add("qor.Containment.AlsoFileEnabled", fixed(false));
  add("qor.Containment.AlsoFileWhitelistedAddresses", fresh(Json::array()));

  // ---- DynamicEventLog ---------------------------------------------------------
  // The location is the data directory itself: a path text, which the
  // catalogue can hold and hash, where a path function has no value form.
  add_unread_path("qor.DynamicEventLog.LastRunTimestampLocation", [] { return SettingValue(get_site_data_path()); });
  add("qor.DynamicEventLog.MaxIntervalSeconds", fixed(43200));
  add("qor.DynamicEventLog.MaxHistorySeconds", fixed(43200));
  add_unread_path("qor.DynamicEventLog.Path", site_data("del"));

  // ---- Exporting ---------------------------------------------------------------
  add("qor.Exporting.Enabled", fixed(false));
  // This is the same default folder as that of qor.Application.Debug.Log.Path, so a change to one
  // key's default separates the two.
  add_path("qor.Exporting.Path", [] { return SettingValue(get_site_debug_logs_path()); });

  // ---- Filtering ---------------------------------------------------------------
  add("qor.Filtering.OutboundConnections.RemoteAddressWhitelist",
      constant(STATIC_OUTBOUND_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST));
  // Unlike the address whitelist above, which is one list for all systems, this list depends on
  // the platform chosen when the catalogue was built.
  add("qor.Filtering.OutboundConnections.ProcessBinaryBlacklist",
      mapped(STATIC_OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_LIST_DICT(), platform));
  add("qor.Filtering.OutboundConnections.ParentProcessBinaryBlacklist",
      mapped(STATIC_OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLES_LIST_DICT(), platform));
  add("qor.Filtering.OutboundConnections.ChildProcessBinaryWhitelist",
      mapped(STATIC_OUTBOUND_CONNECTION_WHITELISTED_CHILD_EXECUTABLES_LIST_DICT(), platform));
  add("qor.Filtering.OutboundConnections.ProcessCommandWhitelist",
      mapped(STATIC_OUTBOUND_CONNECTION_WHITELISTED_PROCESS_COMMAND_LIST_DICT(), platform));
  add("qor.Filtering.OutboundConnections.StatusFilterList", constant(OUTBOUND_CONNECTION_STATUS_FILTER_LIST));
  add("qor.Filtering.ProcessAuditing.ProcessBinaryNameBlacklist",
      mapped(STATIC_PROCESS_BINARY_NAME_BLACKLIST_DICT(), platform));

  // ---- Honeyport ---------------------------------------------------------------
  add("qor.Honeyport.ConnectionAttempt.Aggregation.BatchAttemptMax", fixed(3));
  add("qor.Honeyport.ConnectionAttempt.Aggregation.BatchIntervalSeconds", fixed(240));
  add("qor.Honeyport.ConnectionAttempt.Disabled", fixed(false));
  add("qor.Honeyport.ConnectionAttempt.Listener.HostAddress", fixed("0.0.0.0"));
  add("qor.Honeyport.ConnectionAttempt.Listener.PollIntervalSeconds", fixed(0.3));
  // The cast makes the default a real number, in line with the 0.3 of the poll interval, whatever
  // type the constant has.
  add("qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds",
      [] { return SettingValue(static_cast<double>(TwoMinutes_InSeconds)); });
  add("qor.Honeyport.ConnectionAttempt.RemoteAddressWhitelist",
      constant(STATIC_HONEYPORT_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST));
  // JSON has no tuples, so each range is an array of two integers with the lower port first.
  add("qor.Honeyport.RangeTupleList",
      fresh(Json::array({Json::array({30, 50}), Json::array({500, 700}), Json::array({1300, 1430}),
                         Json::array({11000, 12000}), Json::array({15000, 20000})})));
  // Most of these ports cut holes into the default ranges: 43 lies in 30 to 50, 512, 513, 636 and
  // 691 in 500 to 700, 1352 in 1300 to 1430, and 16992 in 15000 to 20000. Port 9100 lies in none
  // of them, so it matters only once the ranges are changed to include it.
  add("qor.Honeyport.RangeBlacklist", fresh(Json::array({43, 512, 513, 636, 691, 1352, 9100, 16992})));

  // ---- IdentityToggleDomainUser ------------------------------------------------
  add("qor.IdentityToggleDomainUser.Enabled", fixed(true));
  add("qor.IdentityToggleDomainUser.IntervalSeconds", fixed(300));

  // ---- Informers -----------------------------------------------------------------
  add("qor.Informers.HostName.IntervalSeconds", fixed(86400.0));

  // ---- MacOS -----------------------------------------------------------------------
  add_path("qor.MacOS.Containment.StatePath", site_data("containment_state"), state_file);

  // ---- Protecting ------------------------------------------------------------------
  add("qor.Protecting.Rules.ExemptionList", fresh(Json::array()));
  add("qor.Protecting.Rules.TerminateList", fresh(Json::array()));
  add("qor.Protecting.Rules.SuspensionList", fresh(Json::array()));
  add("qor.Protecting.Rules.NotificationList", fresh(Json::array()));

  // ---- Scanning --------------------------------------------------------------------
  add("qor.Scanning.Disabled", fixed(false));
  add("qor.Scanning.Zadazad.Disabled", fixed(false));
  add("qor.Scanning.RuleSets.Disabled", fixed(false));
  // 360 seconds are 6 minutes, the lower bound that goes with the 12 hours on the next line.
  add("qor.Scanning.RuleSets.MinIntervalSeconds", fixed(360));
  add("qor.Scanning.RuleSets.MaxIntervalSeconds", fixed(43200));
  add("qor.Scanning.Templates.Disabled", fixed(false));
  add("qor.Scanning.Templates.LastETag", fixed(nullptr));
  add("qor.Scanning.Templates.MaxIntervalSeconds", fixed(43200));
  add("qor.Scanning.Zozid.Base.MinimumTimeBetweenIterationsInSeconds", fixed(1.0));
  // 2000000000 still fits a signed 32-bit integer, whose largest value is 2147483647. A consumer
  // that narrows the value to 32 bits would break with a larger limit.
  add("qor.Scanning.Zozid.FileHashSha256.MaxFileSizeInBytes", fixed(2000000000));

  // ---- Subscription ----------------------------------------------------------------
  add("qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.Disabled", fixed(false));
  add("qor.Subscription.PowerShell.Engine.ScriptBlockCompiled.FilterDisabled", fixed(false));
  add("qor.Subscription.Security.LogonSuccess.RemoteAdminCodeExec.Disabled", fixed(false));
  add("qor.Subscription.Security.ProcessCreationSuccess.Disabled", fixed(false));

  // ---- TipSets -----------------------------------------------------------------------
  add("qor.TipSets.Update.MaxIntervalSeconds", fixed(43200.0));
  // The records are built inside the resolver, so each run returns a new array. The order of the
  // source calls is the order of the array.
  add("qor.TipSets.Sources", [] {
    Json sources = Json::array();
    auto source = [&](const char* ident, const char* name, const char* path) {
      Json record = Json::object();
      record["ident"] = ident;
      record["name"] = name;
      record["source"] = path;
      sources.push_back(std::move(record));
    };
    // The third argument is a path without scheme or host, so a consumer has to join it to a
    // server address before use.
    source("tor_exitnode_list", "Tor Exit Node List", "/api/tips/quillbarn/tor");
    source("quillbarn_banlist", "Quillbarn Banlist", "/api/tips/quillbarn/banlist");
    source("alienvault_ip_rep", "Alienvault Ip Reputation Database", "/api/tips/alienvault/data");
    source("moss_heron", "Moss Heron", "/api/tips/moss_heron");
    return SettingValue(std::move(sources));
  });

  // ---- Observer ----------------------------------------------------------------------
  add("qor.Observer.Enabled", fixed(false));

  // ---- Linux ---------------------------------------------------------------------------
  add_path("qor.Linux.Watcher.LogFile.AuthLog.Path", [] {
    return SettingValue(try_select_first_existing_file({"/var/log/auth.log", "/var/log/secure"}));
  }, file);
  add_path("qor.Linux.Containment.StatePath", site_data("containment_state"), state_file);

  // ---- Watcher ---------------------------------------------------------------------------
  add("qor.Watcher.Directory.Executable.Suspicious.AMSI_Disabled", fixed(true));
  add("qor.Watcher.Directory.Executable.Suspicious.Disabled", fixed(false));
  add("qor.Watcher.Directory.Executable.Suspicious.Early_PreFilter_Disabled", fixed(false));
  // A similar key with a Windows prefix is added near the end of this method. The two are separate
  // entries, and setting one leaves the other as it was.
  add("qor.Watcher.Registry.PersistenceHook.Disabled", fixed(false));

  // ---- Windows ---------------------------------------------------------------------------
  add("qor.Windows.Auditing.DoublePulsar.Smb.Enabled", fixed(true));
  add("qor.Windows.Auditing.DoublePulsar.Smb.IntervalSeconds", fixed(0));
  add("qor.Windows.Auditing.DoublePulsar.Smb.HostAddress", fixed("127.0.0.1"));
  add("qor.Windows.Auditing.DoublePulsar.Smb.AutoClean", fixed(true));

  add_path("qor.Windows.Augmentation.Sysmon.Binary.Path", executable_directory_path("sysmon.exe"), file);
  add_path("qor.Windows.Augmentation.Sysmon.Log.Path", site_logs("sysmon.log"), file);
  add_path("qor.Windows.Augmentation.Sysmon.Configuration.Path", site_data("sysmon.xml"), file);
  add("qor.Windows.Augmentation.Sysmon.Configuration.Sha256", fixed(nullptr));
  add("qor.Windows.Augmentation.Sysmon.Configuration.LastETag", fixed(nullptr));
  // A duration and not a number: the 12 hours become 43200000000 microseconds in the
  // DurationSettingValue. Calling json() on it raises TypeError, so readers must go through
  // as<DurationSettingValue>(). The key therefore has no unit in its name.
  add("qor.Windows.Augmentation.Sysmon.Configuration.MaxInterval", [] {
    return SettingValue(std::make_shared<const DurationSettingValue>(std::chrono::hours(12)));
  });
  // Added with add although it is a path, so no path shape is registered for it; the same goes for
  // the driver path below. The raw string literal keeps the backslashes as written.
  add("qor.Windows.Augmentation.Sysmon.Installed.Binary.Path", fixed(R"(C:\Windows\Sysmon.exe)"));
  add("qor.Windows.Augmentation.Sysmon.Installed.Driver.Name", fixed("SysmonDrv"));
  add("qor.Windows.Augmentation.Sysmon.Installed.Driver.Path", fixed(R"(C:\Windows\SysmonDrv.sys)"));
  add("qor.Windows.Augmentation.Sysmon.Installed.Service.Name", fixed("Sysmon"));

  add_path("qor.Windows.Containment.FirewallDefaultOutboundAction.Path", site_data("fdoa"), file);
  add_path("qor.Windows.Containment.RoutingState.Path", site_data("rbcm"), file);

  // Loader defaults run their load function when the key is resolved, so a list that nobody reads
  // is not loaded.
  add("qor.Windows.Filtering.ExecutablesInSuspiciousDirectories.SignerSerialNumberWhitelist",
      loader(load_windows_executable_files_in_suspicious_directories_signature_whitelist));
  add("qor.Windows.Filtering.Services.ServiceNameWhitelist", loader(load_windows_service_name_literal_whitelist));
  add("qor.Windows.Filtering.Services.ServiceNameRegexWhitelist", loader(load_windows_service_name_regex_whitelist));
  add("qor.Windows.Filtering.Services.ServiceFileFullnameWhitelist",
      loader(load_windows_service_file_fullname_literal_whitelist));
  add("qor.Windows.Filtering.Services.ServiceFileFullnameRegexWhitelist",
      loader(load_windows_service_file_fullname_regex_whitelist));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.MimikatzCleartextExtraction.ImageWhitelist",
      constant(STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_WHITELIST));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.MimikatzCleartextExtraction.ImageRegexWhitelist",
      constant(STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_REGEX_WHITELIST));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.MimikatzCleartextExtraction.Disabled", fixed(false));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.PowerShellInjection.ImageWhitelist",
      constant(STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_WHITELIST));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.PowerShellInjection.ImageRegexWhitelist",
      constant(STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_REGEX_WHITELIST));
  add("qor.Windows.Filtering.Sysmon.ImageLoad.PowerShellInjection.Disabled", fixed(false));

  add("qor.Windows.ImageFileExecutionOptionsInjection.Disabled", fixed(false));

  add("qor.Windows.Impersonation.Debugger.Disabled", fixed(false));
  add_path("qor.Windows.Impersonation.Debugger.OllyDbg.Binary", first_existing_beside_executable("OLLYDBG.EXE"), file);
  add("qor.Windows.Impersonation.Debugger.OllyDbg.Disabled", fixed(false));
  add_path("qor.Windows.Impersonation.Debugger.ImmunityDebugger.Binary",
           first_existing_beside_executable("ImmunityDebugger.exe"), file);
  add("qor.Windows.Impersonation.Debugger.ImmunityDebugger.Disabled", fixed(false));
  add_path("qor.Windows.Impersonation.Debugger.WinDbg.Binary", first_existing_beside_executable("windbg.exe"), file);
  add("qor.Windows.Impersonation.Debugger.WinDbg.Disabled", fixed(false));
  add("qor.Windows.Impersonation.VirtualMachine.AccountList",
      fresh(text_list({"MALTEST", "TEQUILABOOMBOOM", "SANDBOX", "VIRUS", "MALWARE"})));

  add("qor.Windows.Informers.GroupPolicyAuditPolicies.IntervalSeconds", fixed(86400));
  add("qor.Windows.Informers.SecurityCenterHealth.IntervalSeconds", fixed(43200));

  add("qor.Windows.NotificationAreaIcon.AppName", fixed("owk-obelon-agent-nai.exe"));
  // The value is the executable's folder, so it carries no file shape. The program's file name is
  // the separate AppName setting above.
  add_path("qor.Windows.NotificationAreaIcon.AppPath", [] { return SettingValue(get_sys_executable_directory_path()); });
  add("qor.Windows.NotificationAreaIcon.Enabled", fixed(true));

  add_path("qor.Windows.RegistryModificationRecord.Path", site_data("rmr"), file);

  // Decoy account names of our own choosing.
  add("qor.Windows.Seeding.Honeytoken.Broadcast.AccountList",
      fresh(text_list({"svc_backupvault", "svc_reportsync", "svc_printrelay"})));
  add("qor.Windows.Seeding.Honeytoken.Broadcast.Disabled", fixed(false));
  add("qor.Windows.Seeding.Honeytoken.Broadcast.IntervalSeconds", fixed(1800));
  // This list shares no name with the broadcast list above, so an account name seen later points
  // to one of the two features. Keep the lists apart when adding names.
  add("qor.Windows.Seeding.Honeytoken.Process.AccountList",
      fresh(text_list({"adm_fieldops", "adm_netcore", "svc_patchrun", "svc_ledgerdb"})));
  add_path("qor.Windows.Seeding.Honeytoken.Process.Binary", first_existing_beside_executable("owk-obelon-apis.exe"), file);

  // One row for each telemetry block, so the loop below can register the same group of keys for
  // each. A new block needs only a new row.
  struct TelemetryBlock {
    const char* name;
    const char* log_file;
    // Tells whether the block gets an IntervalSeconds key; without it the key is absent from the
    // catalogue, not zero.
    bool has_interval;
  };
  for (const TelemetryBlock& block : {TelemetryBlock{"Thread", "windows-thread-telemetry.log", true},
                                      TelemetryBlock{"BlockTimer", "windows-blocktimer-telemetry.log", false},
                                      TelemetryBlock{"StateSize", "windows-statesize-telemetry.log", false}}) {
    // The Thread row gives qor.Windows.Telemetry.Thread.Disabled, .IntervalSeconds, .Log.Path,
    // .Log.MaxBytes, .Log.MaxCount and .Log.Level. The other two rows give five keys each, which
    // makes 16 in all.
    const std::string prefix = std::string("qor.Windows.Telemetry.") + block.name;
    // The key is a view of a temporary string that ends with this statement, so add_default must
    // keep its own copy of the text. Telemetry starts disabled in all three blocks.
    add(prefix + ".Disabled", fixed(true));
    if (block.has_interval) add(prefix + ".IntervalSeconds", fixed(600));
    add_path(prefix + ".Log.Path", site_debug_logs(block.log_file), file);
    add(prefix + ".Log.MaxBytes", fixed(8000000));
    add(prefix + ".Log.MaxCount", fixed(10));
    // These logs start at INFO, while the agent's own log starts at DEBUG.
    add(prefix + ".Log.Level", [] { return SettingValue(static_cast<int>(INFO)); });
  }

  add("qor.Windows.Watcher.Directory.Executable.Suspicious.Account.LocationList",
      constant(STATIC_ACCOUNT_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST));
  add("qor.Windows.Watcher.Directory.Executable.Suspicious.System.LocationList",
      constant(STATIC_SYSTEM_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST));
  // A pair in array form, read by position: the path pattern first, then a flag. The
  // {user_profile} part is stored as plain text and is not replaced here, so the consumer has to
  // fill it in for each account.
  add("qor.Windows.Watcher.Directory.FileModification.Honeyfile.Account.PathTuple",
      fixed(Json::array({R"({user_profile}\Documents\HoneyFolder)", true})));
  // The contents are raw bytes, which have no JSON form, so they travel as a BytesSettingValue and
  // json() raises TypeError for them. They are wrapped at the read.
  add("qor.Windows.Watcher.Directory.FileModification.Honeyfile.Contents", [] {
    return SettingValue(std::make_shared<const BytesSettingValue>(HONEYFILE_CONTENTS_RAW()));
  });
  add("qor.Windows.Watcher.Directory.FileModification.Honeyfile.Name", fixed("HoneyFile_DONT_OPEN.docx"));
  add("qor.Windows.Watcher.Directory.FileModification.Honeyfile.Disabled", fixed(false));
  add("qor.Windows.Watcher.Directory.PersistenceHook.Account.LocationList",
      constant(STATIC_ACCOUNT_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST));
  // The registry key for account hooks further down uses the same constant, and the two System
  // ignore lists share another one. Editing a constant changes the defaults of both keys, while
  // setting one key changes that key alone.
  add("qor.Windows.Watcher.Directory.PersistenceHook.Account.IgnoreList",
      constant(STATIC_ACCOUNT_PERSISTENCE_HOOK_COMMAND_IGNORE_LIST));
  add("qor.Windows.Watcher.Directory.PersistenceHook.System.LocationList",
      constant(STATIC_SYSTEM_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST));
  add("qor.Windows.Watcher.Directory.PersistenceHook.System.IgnoreList",
      constant(STATIC_FILE_BASED_PERSISTENCE_HOOK_WHITELIST));
  add("qor.Windows.Watcher.Registry.PersistenceHook.Account.LocationList",
      constant(STATIC_ACCOUNT_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST));
  add("qor.Windows.Watcher.Registry.PersistenceHook.Account.IgnoreList",
      constant(STATIC_ACCOUNT_PERSISTENCE_HOOK_COMMAND_IGNORE_LIST));
  add("qor.Windows.Watcher.Registry.PersistenceHook.System.LocationList",
      constant(STATIC_SYSTEM_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST));
  add("qor.Windows.Watcher.Registry.PersistenceHook.System.IgnoreList",
      constant(STATIC_FILE_BASED_PERSISTENCE_HOOK_WHITELIST));
  add("qor.Windows.Watcher.Registry.PersistenceHook.Disabled", fixed(false));
  // Plain values like every other fixed default, so they read as 1800 and 2.
  add("qor.Windows.Watcher.Registry.PersistenceHook.CheckTimeout", fixed(1800));
  add("qor.Windows.Watcher.Registry.PersistenceHook.RapidThreshold", fixed(2));
  add("qor.Windows.Watcher.Registry.OutlookHomePageAttack.Account.Disabled", fixed(false));
  add("qor.Windows.Watcher.Registry.OutlookHomePageAttack.Account.LocationList",
      loader(load_windows_microsoft_office_registry_locations));
  add("qor.Windows.Watcher.Registry.Sysmon.Disabled", fixed(false));
  // The locations come from a load function at the read, as for the Outlook list above, and not
  // from a constant.
  add("qor.Windows.Watcher.Registry.Sysmon.LocationList", loader(load_windows_sysmon_registry_locations));
}

}  // namespace qor
