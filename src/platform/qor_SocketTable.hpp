// The host's internet sockets: every TCP (and UDP) socket over IPv4 and IPv6
// with its addresses, state and, where it can be found, the owning process.
//
// The Linux implementation reads the kernel's socket tables over a
// NETLINK_SOCK_DIAG socket when its proc root is "/proc" (qor_SockDiag.hpp:
// TCP of both families in one dump, UDP in one per family), and from
// /proc/net/{tcp,tcp6,udp,udp6} as text under any other root (a recorded
// tree) and for each table the kernel will not dump (netlink refused or
// unavailable). Both give the same entries in the same order. A socket's
// owner is a process whose descriptor table holds it: the socket:[inode]
// links under /proc/<pid>/fd, and under /proc/<pid>/task/<tid>/fd for a
// thread with a table of its own or a process whose main thread has ended
// (sockets of processes it may not inspect, and sockets in flight, have no
// owner). The parsers are pure functions over text so recorded lines can
// be tested.
//
// A system-wide listing keeps the owners it found for the next one: a kept
// owner is named again while its descriptor still links to the socket (one
// readlink per socket), and the descriptor tables of every process are
// walked again only for a socket that is new, whose kept owner no longer
// holds it, or that was unowned and whose turn has come. An unowned socket
// is looked for again at the next listing and then at periods that double
// up to 16 listings, so a socket that stays unowned (a process the table
// may not read, a socket the kernel holds, one in flight for good) makes at
// most one walk in 16 listings. Thread-safe (one mutex over the kept
// owners); a listing blocks for one pass over the tables and /proc, whose
// reads never wait on another file system.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <unordered_set>
#include <unordered_map>
#include <mutex>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/qor_pytext.hpp"

namespace qor {

// One end of a connection: address text as inet_ntop writes it and port.
// An absent end (a listening socket's remote end) is empty: no text, port 0.
struct SocketAddress {
  std::string ip;
  int port = 0;
  bool empty() const { return ip.empty(); }
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

// One socket. `fd` is the descriptor number in the owning process (-1 when
// the owner is not known); `pid` is set on system-wide entries whose owner
// was found, and never set on a process's own entries.
struct SocketConnection {
  int fd = -1;
  int family = 0;  // AF_INET or AF_INET6
  int type = 0;    // SOCK_STREAM or SOCK_DGRAM
  SocketAddress laddr;
  SocketAddress raddr;
  std::string status;  // "LISTEN", "ESTABLISHED", ...; "NONE" for UDP
  std::optional<int> pid;
  friend bool operator==(const SocketConnection&, const SocketConnection&) = default;
};

// The record as a list, in field order: [fd, family, type, [ip, port] or [],
// [ip, port] or [], status] and, when `with_pid`, the pid or null last.
Json socket_connection_to_json(const SocketConnection& connection, bool with_pid);

// Which sockets to list, by the usual kind names: "tcp", "tcp4", "tcp6",
// "udp", "udp4", "udp6", "inet" (all four), "inet4", "inet6".
// An unknown name raises ValueError.
struct ConnectionKind {
  bool tcp4 = false, tcp6 = false, udp4 = false, udp6 = false;
  static ConnectionKind parse(std::string_view name);
};

// The state text of a kernel TCP state number (1 = "ESTABLISHED" ... 11 =
// "CLOSING", 10 = "LISTEN"); "NONE" for numbers outside the table.
std::string tcp_state_text(int kernel_state);

// One parsed line of /proc/net/{tcp,tcp6,udp,udp6}.
struct ProcNetSocketLine {
  SocketAddress local;
  SocketAddress remote;
  int state = 0;  // kernel state number
  std::uint64_t inode = 0;
};

// Parses the kernel's hexadecimal address forms ("0100007F:1F90" for IPv4,
// 32 hex digits for IPv6, both in host byte order per 32-bit word) into
// inet_ntop text; std::nullopt for a malformed field.
std::optional<SocketAddress> parse_proc_net_address(std::string_view field, int family);
// Parses one table (heading line included or not); malformed lines are
// skipped. `family` is AF_INET or AF_INET6.
std::vector<ProcNetSocketLine> parse_proc_net_table(std::string_view text, int family);
// Turns parsed lines into connections of `type`, owners looked up by inode.
// A remote end of address zero and port 0 is empty; UDP sockets get "NONE".
struct SocketOwner {
  int pid = 0;
  int fd = -1;
};
std::vector<SocketConnection> connections_from_lines(const std::vector<ProcNetSocketLine>& lines,
                                                     int family, int type,
                                                     const std::map<std::uint64_t, SocketOwner>& owners);

class SocketTable {
 public:
  virtual ~SocketTable() = default;
  // System-wide sockets of `kind` in table order (IPv4 TCP, IPv6 TCP, IPv4
  // UDP, IPv6 UDP), each with its owner pid where found. Each socket is
  // listed once, where it was first seen: kernel lines of one socket inode
  // count as one, and so do lines of inode 0 (no descriptor holds the
  // socket) with the same addresses and state.
  // Raises AccessDenied (qor_ProcessTable.hpp) when the table may not be
  // read at all, ProcessTableError for other failures.
  virtual std::vector<SocketConnection> connections(std::string_view kind = "inet") const = 0;
  // The sockets that process `pid` holds, without pid, each once as above.
  // Raises NoSuchProcess or AccessDenied.
  virtual std::vector<SocketConnection> process_connections(int pid,
                                                            std::string_view kind = "inet") const = 0;
};

class LinuxSocketTable : public SocketTable {
 public:
  // `proc_root` is "/proc" except in tests that lay a recorded tree; only
  // the real "/proc" has its tables read over netlink.
  explicit LinuxSocketTable(std::string proc_root = "/proc");
  std::vector<SocketConnection> connections(std::string_view kind = "inet") const override;
  std::vector<SocketConnection> process_connections(int pid,
                                                    std::string_view kind = "inet") const override;
  // The sockets of `kind` that `owners` (inode -> descriptor, gathered by
  // the caller from one process's descriptor folder) hold, without pid.
  std::vector<SocketConnection> owned_connections(const std::map<std::uint64_t, SocketOwner>& owners,
                                                  std::string_view kind = "inet") const;

 private:
  // `inodes` (when given with `keep_unowned`) receives each entry's socket
  // inode, 0 for one no descriptor holds.
  std::vector<SocketConnection> read_tables(const ConnectionKind& kind,
                                            const std::map<std::uint64_t, SocketOwner>& owners,
                                            bool keep_unowned, std::vector<std::uint64_t>* inodes = nullptr) const;
  // An owner as found in a descriptor table: the process, the descriptor
  // and the thread whose table it is (the process's own id for the main
  // thread's).
  struct Holder {
    SocketOwner owner;
    int tid = 0;
  };
  using Holders = std::unordered_map<std::uint64_t, Holder>;
  // Adds each socket of the descriptor table of thread `tid` of `pid` that
  // has no holder yet. A table whose folder could not be opened (errno
  // kept) or whose links may not be read holds no socket.
  enum class TableRead { Read, NotOpened, LinksDenied };
  TableRead read_descriptor_table(int pid, int tid, Holders* holders) const;
  // Adds the sockets of the tables of `pid`'s threads other than the main
  // thread's, each distinct table read once.
  void read_thread_tables(int pid, Holders* holders) const;
  // Every process's table, and the threads' tables while a socket of
  // `wanted` is not found.
  Holders walk_descriptor_tables(const std::unordered_set<std::uint64_t>& wanted) const;
  // Whether the holder's descriptor still links to socket `inode`.
  bool still_holds(const Holder& holder, std::uint64_t inode) const;

  static constexpr unsigned kLongestUnownedPeriod = 16;
  std::string proc_root_;
  mutable std::mutex owners_mutex_;
  mutable std::uint64_t listings_ = 0;
  // The owners the last listing named, by socket inode.
  mutable Holders paired_;
  // The sockets the last listing found no owner for, each with the period
  // (in listings) of its turns to be looked for again.
  mutable std::unordered_map<std::uint64_t, unsigned> unowned_;
};

// The process-wide table (the Linux one unless a test installed another).
std::shared_ptr<SocketTable> default_socket_table();
// Test hook: install a table; nullptr restores the real one.
void set_default_socket_table_for_testing(std::shared_ptr<SocketTable> table);

}  // namespace qor
