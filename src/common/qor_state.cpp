#include "common/qor_state.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <unordered_map>

#include "common/qor_StopRequest.hpp"
#include "common/qor_errors.hpp"
#include "common/qor_util.hpp"
#include "platform/macos/qor_mac_state.hpp"
#include "platform/qor_HostResolver.hpp"
#include "platform/qor_LoginSessions.hpp"

namespace qor {
namespace {

// The test-installed facts source; a function-local static so that callers
// from other modules' static initialisation find it constructed.
struct FactsSource {
  std::mutex mutex;
  std::function<PlatformFacts()> source;
};
FactsSource& facts_source() {
  static FactsSource holder;
  return holder;
}

PlatformFacts query_facts() {
  std::function<PlatformFacts()> source;
  {
    std::lock_guard lock(facts_source().mutex);
    source = facts_source().source;
  }
  return source ? source() : platform_facts();
}

DurableCache<bool>& win_cache() {
  static DurableCache<bool> cache([] { return std::optional<bool>(query_facts().system == "Windows"); });
  return cache;
}
DurableCache<bool>& nix_cache() {
  static DurableCache<bool> cache([] { return std::optional<bool>(query_facts().system == "Linux"); });
  return cache;
}
DurableCache<bool>& mac_cache() {
  static DurableCache<bool> cache([] { return std::optional<bool>(query_facts().system == "Darwin"); });
  return cache;
}
DurableCache<bool>& bits_cache() {
  static DurableCache<bool> cache([] { return std::optional<bool>(query_facts().pointer_bits == 64); });
  return cache;
}

// The distribution's name from os-release; the Linux friendly name serves
// development builds only.
std::string linux_friendly_name() {
  std::ifstream file(host_path("/etc/os-release"));
  std::string line;
  while (std::getline(file, line)) {
    if (!line.starts_with("PRETTY_NAME=")) continue;
    std::string value = line.substr(12);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return value;
  }
  return "<Unknown>";
}

NetworkInterfaceDict filter_family(const NetworkInterfaceDict& interfaces, int family) {
  NetworkInterfaceDict filtered;
  filtered.reserve(interfaces.size());
  for (const NetworkInterface& nic : interfaces) {
    NetworkInterface kept{nic.name, {}};
    for (const InterfaceAddress& record : nic.addresses) {
      if (record.family == family) kept.addresses.push_back(record);
    }
    filtered.push_back(std::move(kept));
  }
  return filtered;
}

bool contains(const std::vector<std::string>& list, const std::string& text) {
  return std::find(list.begin(), list.end(), text) != list.end();
}

}  // namespace

const LoggingModule& state_logger() {
  static const LoggingModule logger("qor_state");
  return logger;
}

// --- platform tests and host names ---

// A boolean is never "no value", so each first answer stays stored.
bool platform_system_is_win() { return *win_cache()(); }
bool platform_system_is_nix() { return *nix_cache()(); }
bool platform_system_is_mac() { return *mac_cache()(); }
bool is_64bit() { return *bits_cache()(); }

std::string get_hostname() { return default_host_resolver()->hostname(); }

std::string get_fqdn() {
  if (platform_system_is_win()) {
    state_logger().debug("GetFqdn is Complete with Details(Windows GetComputerNameDnsFullyQualified).");
    throw NotImplementedError("the Windows host-state module is not part of this agent");
  }
  if (platform_system_is_mac()) {
    state_logger().debug("GetFqdn is Complete with Details(macOS GetComputerNameDnsFullyQualified).");
    return get_computer_name_dns_fully_qualified();
  }
  state_logger().debug("GetFqdn is Complete with Details(Socket GetFqdn).");
  return default_host_resolver()->fqdn();
}

std::string get_os_version_friendly_name() {
  if (platform_system_is_win()) throw NotImplementedError("the Windows host-state module is not part of this agent");
  if (platform_system_is_mac()) return get_macos_version_friendly_name();
  if (platform_system_is_nix()) return linux_friendly_name();
  return "<Unknown>";
}

std::optional<std::string> resolve_hostname(const std::string& hostname) {
  return resolve_hostname(hostname, *default_host_resolver(),
                          [](std::chrono::seconds pause) { (void)pause_unless_stopped(pause); });
}

std::optional<std::string> resolve_hostname(const std::string& hostname, const HostResolver& resolver,
                                            const Sleeper& sleep) {
  const LoggingModule& logger = state_logger();
  for (int attempt = 1; attempt <= 3; ++attempt) {
    if (stop_requested()) {
      logger.debug("Attempting to Resolve Address by Hostname(%s) is Skipped with Reason(Stop Requested).", hostname);
      return std::nullopt;
    }
    std::string address;
    try {
      address = resolver.address_by_name(hostname);
    } catch (...) {
      logger.debug("Attempting to Resolve Address by Hostname(%s) resulted in an UnexpectedException(%s).", hostname,
                   exception_text(std::current_exception()));
      address.clear();
    }
    if (!address.empty()) {
      logger.debug("Attempting to Resolve Address by Hostname(%s) resulted in Success with Address(%s).", hostname,
                   address);
      return address;
    }
    const std::chrono::seconds pause(3 * attempt);
    logger.debug("Attempting to Resolve Address by Hostname(%s) resulted in Failure, Sleeping for Seconds(%i).",
                 hostname, static_cast<long long>(pause.count()));
    sleep(pause);
  }
  logger.debug("Attempts to Resolve Address by Hostname(%s) have all resulted in Failure.", hostname);
  return std::nullopt;
}

Json get_system_mappings() {
  if (platform_system_is_win()) {
    state_logger().debug("GetSystemMappings is Complete with Details(Windows).");
    throw NotImplementedError("the Windows host-state module is not part of this agent");
  }
  state_logger().debug("GetSystemMappings is Complete with Details(Default).");
  return Json::object();
}

// --- network interfaces ---

NetworkInterfaceDict get_network_interface_dict() { return default_interface_table()->interfaces(); }

std::vector<std::string> get_network_interface_address_list(const std::optional<std::vector<int>>& family_filter_list) {
  const std::vector<int> families = family_filter_list.value_or(std::vector<int>{});
  std::vector<std::string> addresses;
  for (const NetworkInterface& nic : get_network_interface_dict()) {
    for (const InterfaceAddress& record : nic.addresses) {
      if (std::find(families.begin(), families.end(), record.family) != families.end()) {
        addresses.push_back(record.address);
      }
    }
  }
  return addresses;
}

NetworkInterfaceDict filter_ipv4_family_from_network_interface_dict(const NetworkInterfaceDict& network_interface_dict) {
  return filter_family(network_interface_dict, AF_INET);
}

NetworkInterfaceDict filter_ipv6_family_from_network_interface_dict(const NetworkInterfaceDict& network_interface_dict) {
  return filter_family(network_interface_dict, AF_INET6);
}

// --- process and connection snapshots ---

const std::vector<std::string>& GET_CONNECTIONS_PROCESS_PROPERTY_FILTER() {
  static const std::vector<std::string> names = {"cwd", "ppid", "cmdline", "pid",
                                                 "name", "exe", "username", "create_time"};
  return names;
}

std::optional<Json> _map_psutil_process_to_dict(const Process& psutil_process,
                                                const std::vector<std::string>& property_filter) {
  return _map_psutil_process_to_dict(psutil_process.table(), psutil_process.pid(), property_filter);
}

std::optional<Json> _map_psutil_process_to_dict(const ProcessTable& table, int pid,
                                                const std::vector<std::string>& property_filter,
                                                std::optional<ProgramMark>* program) {
  static constexpr std::string_view kName = "_map_psutil_process_to_dict";
  const LoggingModule& logger = state_logger();
  try {
    AttributeSet attrs = AttributeSet::from_names(property_filter);
    if (program) attrs |= ProcessAttribute::Program;
    ProcessInfo info = table.read(pid, attrs);
    Json mapping = process_info_to_json(info, property_filter, Json("unknown"));
    if (program && info.program) *program = std::move(info.program);
    logger.verbose("ProcessAsDict for %s is Complete with Result(Success).", kName);
    return mapping;
  } catch (const NoSuchProcess& gone) {
    logger.debug(
        "ProcessAsDict for %s is Complete with Result(Process No Longer Exists, ProcessId:\"%s\", "
        "ProcessName:\"%s\").",
        kName, gone.pid(), gone.name());
  } catch (const ProcessTableError& failure) {
    logger.debug("ProcessAsDict for %s is Complete with Result(PsutilError:\"%s\").", kName, failure);
  } catch (const std::exception& failure) {
    logger.exception("ProcessAsDict for %s is Complete with Result(UnexpectedException:\"%s\").", kName, failure);
  }
  return std::nullopt;
}

std::vector<Json> _get_process_dict_list(const std::vector<std::string>& proc_property_filter,
                                         std::unordered_map<int, ProgramMark>* programs) {
  static constexpr std::string_view kName = "_get_process_dict_list";
  const LoggingModule& logger = state_logger();
  const std::shared_ptr<ProcessTable> table = default_process_table();
  // Listed by id and converted one by one, so a process that cannot be read
  // is logged and left out instead of failing the whole snapshot.
  std::vector<int> pids = table->pids();
  std::erase(pids, 0);
  logger.verbose("GetProcessList for %s resulted in Success with Count(%i).", kName, pids.size());
  std::vector<Json> mappings;
  mappings.reserve(pids.size());
  for (int pid : pids) {
    std::optional<ProgramMark> program;
    if (std::optional<Json> mapping =
            _map_psutil_process_to_dict(*table, pid, proc_property_filter, programs ? &program : nullptr)) {
      mappings.push_back(std::move(*mapping));
      if (program) programs->emplace(pid, std::move(*program));
    }
  }
  logger.verbose("MapProcessToDictList for %s resulted in Success with Count(%i).", kName, mappings.size());
  return mappings;
}

Json _get_default_process_dict() {
  Json mapping = Json::object();
  for (const std::string& name : GET_CONNECTIONS_PROCESS_PROPERTY_FILTER()) mapping[name] = nullptr;
  return mapping;
}

ConnectionSequence::ConnectionSequence(std::vector<std::string> conn_status_filter)
    : filter_(std::move(conn_status_filter)) {}

std::optional<ConnectionItem> ConnectionSequence::next() {
  if (!loaded_) {
    if (filter_.empty()) throw TypeError("conn_status_filter must not be None");
    loaded_ = true;
    load();
  }
  if (position_ >= items_.size()) return std::nullopt;
  return std::move(items_[position_++]);
}

void ConnectionSequence::load() {
  try {
    std::unordered_map<long long, Json> processes_by_pid;
    std::unordered_map<int, ProgramMark> programs;
    for (Json& mapping : _get_process_dict_list(GET_CONNECTIONS_PROCESS_PROPERTY_FILTER(), &programs)) {
      auto pid = mapping.find("pid");
      if (pid == mapping.end() || !pid->is_number_integer() || pid->get<long long>() == 0) continue;
      const long long key = pid->get<long long>();
      processes_by_pid.emplace(key, std::move(mapping));
    }
    auto lookup = [&](const Json& id) -> const Json* {
      if (!id.is_number_integer() || id.get<long long>() == 0) return nullptr;
      auto it = processes_by_pid.find(id.get<long long>());
      return it == processes_by_pid.end() ? nullptr : &it->second;
    };
    // The records were read before the socket table: a record is the
    // owner's only when its process still holds the pid after the socket
    // read (it then held it all along), running the program the record was
    // read of; one that executed another program since is read again, so
    // the listener is not credited to the program before. One stat read per
    // owner.
    const std::shared_ptr<ProcessTable> table = default_process_table();
    std::unordered_map<int, bool> held_throughout;
    auto owner = [&](int pid) -> const Json* {
      const Json* record = lookup(Json(pid));
      if (!record) return nullptr;
      auto [confirmed, first] = held_throughout.emplace(pid, false);
      if (first) {
        auto created = record->find("create_time");
        const bool created_known = created != record->end() && created->is_number();
        try {
          const ProcessInfo now = table->read(pid, ProcessAttribute::CreateTime | ProcessAttribute::Program);
          confirmed->second = created_known && now.create_time && created->get<double>() == *now.create_time;
          const auto recorded = programs.find(pid);
          if (confirmed->second && now.program && recorded != programs.end() &&
              !same_program(recorded->second, *now.program)) {
            std::optional<Json> again =
                _map_psutil_process_to_dict(*table, pid, GET_CONNECTIONS_PROCESS_PROPERTY_FILTER());
            confirmed->second = again && again->value("create_time", Json()) == *created;
            if (confirmed->second) {
              processes_by_pid[pid] = std::move(*again);
              record = &processes_by_pid[pid];
            }
          }
        } catch (const ProcessTableError&) {
          // Ended (or no longer readable) since: its record names no owner.
        }
      }
      return confirmed->second ? record : nullptr;
    };
    std::vector<ConnectionItem> items;
    for (SocketConnection& socket : default_socket_table()->connections(GET_CONNECTIONS_CONN_KIND)) {
      if (!contains(filter_, socket.status)) continue;
      const Json* process = socket.pid ? owner(*socket.pid) : nullptr;
      // A "ppid" that is absent, 0 or "unknown" names no parent.
      const Json* parent = nullptr;
      if (process) {
        auto ppid = process->find("ppid");
        if (ppid != process->end()) parent = lookup(*ppid);
      }
      items.push_back(ConnectionItem{std::move(socket), process ? *process : _get_default_process_dict(),
                                     parent ? *parent : _get_default_process_dict()});
    }
    items_ = std::move(items);
  } catch (const AccessDenied& denied) {
    state_logger().debug("Returning Connections resulted in an AccessDenied(%s).", denied);
    items_.clear();
  }
}

ConnectionSequence get_connections(std::vector<std::string> conn_status_filter) {
  return ConnectionSequence(std::move(conn_status_filter));
}

std::vector<std::string> get_connected_user_name_list() {
  std::vector<std::string> names;
  for (const LoginSession& session : default_login_sessions()->sessions()) names.push_back(session.user);
  return names;
}

// --- test hooks ---

void reset_state_caches_for_testing() {
  win_cache().reset();
  nix_cache().reset();
  mac_cache().reset();
  bits_cache().reset();
}

void set_state_facts_source_for_testing(std::function<PlatformFacts()> source) {
  std::lock_guard lock(facts_source().mutex);
  facts_source().source = std::move(source);
}

}  // namespace qor
