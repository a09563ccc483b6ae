// Answers about the host the agent runs on: the platform tests, the host's
// names, the retrying resolution of a host name, the network interfaces,
// snapshots of the process table with the TCP sockets, and the login
// sessions.
//
// Only answers that cannot change while the process runs are kept: the four
// platform tests, each computed once in its own DurableCache (qor_util), so
// concurrent first callers ask the system once. Everything else asks the host afresh on every call through
// the platform layer's default tables (tests install fakes with the
// platform's hooks). All functions are thread-safe. `resolve_hostname`
// blocks through its pauses (up to 18 s, less a stop); the other calls block only for the
// host queries they make.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "common/qor_NextIterator.hpp"
#include "common/qor_logtools.hpp"
#include "common/qor_pytext.hpp"
#include "platform/qor_InterfaceTable.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"

namespace qor {

class HostResolver;
class LoginSessions;

// The module logger, "qor_state".
const LoggingModule& state_logger();

// --- platform tests and host names ---

bool platform_system_is_win();  // system name exactly "Windows"
bool platform_system_is_nix();  // exactly "Linux"
bool platform_system_is_mac();  // exactly "Darwin"
bool is_64bit();                // pointers are 8 bytes wide

// The host name as the system reports it now. Raises OSError.
std::string get_hostname();
// The fully qualified name, by the platform's provider (macOS: the macOS
// host-state module). Logs which provider answers before asking it.
std::string get_fqdn();
// The operating system's marketing name and version; "<Unknown>" on an
// unknown system. Raises what the platform's provider raises.
std::string get_os_version_friendly_name();

// Pauses between resolution attempts; tests pass one that only records.
using Sleeper = std::function<void(std::chrono::seconds)>;
// One IPv4 address of `hostname`, trying up to three times with pauses of
// 3, 6 and 9 seconds after each failure (the last one included); absent when
// every attempt failed. Never raises for a failed lookup. A stop request
// (common/qor_StopRequest) ends the default pause at once, and no attempt
// starts once it is made: the result is then absent.
std::optional<std::string> resolve_hostname(const std::string& hostname);
std::optional<std::string> resolve_hostname(const std::string& hostname, const HostResolver& resolver,
                                            const Sleeper& sleep);

// The platform mappings for the instrument registry: a new, empty mapping
// except on Windows.
Json get_system_mappings();

// --- network interfaces ---

// Interface name to its address records, in the host's enumeration order.
using NetworkInterfaceDict = std::vector<NetworkInterface>;

NetworkInterfaceDict get_network_interface_dict();
// The address text of every record whose family is in the list, across all
// interfaces in order; nothing with an absent or empty list.
std::vector<std::string> get_network_interface_address_list(
    const std::optional<std::vector<int>>& family_filter_list = std::nullopt);
// New mappings with the same interfaces, keeping only IPv4 / IPv6 records.
NetworkInterfaceDict filter_ipv4_family_from_network_interface_dict(const NetworkInterfaceDict& network_interface_dict);
NetworkInterfaceDict filter_ipv6_family_from_network_interface_dict(const NetworkInterfaceDict& network_interface_dict);

// --- process and connection snapshots ---

// The attributes of the process mappings `get_connections` pairs sockets with.
const std::vector<std::string>& GET_CONNECTIONS_PROCESS_PROPERTY_FILTER();
// The socket kind `get_connections` lists: TCP over IPv4 only.
inline constexpr std::string_view GET_CONNECTIONS_CONN_KIND = "tcp4";

// The mapping of `property_filter` of one process ("unknown" for attributes
// the table refuses), or absent (with a debug line) when the process has
// ended or cannot be read.
std::optional<Json> _map_psutil_process_to_dict(const Process& psutil_process,
                                                const std::vector<std::string>& property_filter);
// The same for process `pid` of `table`; with `program`, also the program
// the process ran when the mapping was read (left as it is where the table
// does not tell).
std::optional<Json> _map_psutil_process_to_dict(const ProcessTable& table, int pid,
                                                const std::vector<std::string>& property_filter,
                                                std::optional<ProgramMark>* program = nullptr);
// One mapping per readable process but pid 0, in enumeration order; a
// process that ends or cannot be read is left out with a debug line.
// Failures of the enumeration itself pass to the caller. With `programs`,
// also the program each mapping was read from, by pid.
std::vector<Json> _get_process_dict_list(const std::vector<std::string>& proc_property_filter,
                                         std::unordered_map<int, ProgramMark>* programs = nullptr);
// The eight property names mapped to null.
Json _get_default_process_dict();

// One socket with the mappings of its owner and of the owner's parent
// (default mappings where none is known).
struct ConnectionItem {
  SocketConnection connection;
  Json process;
  Json parent;
};

// The lazily read result of `get_connections`: nothing is read until the
// first `next()`, which reads the whole snapshot and then hands the items
// out in socket-table order. Owned and advanced by one thread.
class ConnectionSequence {
 public:
  explicit ConnectionSequence(std::vector<std::string> conn_status_filter);
  // The next item, or absent at the end. The first call raises TypeError
  // ("conn_status_filter must not be None") for an empty filter and passes
  // on failures of the tables other than AccessDenied, which ends the
  // sequence empty with a debug line.
  std::optional<ConnectionItem> next();

  using iterator = NextIterator<ConnectionSequence, ConnectionItem>;
  iterator begin() { return iterator(this); }
  iterator end() { return iterator(); }

 private:
  void load();
  std::vector<std::string> filter_;
  bool loaded_ = false;
  std::vector<ConnectionItem> items_;
  std::size_t position_ = 0;
};

// Every IPv4 TCP socket whose status is in `conn_status_filter`,
// with its owner's and the owner's parent's mappings. The mappings are read
// before the socket table; an owner's mapping is given only when the process
// it was read from still holds the pid after the socket table was read, and
// otherwise the owner is unknown (a default mapping, and so is the parent).
// An owner that executed another program since its mapping was read is read
// again.
ConnectionSequence get_connections(std::vector<std::string> conn_status_filter);

// The user of each login session, in order (a user logged in twice appears
// twice). Failures pass to the caller.
std::vector<std::string> get_connected_user_name_list();

// --- test hooks ---

// Forgets the four stored platform answers.
void reset_state_caches_for_testing();
// Where the platform tests read the facts from (nullptr: platform_facts()).
void set_state_facts_source_for_testing(std::function<PlatformFacts()> source);

}  // namespace qor
