#include "platform/qor_SocketTable.hpp"

#include "platform/qor_DefaultInstance.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <linux/kcmp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_set>

#include "platform/qor_ProcFs.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SockDiag.hpp"

namespace qor {
namespace {

bool parse_hex32(std::string_view s, std::uint32_t* out) {
  if (s.size() != 8) return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), *out, 16);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

std::vector<std::string_view> split_ws(std::string_view line) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    std::size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
    if (j > i) out.push_back(line.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

Json socket_connection_to_json(const SocketConnection& c, bool with_pid) {
  auto addr = [](const SocketAddress& a) {
    if (a.empty()) return Json::array();
    return Json::array({a.ip, a.port});
  };
  Json out = Json::array({c.fd, c.family, c.type, addr(c.laddr), addr(c.raddr), c.status});
  if (with_pid) out.push_back(c.pid ? Json(*c.pid) : Json());
  return out;
}

ConnectionKind ConnectionKind::parse(std::string_view name) {
  ConnectionKind k;
  if (name == "tcp") k.tcp4 = k.tcp6 = true;
  else if (name == "tcp4") k.tcp4 = true;
  else if (name == "tcp6") k.tcp6 = true;
  else if (name == "udp") k.udp4 = k.udp6 = true;
  else if (name == "udp4") k.udp4 = true;
  else if (name == "udp6") k.udp6 = true;
  else if (name == "inet") k.tcp4 = k.tcp6 = k.udp4 = k.udp6 = true;
  else if (name == "inet4") k.tcp4 = k.udp4 = true;
  else if (name == "inet6") k.tcp6 = k.udp6 = true;
  else
    throw ValueError("invalid kind argument '" + std::string(name) +
                     "'; choose between tcp, tcp4, tcp6, udp, udp4, udp6, inet, inet4, inet6");
  return k;
}

std::string tcp_state_text(int s) {
  switch (s) {
    case 1: return "ESTABLISHED";
    case 2: return "SYN_SENT";
    case 3: return "SYN_RECV";
    case 4: return "FIN_WAIT1";
    case 5: return "FIN_WAIT2";
    case 6: return "TIME_WAIT";
    case 7: return "CLOSE";
    case 8: return "CLOSE_WAIT";
    case 9: return "LAST_ACK";
    case 10: return "LISTEN";
    case 11: return "CLOSING";
    default: return "NONE";
  }
}

std::optional<SocketAddress> parse_proc_net_address(std::string_view field, int family) {
  auto colon = field.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view hex = field.substr(0, colon), port_hex = field.substr(colon + 1);
  unsigned port = 0;
  auto pr = std::from_chars(port_hex.data(), port_hex.data() + port_hex.size(), port, 16);
  if (pr.ec != std::errc() || pr.ptr != port_hex.data() + port_hex.size() || port > 65535)
    return std::nullopt;
  char text[INET6_ADDRSTRLEN] = {};
  if (family == AF_INET) {
    std::uint32_t word = 0;
    if (!parse_hex32(hex, &word)) return std::nullopt;
    // The kernel prints the address as one host-order word.
    in_addr a{};
    std::memcpy(&a.s_addr, &word, 4);
    if (!inet_ntop(AF_INET, &a, text, sizeof text)) return std::nullopt;
  } else if (family == AF_INET6) {
    if (hex.size() != 32) return std::nullopt;
    in6_addr a{};
    for (int w = 0; w < 4; ++w) {
      std::uint32_t word = 0;
      if (!parse_hex32(hex.substr(static_cast<std::size_t>(w) * 8, 8), &word)) return std::nullopt;
      std::memcpy(&a.s6_addr[w * 4], &word, 4);
    }
    if (!inet_ntop(AF_INET6, &a, text, sizeof text)) return std::nullopt;
  } else {
    return std::nullopt;
  }
  return SocketAddress{text, static_cast<int>(port)};
}

std::vector<ProcNetSocketLine> parse_proc_net_table(std::string_view text, int family) {
  std::vector<ProcNetSocketLine> out;
  for (const std::string_view line : procfs::lines(text)) {
    auto f = split_ws(line);
    // sl local rem st tx:rx tr:tm retrnsmt uid timeout inode ...
    if (f.size() < 10 || f[0].empty() || f[0].back() != ':') continue;
    auto local = parse_proc_net_address(f[1], family);
    auto remote = parse_proc_net_address(f[2], family);
    unsigned state = 0;
    std::uint64_t inode = 0;
    auto sr = std::from_chars(f[3].data(), f[3].data() + f[3].size(), state, 16);
    auto ir = std::from_chars(f[9].data(), f[9].data() + f[9].size(), inode, 10);
    if (!local || !remote || sr.ec != std::errc() || ir.ec != std::errc()) continue;
    out.push_back({*local, *remote, static_cast<int>(state), inode});
  }
  return out;
}

std::vector<SocketConnection> connections_from_lines(const std::vector<ProcNetSocketLine>& lines,
                                                     int family, int type,
                                                     const std::map<std::uint64_t, SocketOwner>& owners) {
  std::vector<SocketConnection> out;
  out.reserve(lines.size());
  for (const auto& l : lines) {
    SocketConnection c;
    c.family = family;
    c.type = type;
    c.laddr = l.local;
    c.raddr = l.remote;
    bool zero_remote = l.remote.port == 0 && (l.remote.ip == "0.0.0.0" || l.remote.ip == "::");
    if (zero_remote) c.raddr = SocketAddress{};
    c.status = type == SOCK_STREAM ? tcp_state_text(l.state) : "NONE";
    auto it = owners.find(l.inode);
    if (it != owners.end()) {
      c.pid = it->second.pid;
      c.fd = it->second.fd;
    }
    out.push_back(std::move(c));
  }
  return out;
}

namespace {

// The inode of a descriptor link that reads "socket:[<inode>]"; `length` is
// what readlink returned.
std::optional<std::uint64_t> socket_inode_of_link(const char* link, ssize_t length) {
  if (length < 10 || std::memcmp(link, "socket:[", 8) != 0 || link[length - 1] != ']') return std::nullopt;
  std::uint64_t inode = 0;
  auto r = std::from_chars(link + 8, link + length - 1, inode);
  if (r.ec != std::errc() || r.ptr != link + length - 1) return std::nullopt;
  return inode;
}

// The descriptor folder of thread `tid` of process `pid`: the main
// thread's is the process's own.
std::string descriptor_folder(const std::string& proc_root, int pid, int tid) {
  std::string folder = proc_root + "/" + std::to_string(pid);
  if (tid != pid) folder += "/task/" + std::to_string(tid);
  return folder + "/fd";
}

}  // namespace

LinuxSocketTable::TableRead LinuxSocketTable::read_descriptor_table(int pid, int tid, Holders* holders) const {
  DIR* d = opendir(descriptor_folder(proc_root_, pid, tid).c_str());
  if (!d) return TableRead::NotOpened;
  const int folder = dirfd(d);
  char link[64];
  TableRead result = TableRead::Read;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const ssize_t length = readlinkat(folder, e->d_name, link, sizeof link);
    // The folder of a process this one may not inspect lists its
    // descriptors, but none of their links can be read.
    if (length < 0 && (errno == EACCES || errno == EPERM)) {
      result = TableRead::LinksDenied;
      break;
    }
    const auto inode = socket_inode_of_link(link, length);
    if (!inode) continue;
    int fd = -1;
    (void)std::from_chars(e->d_name, e->d_name + std::strlen(e->d_name), fd);
    holders->emplace(*inode, Holder{{pid, fd}, tid});  // the first holder wins
  }
  closedir(d);
  return result;
}

void LinuxSocketTable::read_thread_tables(int pid, Holders* holders) const {
  const std::string tasks = proc_root_ + "/" + std::to_string(pid) + "/task";
  // The task folder links one folder per thread (a main thread that ended
  // while others run still counts): a process of one thread has no table
  // beyond the one its own folder shows.
  struct stat st {};
  if (::stat(tasks.c_str(), &st) != 0 || st.st_nlink <= 3) return;
  DIR* d = opendir(tasks.c_str());
  if (!d) return;
  // Threads mostly share one table: the kernel tells whether two threads
  // do (kcmp), so each distinct table is read once. The main thread's was
  // read already; once it has ended it has none and shares with no one.
  // A thread kcmp may not inspect has a table this process may not read
  // either; where kcmp is missing, or the folder is not the kernel's,
  // every thread's table is read.
  const bool kernel_tables = proc_root_ == "/proc";
  std::vector<int> read{pid};
  while (dirent* e = readdir(d)) {
    int tid = 0;
    const char* end = e->d_name + std::strlen(e->d_name);
    auto r = std::from_chars(e->d_name, end, tid);
    if (r.ec != std::errc() || r.ptr != end || tid <= 0 || tid == pid) continue;
    bool skip = false;
    for (std::size_t i = 0; kernel_tables && !skip && i < read.size(); ++i) {
      const long same = ::syscall(SYS_kcmp, read[i], tid, KCMP_FILES, 0, 0);
      skip = same == 0 || (same < 0 && (errno == EPERM || errno == EACCES));
    }
    if (!skip && read_descriptor_table(pid, tid, holders) == TableRead::Read) read.push_back(tid);
  }
  closedir(d);
}

LinuxSocketTable::Holders LinuxSocketTable::walk_descriptor_tables(
    const std::unordered_set<std::uint64_t>& wanted) const {
  Holders holders;
  std::vector<int> readable;
  for (int pid : procfs::list_pids(proc_root_))
    if (read_descriptor_table(pid, pid, &holders) == TableRead::Read) readable.push_back(pid);
  // A socket no process's own folder shows may be held in the table of a
  // thread: one whose main thread has ended, or one that took a table of
  // its own. Those are read, in the processes this one may inspect, only
  // while a wanted socket is still missing.
  auto missing = [&] {
    return std::count_if(wanted.begin(), wanted.end(), [&](std::uint64_t inode) { return !holders.count(inode); });
  };
  auto left = missing();
  for (auto pid = readable.begin(); left > 0 && pid != readable.end(); ++pid) {
    const std::size_t before = holders.size();
    read_thread_tables(*pid, &holders);
    if (holders.size() != before) left = missing();
  }
  return holders;
}

bool LinuxSocketTable::still_holds(const Holder& holder, std::uint64_t inode) const {
  const std::string link_path =
      descriptor_folder(proc_root_, holder.owner.pid, holder.tid) + "/" + std::to_string(holder.owner.fd);
  char link[64];
  return socket_inode_of_link(link, readlink(link_path.c_str(), link, sizeof link)) == inode;
}

LinuxSocketTable::LinuxSocketTable(std::string proc_root) : proc_root_(std::move(proc_root)) {}

std::vector<SocketConnection> LinuxSocketTable::read_tables(
    const ConnectionKind& kind, const std::map<std::uint64_t, SocketOwner>& owners,
    bool keep_unowned, std::vector<std::uint64_t>* inodes) const {
  struct Table {
    bool wanted;
    const char* file;
    int family;
    int type;
  };
  const Table tables[] = {{kind.tcp4, "tcp", AF_INET, SOCK_STREAM},
                          {kind.tcp6, "tcp6", AF_INET6, SOCK_STREAM},
                          {kind.udp4, "udp", AF_INET, SOCK_DGRAM},
                          {kind.udp6, "udp6", AF_INET6, SOCK_DGRAM}};
  std::vector<SocketConnection> out;
  // On the real host the kernel's tables come over netlink: the kernel
  // walks its whole established hash for /proc/net/tcp and again for tcp6,
  // slowly even when the hash is nearly empty, while one TCP dump walks it
  // once for both families at a fraction of the cost. A table the kernel
  // does not give this way is read as text.
  const bool from_netlink = proc_root_ == "/proc";
  std::optional<SockDiagTables> tcp_dump;
  bool tcp_dumped = false;
  // The kernel writes a table a page per read (a dump a datagram per read)
  // and starts each read again at an offset into its socket hash; a socket
  // opened or closed between two reads shifts the entries past that
  // offset, so one socket can be written twice, its state changed
  // meanwhile. Each socket is listed once, where it was first seen: the
  // lines of one inode are one socket, and lines of inode 0 (sockets no
  // descriptor holds, as in TIME_WAIT or SYN_RECV) are one socket when
  // their addresses and state are the same.
  std::unordered_set<std::uint64_t> seen;
  std::set<std::tuple<int, int, std::string, int, std::string, int, int>> seen_unheld;
  for (const auto& t : tables) {
    if (!t.wanted) continue;
    std::optional<std::vector<ProcNetSocketLine>> dumped;
    if (from_netlink && t.type == SOCK_STREAM) {
      if (!tcp_dumped) {
        tcp_dumped = true;
        SockDiagDump dump = dump_tcp_sockets();
        if (dump.error == 0) tcp_dump = std::move(dump.tables);
      }
      if (tcp_dump) dumped = std::move(t.family == AF_INET ? tcp_dump->inet4 : tcp_dump->inet6);
    } else if (from_netlink) {
      SockDiagDump dump = dump_udp_sockets(t.family);
      if (dump.error == 0) dumped = std::move(t.family == AF_INET ? dump.tables.inet4 : dump.tables.inet6);
    }
    std::vector<ProcNetSocketLine> lines;
    if (dumped) {
      lines = std::move(*dumped);
    } else {
      std::string path = proc_root_ + "/net/" + t.file;
      auto text = procfs::read_file(path);
      if (!text) {
        int err = errno;
        // A kernel without IPv6 has no tcp6/udp6 table: nothing to list.
        if (err == ENOENT) continue;
        if (err == EACCES || err == EPERM) throw AccessDenied(std::nullopt, std::nullopt, "cannot read " + path);
        throw ProcessTableError("cannot read " + path + ": " + std::strerror(err));
      }
      lines = parse_proc_net_table(*text, t.family);
    }
    std::erase_if(lines, [&](const ProcNetSocketLine& l) {
      if (l.inode != 0) return !seen.insert(l.inode).second;
      return !seen_unheld.emplace(t.family, t.type, l.local.ip, l.local.port, l.remote.ip, l.remote.port, l.state).second;
    });
    if (inodes && keep_unowned)
      for (const auto& l : lines) inodes->push_back(l.inode);
    for (auto& c : connections_from_lines(lines, t.family, t.type, owners)) {
      if (!keep_unowned && !c.pid) continue;
      out.push_back(std::move(c));
    }
  }
  return out;
}

std::vector<SocketConnection> LinuxSocketTable::connections(std::string_view kind_name) const {
  ConnectionKind kind = ConnectionKind::parse(kind_name);
  // The kernel's tables first: their sockets tell whether the owners known
  // from the last listing are enough.
  std::vector<std::uint64_t> inodes;
  std::vector<SocketConnection> out = read_tables(kind, {}, true, &inodes);
  std::lock_guard lock(owners_mutex_);
  ++listings_;
  std::unordered_map<std::uint64_t, Holder> paired;
  std::unordered_map<std::uint64_t, unsigned> unowned;
  // The sockets whose owners the descriptor tables are walked for: new
  // ones, ones whose kept owner no longer holds them, and unowned ones
  // whose turn it is.
  std::unordered_set<std::uint64_t> wanted;
  for (std::uint64_t inode : inodes) {
    if (inode == 0) continue;
    if (auto kept = paired_.find(inode); kept != paired_.end() && still_holds(kept->second, inode)) {
      paired.insert(*kept);
    } else if (auto waiting = unowned_.find(inode);
               waiting != unowned_.end() && listings_ % waiting->second != 0) {
      unowned.insert(*waiting);
    } else {
      wanted.insert(inode);
    }
  }
  if (!wanted.empty()) {
    const Holders found = walk_descriptor_tables(wanted);
    for (std::uint64_t inode : inodes) {
      if (inode == 0 || paired.count(inode)) continue;
      if (auto holder = found.find(inode); holder != found.end()) {
        paired.emplace(inode, holder->second);
        unowned.erase(inode);
      } else if (wanted.count(inode)) {
        // Looked for and not found: the next turn comes at twice the
        // period, on a listing that is a multiple of it, so that sockets
        // unowned for long share their turns.
        auto waiting = unowned_.find(inode);
        unowned[inode] = waiting == unowned_.end() ? 1 : std::min(2 * waiting->second, kLongestUnownedPeriod);
      }
    }
  }
  for (std::size_t i = 0; i < out.size(); ++i) {
    auto it = inodes[i] ? paired.find(inodes[i]) : paired.end();
    if (it == paired.end()) continue;
    out[i].pid = it->second.owner.pid;
    out[i].fd = it->second.owner.fd;
  }
  paired_ = std::move(paired);
  unowned_ = std::move(unowned);
  return out;
}

std::vector<SocketConnection> LinuxSocketTable::process_connections(int pid,
                                                                    std::string_view kind_name) const {
  ConnectionKind kind = ConnectionKind::parse(kind_name);
  Holders holders;
  if (read_descriptor_table(pid, pid, &holders) == TableRead::NotOpened) {
    int err = errno;
    if (err == EACCES || err == EPERM) throw AccessDenied(pid);
    throw NoSuchProcess(pid);
  }
  read_thread_tables(pid, &holders);
  std::map<std::uint64_t, SocketOwner> owners;
  for (const auto& [inode, holder] : holders) owners.emplace(inode, holder.owner);
  auto out = read_tables(kind, owners, false);
  for (auto& c : out) c.pid.reset();
  return out;
}

std::vector<SocketConnection> LinuxSocketTable::owned_connections(const std::map<std::uint64_t, SocketOwner>& owners,
                                                                  std::string_view kind_name) const {
  auto out = read_tables(ConnectionKind::parse(kind_name), owners, false);
  for (auto& c : out) c.pid.reset();
  return out;
}

QOR_DEFINE_DEFAULT_INSTANCE(SocketTable, LinuxSocketTable, default_socket_table, set_default_socket_table_for_testing)

}  // namespace qor
