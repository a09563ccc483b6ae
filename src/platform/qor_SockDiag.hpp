// The kernel's TCP and UDP socket tables read over a NETLINK_SOCK_DIAG
// socket: the entries /proc/net/{tcp,tcp6,udp,udp6} would show, without the
// text. Reading /proc/net/tcp walks the whole established hash of the host
// for every page of text it writes, and tcp6 walks it again; one dump walks
// it once for both families.
//
// TCP comes from one legacy TCPDIAG_GETSOCK dump, which the kernel answers
// for every family at once (IPv4 and IPv6 sockets in one walk of its hash);
// UDP from one SOCK_DIAG_BY_FAMILY dump per family. A socket's table is its
// own family, as in /proc/net: an IPv6 socket talking to an IPv4-mapped
// address is an IPv6 entry with the mapped address text.
//
// The reply parser is a pure function over bytes. The dump functions open
// a netlink socket of their own for each call and block until the kernel's
// last reply (a reply that stops coming for 5 seconds fails the dump);
// they are stateless and thread-safe.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "platform/qor_SocketTable.hpp"

namespace qor {

// The entries of one dump by the family of their table, in the kernel's
// order (the order /proc/net writes them).
struct SockDiagTables {
  std::vector<ProcNetSocketLine> inet4;
  std::vector<ProcNetSocketLine> inet6;
};

// What one received datagram of a dump's reply said.
struct SockDiagChunk {
  enum class Status {
    more,       // entries and no end yet: the reply goes on
    done,       // NLMSG_DONE: the dump is complete
    error,      // the kernel refused or failed the request: see `error`
    malformed,  // a message that does not fit its length or its record
  };
  Status status = Status::more;
  int error = 0;  // the errno of an error status
  // Some message carried NLM_F_DUMP_INTR: the table changed during the
  // dump, so a socket may be missing or written twice, as with the text.
  bool interrupted = false;
};

// Parses one datagram of netlink messages, appending each socket record
// (inet_diag_msg of type SOCK_DIAG_BY_FAMILY or TCPDIAG_GETSOCK) of family
// AF_INET or AF_INET6 to `tables`; other families and message types are
// skipped. Stops at NLMSG_DONE, at NLMSG_ERROR with an error (an error of 0,
// an acknowledgement, is skipped) and at the first malformed message:
// a header cut short, a length below the header or past the datagram, a
// record shorter than inet_diag_msg. Records before the stop are kept.
// The bytes need no alignment.
SockDiagChunk parse_sock_diag_chunk(std::span<const std::uint8_t> bytes, SockDiagTables* tables);

// The result of one dump: `error` 0 when the kernel's reply was complete,
// otherwise the errno of the failure (EPROTO for a malformed reply), the
// tables then partial and to be discarded.
struct SockDiagDump {
  int error = 0;
  SockDiagTables tables;
};

// Every TCP socket of the host's network namespace, IPv4 and IPv6, in every
// state /proc/net/tcp{,6} lists (listening, connected, time-wait and
// half-open entries; not the sockets that are only bound).
SockDiagDump dump_tcp_sockets();
// Every UDP socket of `family` (AF_INET or AF_INET6).
SockDiagDump dump_udp_sockets(int family);

}  // namespace qor
