#include "settings/qor_SettingsStaticLists.hpp"

#include <initializer_list>

#include "settings/qor_SettingsSitePaths.hpp"

namespace qor {

Json text_list(std::initializer_list<const char*> items) {
  Json list = Json::array();
  for (const char* item : items) list.push_back(item);
  return list;
}

namespace {

Json registry_location(const std::string& path, bool watch_subtree = false) {
  Json record = Json::object();
  record["path"] = path;
  record["watch_subtree"] = watch_subtree;
  return record;
}

Json directory_location(const char* directory, bool recursive) {
  Json record = Json::object();
  record["directory"] = directory;
  record["recursive"] = recursive;
  return record;
}

Json suspicious_directory(const char* directory, bool recursive, bool extended) {
  Json record = directory_location(directory, recursive);
  record["extended_extension_blacklist"] = extended;
  return record;
}

Json pattern(const char* regex, int flags) {
  Json record = Json::object();
  record["pattern"] = regex;
  record["flags"] = flags;
  return record;
}

// List M: command names of macOS and Linux.
Json unix_command_names() {
  return text_list({"cd", "curl", "ls", "lsof", "netstat", "perl", "ps", "python", "tail", "tunnelblick", "wget"});
}

Json windows_executable_blacklist() {
  return text_list({"at.exe", "bash.exe", "bginfo.exe", "cbd.exe", "cdb.exe", "certoc.exe", "certreq.exe",
                "certutil.exe", "cmd.exe", "cmstp.exe", "control.exe", "csc.exe", "cscript.exe", "csi.exe",
                "dbghost.exe", "dfsvc.exe", "dnx.exe", "eventcreate.exe", "expand.exe", "findstr.exe", "fsi.exe",
                "GfxDownloadWrapper.exe", "hh.exe", "ieexec.exe", "installutil.exe", "kd.exe", "mavinject32.exe",
                "microsoft.workflow.compiler.exe", "msbuild.exe", "msdt.exe", "mshta.exe", "msiexec.exe",
                "msxsl.exe", "net.exe", "notepad.exe", "ntsd.exe", "obdconf.exe", "powershell.exe", "pwsh.exe",
                "rcsi.exe", "regasm.exe", "regsvcs.exe", "regsvr32.exe", "regsvsc.exe", "replace.exe",
                "rundll32.exe", "syncappvpublishingserver.exe", "texttransform.exe", "tor.exe", "tracker.exe",
                "windbg.exe", "wmic.exe", "wscript.exe", "wsl.exe", "xwizard.exe"});
}

Json windows_parent_executable_blacklist() {
  return text_list({"bash.exe", "bginfo.exe", "cbd.exe", "cdb.exe", "certoc.exe", "certreq.exe", "certutil.exe",
                "cmd.exe", "cmstp.exe", "control.exe", "csc.exe", "cscript.exe", "csi.exe", "dbghost.exe",
                "dfsvc.exe", "dnx.exe", "eventcreate.exe", "expand.exe", "findstr.exe", "fsi.exe",
                "GfxDownloadWrapper.exe", "hh.exe", "ieexec.exe", "installutil.exe", "kd.exe", "mavinject32.exe",
                "microsoft.workflow.compiler.exe", "mmc.exe", "msbuild.exe", "msdt.exe", "mshta.exe",
                "msiexec.exe", "msxsl.exe", "notepad.exe", "ntsd.exe", "obdconf.exe", "powershell.exe",
                "pwsh.exe", "rcsi.exe", "regasm.exe", "regsvcs.exe", "regsvr32.exe", "regsvsc.exe", "replace.exe",
                "rundll32.exe", "srctool.exe", "texttransform.exe", "tor.exe", "tracker.exe", "windbg.exe",
                "wmic.exe", "wscript.exe", "wsl.exe", "xwizard.exe"});
}

// "clview.exe" stands twice, as the Windows agent's list has it.
Json windows_child_executable_whitelist() {
  return text_list({"acrord32.exe", "bbcomm.exe", "chrome.exe", "clview.exe", "clview.exe", "firefox.exe",
                "iexplore.exe", "microsoftedge.exe", "msosync.exe", "msqry32.exe", "x2jobtn6.exe"});
}

Json empty_list() { return Json::array(); }

}  // namespace

const Json& STATIC_SYSTEM_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST() {
  static const Json list = [] {
    Json l = Json::array();
    const std::string run = R"(HKLM:\Software\Microsoft\Windows\CurrentVersion\)";
    for (const char* tail : {"Run", "RunOnce", "RunOnceEx", "RunServices", "RunServicesOnce"}) {
      l.push_back(registry_location(run + tail, std::string(tail) == "RunOnceEx"));
    }
    l.push_back(registry_location(R"(HKLM:\Software\Microsoft\Active Setup\Installed Components)"));
    l.push_back(registry_location(R"(HKLM:\System\CurrentControlSet\Services\VxD)"));
    l.push_back(registry_location(R"(HKLM:\System\CurrentControlSet\Services)", true));
    l.push_back(registry_location(
        R"(HKLM:\System\CurrentControlSet\Services\Winsock2\Parameters\Protocol_Catalog\Catalog_Entries)"));
    l.push_back(registry_location(R"(HKLM:\System\Control\WOW\cmdline)"));
    l.push_back(registry_location(R"(HKLM:\System\Control\WOW\wowcmdline)"));
    l.push_back(registry_location(R"(HKLM:\Software\Microsoft\Windows NT\CurrentVersion\Winlogon\Userinit)"));
    l.push_back(registry_location(R"(HKLM:\Software\Microsoft\Windows\CurrentVersion\ShellServiceObjectDelayLoad)"));
    l.push_back(registry_location(R"(HKLM:\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer\run)"));
    for (const char* root : {R"(HKLM:\Software\Microsoft\Cryptography\)",
                             R"(HKLM:\Software\WOW6432Node\Microsoft\Cryptography\)"}) {
      for (const char* tail : {"OID", "Providers", R"(Providers\Trust)"}) {
        l.push_back(registry_location(std::string(root) + tail));
      }
    }
    l.push_back(registry_location(R"(HKU:\.Default\Software\Microsoft\Windows\CurrentVersion\Run)"));
    l.push_back(registry_location(R"(HKU:\.Default\Software\Microsoft\Windows\CurrentVersion\RunOnce)"));
    l.push_back(registry_location(R"(HKCU:\SOFTWARE\Microsoft\Windows\CurrentVersion\RunOnceEx)", true));
    for (const char* file_type : {"vbsfile", "vbefile", "jsfile", "jsefile", "wshfile", "wsffile", "exefile",
                                  "comfile", "batfile", "scrfile", "piffile"}) {
      l.push_back(registry_location(std::string(R"(HKCR:\)") + file_type + R"(\shell\open\command)"));
    }
    return l;
  }();
  return list;
}

const Json& STATIC_SYSTEM_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST() {
  static const Json list = Json::array({
      directory_location(R"({system_drive}\Documents and Settings\All Users\Start Menu\Programs\Startup)", true),
      directory_location(R"({system_drive}\Windows\Start Menu\Programs\Startup)", true),
      directory_location(R"({system_drive}\Windows\System\iosubsys)", true),
      directory_location(R"({system_drive}\Windows\System\vmm32)", true),
      directory_location(R"({system_drive}\Windows\Tasks)", true),
  });
  return list;
}

const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_REGISTRY_LOCATION_LIST() {
  static const Json list = [] {
    Json l = Json::array();
    const std::string run = R"(HKU:\{account_sid}\Software\Microsoft\Windows\CurrentVersion\)";
    for (const char* tail : {"Run", "RunOnce", R"(RunOnce\Setup)", "RunOnceEx"}) {
      l.push_back(registry_location(run + tail, std::string(tail) == "RunOnceEx"));
    }
    l.push_back(registry_location(R"(HKU:\{account_sid}\Control Panel\Desktop)"));
    l.push_back(registry_location(R"(HKU:\{account_sid}\Software\Microsoft\Windows NT\CurrentVersion\Windows\run)"));
    l.push_back(registry_location(R"(HKU:\{account_sid}\Software\Microsoft\Windows NT\CurrentVersion\Windows\load)"));
    l.push_back(
        registry_location(R"(HKU:\{account_sid}\Software\Microsoft\Windows\CurrentVersion\Policies\Explorer\run)"));
    return l;
  }();
  return list;
}

const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_DIRECTORY_LOCATION_LIST() {
  static const Json list = Json::array({
      directory_location(R"({user_profile}\Start Menu\Programs\Startup)", true),
      directory_location(R"({user_profile}\Startup)", true),
  });
  return list;
}

const Json& STATIC_SYSTEM_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST() {
  static const Json list = Json::array({
      suspicious_directory(R"({system_drive}\Windows\Temp\)", true, true),
      suspicious_directory(R"({system_drive}\Users\Public\)", true, true),
  });
  return list;
}

const Json& STATIC_ACCOUNT_EXECUTABLES_IN_SUSPICIOUS_DIRECTORY_LOCATION_LIST() {
  static const Json list = Json::array({
      suspicious_directory(R"({user_profile}\AppData\Local\Temp\)", true, true),
      suspicious_directory(R"({user_profile}\Downloads\)", true, false),
      suspicious_directory(R"({user_profile}\Desktop\)", true, true),
  });
  return list;
}

const Json& STATIC_OUTBOUND_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST() {
  static const Json list = text_list({"127.0.0.1", "127.0.1.1"});
  return list;
}

const Json& STATIC_HONEYPORT_CONNECTION_REMOTE_ADDRESS_IGNORE_LIST() {
  static const Json list = text_list({"127.0.0.1", "127.0.1.1"});
  return list;
}

const Json& STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_WHITELIST() {
  static const Json list = text_list({R"({system_drive}\Windows\System32\backgroundTaskHost.exe)"});
  return list;
}

const Json& STATIC_SYSMON_IMAGELOAD_MIMIKATZCLEARTEXTEXTRACTION_IMAGE_REGEX_WHITELIST() {
  static const Json list = Json::array({pattern(R"([A-Z]:\\Program Files\\.*)", 0)});
  return list;
}

const Json& STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_WHITELIST() {
  static const Json list = text_list({R"({system_drive}\Windows\System32\ServerManager.exe)",
                                  R"({system_drive}\Windows\System32\mmc.exe)",
                                  R"({system_drive}\Windows\System32\wsmprovhost.exe)",
                                  R"({system_drive}\Windows\SysWOW64\sdiagnhost.exe)"});
  return list;
}

const Json& STATIC_SYSMON_IMAGELOAD_POWERSHELLINJECTION_IMAGE_REGEX_WHITELIST() {
  static const Json list = Json::array({
      pattern(R"([A-Z]:\\Windows\\Microsoft.NET\\Framework(64)?\\v[0-9\.]+\\mscorsvw.exe)", kPatternFlagIgnoreCase),
      pattern(R"([A-Z]:\\Users\\[^\\]*\\AppData\\Local\\Microsoft\\Teams\\current\\Teams.exe)", 0),
      pattern(R"([A-Z]:\\ProgramData\\[^\\]*\\Microsoft\\Teams\\current\\Teams.exe)", 0),
  });
  return list;
}

const Json& OUTBOUND_CONNECTION_STATUS_FILTER_LIST() {
  // The state names of the platform's socket table, every TCP state but LISTEN.
  static const Json list = text_list({"ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                                  "CLOSE", "CLOSE_WAIT", "LAST_ACK", "CLOSING"});
  return list;
}

const Json& STATIC_FILE_BASED_PERSISTENCE_HOOK_WHITELIST() {
  static const Json list = text_list({
      R"(%ProgramFiles%\Windows Sidebar\Sidebar.exe)",
      R"({system_drive}\Windows\SysWOW64\OneDriveSetup.exe)",
      R"({system_drive}\Windows\System32\StikyNot.exe)",
      R"({system_drive}\Program Files\Microsoft Office\Office14\MSOSYNC.EXE)",
      R"({system_drive}\Program Files\Windows Sidebar\Sidebar.exe)",
      R"({system_drive}\Program Files (x86)\QuickTime\QTTask.exe)",
      R"({system_drive}\Program Files (x86)\Google\Drive\googledrivesync.exe)",
      R"({system_drive}\Program Files (x86)\Google\Chrome\Application\chrome.exe)",
  });
  return list;
}

const Json& STATIC_ACCOUNT_PERSISTENCE_HOOK_COMMAND_IGNORE_LIST() {
  static const Json list = text_list({R"({system_drive}\Users\{user_name}\AppData\Local\Microsoft\OneDrive\OneDrive.exe)"});
  return list;
}

const Json& IMAGELOAD_INCLUDE_LIST() {
  static const Json list = text_list({"vaultcli.dll", "mimilib.dll", "mimidrv.dll", "mimilove.dll"});
  return list;
}

const Json& IMAGELOAD_EXCLUDE_LIST() {
  static const Json list = text_list({
      R"(C:\Program Files (x86)\N-able Technologies\Windows Agent\bin\agent.exe)",
      R"(C:\Program Files (x86)\N-able Technologies\Windows Agent\bin\NableSixtyFourBitManager.exe)",
      R"(C:\Windows\Microsoft.NET\Framework\v4.0.30319\mscorsvw.exe)",
      R"(C:\Program Files (x86)\Microsoft SQL Server\140\Tools\Binn\SQLPS.exe)",
  });
  return list;
}

namespace {

// A table in which Linux and macOS share one list and Windows has its own.
PlatformTable windows_and_unix(ListMaker windows, ListMaker unix) {
  return {{"Windows", std::move(windows)}, {"Linux", unix}, {"Darwin", unix}};
}

}  // namespace

const PlatformTable& STATIC_OUTBOUND_CONNECTION_BLACKLISTED_EXECUTABLE_LIST_DICT() {
  static const PlatformTable table = windows_and_unix(windows_executable_blacklist, unix_command_names);
  return table;
}

const PlatformTable& STATIC_OUTBOUND_CONNECTION_BLACKLISTED_PARENT_EXECUTABLES_LIST_DICT() {
  static const PlatformTable table = windows_and_unix(windows_parent_executable_blacklist, unix_command_names);
  return table;
}

const PlatformTable& STATIC_OUTBOUND_CONNECTION_WHITELISTED_CHILD_EXECUTABLES_LIST_DICT() {
  static const PlatformTable table = windows_and_unix(windows_child_executable_whitelist, empty_list);
  return table;
}

const PlatformTable& STATIC_OUTBOUND_CONNECTION_WHITELISTED_PROCESS_COMMAND_LIST_DICT() {
  static const PlatformTable table{
      {"Windows",
       [] { return text_list({R"(C:\windows\system32\rundll32.exe C:\windows\system32\GeneralTel.dll,RunGeneralTelemetry .*)"}); }},
      {"Linux", [] { return text_list({"wget -q -O- http://standards.ieee.org/regauth/oui/oui.txt"}); }},
      {"Darwin", empty_list}};
  return table;
}

const PlatformTable& STATIC_PROCESS_BINARY_NAME_BLACKLIST_DICT() {
  static const PlatformTable table = windows_and_unix(
      [] {
        return text_list({"powershell.exe", "pwsh.exe", "reg.exe", "vssadmin.exe", "ntdsutil.exe", "regsvr32.exe",
                          "mshta.exe", "mavinject.exe", "odbcconf.exe"});
      },
      empty_list);
  return table;
}

const PlatformTable& BLACKLISTED_LISTENING_PORT_LIST_DICT() {
  static const PlatformTable table{{"Windows", [] { return Json::array({7779, 55555}); }}};
  return table;
}

ListMaker platform_mapped_maker(const PlatformTable& table, const std::string& platform, ListMaker fallback) {
  for (const auto& [name, maker] : table) {
    if (name == platform) return maker;
  }
  return fallback;
}

Json load_windows_executable_files_in_suspicious_directories_signature_whitelist() {
  throw NotThisPlatformError(
      "WINDOWS_EXECUTABLE_FILES_IN_SUSPICIOUS_DIRECTORIES_SIGNATURE_WHITELIST belongs to the Windows agent and is "
      "not available on platform " + PLATFORM_SYSTEM());
}

Json load_windows_service_name_literal_whitelist() {
  return text_list({"Adobe Genuine Monitor Service",
                "Adobe Genuine Software Integrity Service",
                "AdobeUpdateService",
                "ampa",
                "Apple KMDF Filter Driver",
                "Apple Lower Filter Driver",
                "Apple Mobile USB Driver",
                "Bluetooth Device (Personal Area Network)",
                "BrHostDrv",
                "Cisco AnyConnect Secure Mobility Agent",
                "Cisco AnyConnect Secure Mobility Client Virtual Miniport Adapter for Windows x64",
                "CrowdStrike Device Control Service",
                "Crowdstrike Falcon",
                "DBUtil_2_3",
                "Docker Desktop Service",
                "FortiClient NDIS 6.3 Packet Filter Service",
                "Fortinet SSL VPN Virtual Ethernet Adapter",
                "Fortinet Virtual Miniport",
                "Fortips",
                "hardlock",
                "ImController Installer Service",
                "Intel(R) Management and Security Application Local Management Service",
                "Intel(R) Management Engine Interface",
                "KProcessHacker3",
                "Lenovo Power Manager Install Helper",
                "LifeCamTrueColor Service",
                "Malwarebytes Anti-Exploit",
                "MBAMFarflt",
                "MBAMProtection",
                "MBAMService",
                "MBAMSwissArmy",
                "MBAMWebProtection",
                "Microsoft Edge Elevation Service",
                "Microsoft Edge Update Service",
                "Net Driver HPZ12",
                "Netwtw06",
                "PCDSRVC",
                "PDQDeployRunner-1",
                "PDQInventoryWakeCommand",
                "Pml Driver HPZ12",
                "PPPoP WAN Adapter",
                "Prolific Serial port WDF driver",
                "Sentinel Fridge",
                "Sentinel HASP Key",
                "Sentinel HL Key",
                "Sentinel USB Key",
                "SonicWall IPsec Driver",
                "SonicWALL Virtual Miniport",
                "Sophos File Scanner Service",
                "tmcomm",
                "USB Audio Driver",
                "USB Scanner Driver",
                "Virtual WiFi Filter Driver",
                "w32time",
                "WebEx Service Host for Support Center",
                "WinRing",
                "WPD File System driver",
                "WSD Print Support",
                "WSD Scan Support",
                "ZeroConfigService"});
}

Json load_windows_service_name_regex_whitelist() {
  return text_list({"RsFx.{4} Driver", "Intel. PROSet/Wireless Service", "MpKsl[A-Za-z0-9]{6,10}$"});
}

Json load_windows_service_file_fullname_literal_whitelist() {
  return text_list({
      R"(C:\Windows\system32\MpEngineStore\MpKslDrv.sys)",
      R"("%windir%\AdminArsenal\PDQInventory-Scanner\service-1\PDQInventory-Scanner-1.exe")",
      R"(\??\C:\ProgramData\scoop\apps\processhacker\2.39\kprocesshacker.sys)",
      R"(AdminArsenal\PDQInventory-Scanner\service-1\PDQInventory-Scanner-1.exe)",
      R"(C:\Program Files (x86)\Common Files\Symantec Shared\EENGINE\eeCtrl64.sys)",
      R"(C:\Program Files (x86)\LogMeIn\x64\RaMaint.exe)",
      R"(C:\Program Files (x86)\Malwarebytes Anti-Exploit\mbae-svc.exe)",
      R"(C:\Program Files (x86)\Malwarebytes Anti-Exploit\mbae64.sys)",
      R"(C:\Program Files (x86)\N-able Technologies\Windows Agent\bin\agent.exe)",
      R"(C:\Program Files (x86)\SolarWinds MSP\CacheService\SolarWinds.MSP.CacheService.exe)",
      R"(C:\Program Files (x86)\Symantec\Symantec Endpoint Protection)",
      R"(C:\Program Files\OrmsteadWorks\Obelon\Agent\owk-obelon-agent-obs.exe)",
      R"(C:\Program Files\OrmsteadWorks\Obelon\Agent\owk-obelon-agent.exe)",
      R"(C:\Program Files\Common Files\Symantec Shared)",
      R"(C:\Program Files\LogMeIn\x64\RaMaint.exe)",
      R"(C:\Program Files\Sophos\Safestore\Safestore64.exe)",
      R"(C:\Program Files\Symantec\Symantec Endpoint Protection)",
      R"(C:\ProgramData\Sophos\Web Intelligence\swi_update_64.exe)",
      R"(c:\programdata\trusteer\rapport\store\exts\rapportms\baseline\rapportiaso64.sys)",
      R"(C:\Windows\Sysmon.exe)",
      R"(C:\Windows\SysmonDrv.sys)",
      R"(C:\Windows\system32\Drivers\iqvw64e.sys)",
      R"(C:\Windows\system32\drivers\LMIInfo.sys)",
      R"(Program Files (x86)\BeAnywhere Support Express\GetSupportService_N-Central)",
      R"(Program Files (x86)\Lenovo\System Update\SUService.exe)",
      R"(Program Files (x86)\Rockwell Software\RSLogixEmulate 5000\)",
      R"(Program Files\BitDefender\Endpoint Security)",
      R"(Program Files\CrowdStrike)",
      R"(Program Files\HP Sure Sense\DeepMgmtService.exe)",
      R"(Program Files\Intel\Intel(R)Management Engine Components\iCLS)",
      R"(Program Files\Lenovo\Lenovo Solution Center\)",
      R"(Program Files\Sophos\Safestore)",
      R"(Program Files\Sophos\Sophos Anti-Virus)",
      R"(ProgramData\Microsoft\Microsoft Antimalware\Definition Updates)",
      R"(SysmonDrv.sys)",
      R"(system32\DRIVERS\farflt.sys)",
      R"(system32\DRIVERS\mbam.sys)",
      R"(system32\DRIVERS\mwac.sys)",
      R"(system32\DRIVERS\savonaccess.sys)",
      R"(system32\Drivers\SEP)",
      R"(system32\DRIVERS\SophosBootDriver.sys)",
      R"(system32\DRIVERS\Teefer.sys)",
      R"(SystemRoot\system32\DRIVERS\BthA2dp.sys)",
      R"(SystemRoot\system32\DRIVERS\BthHfAud.sys)",
      R"(Windows\System32\drivers\crowdstrike)",
  });
}

Json load_windows_service_file_fullname_regex_whitelist() {
  return text_list({R"(C:\\Program Files \(x86\)\\Sophos\\.*)"});
}

Json load_windows_microsoft_office_registry_locations() {
  Json list = Json::array();
  for (const std::string tmpl : {R"(HKU:\{account_sid}\Software\Microsoft\Office\%s)"}) {
    for (const char* office_version : {"14.0", "15.0", "16.0"}) {
      std::string location = tmpl;
      location.replace(location.find("%s"), 2, office_version);
      list.push_back(location);
    }
  }
  return list;
}

Json load_windows_sysmon_registry_locations() {
  Json record = Json::object();
  record["path"] = R"(HKLM:\System\CurrentControlSet\Services\SysmonDrv)";
  record["keys_of_interest"] = text_list({"Parameters"});
  record["vals_of_interest"] = text_list({"Rules"});
  return Json::array({record});
}

}  // namespace qor
