/*
 * Checks the listing of sockets over netlink sock_diag, first on crafted and recorded reply bytes,
 * then on live loopback sockets. The parser tests lay messages into a byte vector, run
 * parse_sock_diag_chunk on it and compare the resulting tables as lines of text. The live tests
 * open sockets held by Fd, describe them as LiveCase values and look for them in the netlink dump,
 * in the /proc/net text and in LinuxSocketTable. The sockets must stay open until expect_alike has
 * run, because a closed one leaves the tables or changes its entry. The last test forks a child
 * that is denied netlink sockets and expects the listing to work from the text.
 */
#include "platform/qor_SockDiag.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/seccomp.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/qor_ProcFs.hpp"
#include "platform/qor_SocketTable.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace sock_diag_test {
namespace {

// ---- Replies laid byte by byte ----

using Bytes = std::vector<std::uint8_t>;

// One message: a header declaring `declared_length` (by default its true
// length), the payload and its padding.
void append_message(Bytes* out, std::uint16_t type, std::uint16_t flags, const void* payload, std::size_t length,
                    std::optional<std::uint32_t> declared_length = std::nullopt) {
  nlmsghdr header{};
  // The true length counts header and payload but not the padding, as netlink defines nlmsg_len: a
  // 4-byte code gives 16 + 4 = 20. A declared length changes only this field, never the bytes
  // laid, which is how the cases build messages that misstate their size.
  header.nlmsg_len = declared_length.value_or(static_cast<std::uint32_t>(sizeof header + length));
  header.nlmsg_type = type;
  header.nlmsg_flags = flags;
  header.nlmsg_seq = 1;
  const auto* h = reinterpret_cast<const std::uint8_t*>(&header);
  out->insert(out->end(), h, h + sizeof header);
  // Messages without a payload pass a null pointer with length 0, so the pointer is left alone
  // then.
  if (length) {
    const auto* p = static_cast<const std::uint8_t*>(payload);
    out->insert(out->end(), p, p + length);
  }
  // Pads with zero bytes to the 4-byte boundary where the next header must start. A payload of 77
  // bytes gets 3, one of 72 gets none; the 16-byte header is aligned already and does not enter
  // the sum.
  out->resize(out->size() + (NLMSG_ALIGN(length) - length));
}

inet_diag_msg record(int family, const char* src, int sport, const char* dst, int dport, int state,
                     std::uint32_t inode) {
  // Zeroed first because an IPv4 address fills only the first 4 of the 16 address bytes, and the
  // fields not set below should be the same in every record.
  inet_diag_msg m{};
  m.idiag_family = static_cast<std::uint8_t>(family);
  m.idiag_state = static_cast<std::uint8_t>(state);
  // Ports are in network byte order in the struct, while state and inode are in host order.
  m.id.idiag_sport = htons(static_cast<std::uint16_t>(sport));
  m.id.idiag_dport = htons(static_cast<std::uint16_t>(dport));
  // inet_pton knows no AF_UNIX, so a record of that family gets its addresses written as IPv4. It
  // then differs from a good record only by its family.
  inet_pton(family == AF_UNIX ? AF_INET : family, src, m.id.idiag_src);
  inet_pton(family == AF_UNIX ? AF_INET : family, dst, m.id.idiag_dst);
  m.idiag_inode = inode;
  m.idiag_uid = 1000;
  return m;
}

void append_record(Bytes* out, const inet_diag_msg& m, std::uint16_t type = TCPDIAG_GETSOCK,
                   std::uint16_t flags = NLM_F_MULTI) {
  // Lays the bare struct, with no attributes after it. The default type is the one of the TCP
  // dump; a per-family dump answers with SOCK_DIAG_BY_FAMILY, which callers pass in.
  append_message(out, type, flags, &m, sizeof m);
}

void append_code(Bytes* out, std::uint16_t type, int code) {
  // The payload is just the int at the start of a done or error message. The request header that
  // the kernel echoes after an error code is not laid.
  append_message(out, type, NLM_F_MULTI, &code, sizeof code);
}

std::string text(const ProcNetSocketLine& l) {
  return l.local.ip + " " + std::to_string(l.local.port) + " > " + l.remote.ip + " " + std::to_string(l.remote.port) +
         " st " + std::to_string(l.state) + " inode " + std::to_string(l.inode);
}

std::vector<std::string> texts(const std::vector<ProcNetSocketLine>& lines) {
  std::vector<std::string> out;
  // Keeps order and duplicates, so a comparison of two results also checks the sequence and number
  // of the entries.
  for (const auto& l : lines) out.push_back(text(l));
  return out;
}

// Each case is one datagram; it is parsed from an aligned buffer and from
// one starting at an odd address (the parser copies, it does not cast).
TEST(SockDiagParser, CraftedDatagrams) {
  using Status = SockDiagChunk::Status;
  struct Case {
    std::string what;
    Bytes bytes;
    Status status;
    // A positive errno, or 0. The messages carry it negated, so -ENOMEM on the wire is expected as
    // ENOMEM; INT_MIN has no positive int counterpart, and its cases expect EPROTO instead.
    int error;
    // Whether some message of the datagram carried NLM_F_DUMP_INTR.
    bool interrupted;
    // The expected entries in the order laid. They are compared for failing datagrams too: records
    // read before the fault stay in the tables.
    std::vector<std::string> inet4;
    std::vector<std::string> inet6;
  };
  const inet_diag_msg listener = record(AF_INET, "127.0.0.1", 8080, "0.0.0.0", 0, 10, 17001);
  const inet_diag_msg connected = record(AF_INET6, "::1", 50000, "::1", 8443, 1, 17002);
  // An IPv4-mapped address in an IPv6 record: it must land in the IPv6 table with its ::ffff:
  // prefix kept.
  const inet_diag_msg mapped = record(AF_INET6, "::ffff:127.0.0.1", 40000, "::ffff:127.0.0.1", 8080, 1, 17003);
  // Inode 0, as for a connection that no socket file stands for any more. Such a record must still
  // be listed.
  const inet_diag_msg time_wait = record(AF_INET, "127.0.0.1", 40001, "127.0.0.1", 8080, 6, 0);
  const std::string listener_text = "127.0.0.1 8080 > 0.0.0.0 0 st 10 inode 17001";
  const std::string connected_text = "::1 50000 > ::1 8443 st 1 inode 17002";
  auto bytes = [](const std::function<void(Bytes*)>& lay) {
    Bytes b;
    lay(&b);
    return b;
  };
  const std::vector<Case> cases{
      {"records of both families, then the end",
       bytes([&](Bytes* b) {
         append_record(b, listener);
         append_record(b, connected);
         append_record(b, mapped);
         append_record(b, time_wait);
         append_code(b, NLMSG_DONE, 0);
       }),
       Status::done, 0, false,
       {listener_text, "127.0.0.1 40001 > 127.0.0.1 8080 st 6 inode 0"},
       {connected_text, "::ffff:127.0.0.1 40000 > ::ffff:127.0.0.1 8080 st 1 inode 17003"}},
      {"records of a family dump, and no end yet",
       bytes([&](Bytes* b) {
         append_record(b, listener, SOCK_DIAG_BY_FAMILY);
         append_record(b, connected, SOCK_DIAG_BY_FAMILY);
       }),
       Status::more, 0, false, {listener_text}, {connected_text}},
      {"an empty datagram", {}, Status::more, 0, false, {}, {}},
      {"the end without its code", bytes([&](Bytes* b) { append_message(b, NLMSG_DONE, NLM_F_MULTI, nullptr, 0); }),
       Status::done, 0, false, {}, {}},
      {"nothing after the end is read",
       bytes([&](Bytes* b) {
         append_code(b, NLMSG_DONE, 0);
         // A valid record, so it would show up in the IPv4 table if the parser went on past the
         // end message.
         append_record(b, listener);
       }),
       Status::done, 0, false, {}, {}},
      {"the end carrying the dump's error",
       bytes([&](Bytes* b) {
         append_record(b, listener);
         // The end message can itself report failure: a nonzero code turns done into error, yet
         // the listener read before it is kept.
         append_code(b, NLMSG_DONE, -ENOMEM);
       }),
       Status::error, ENOMEM, false, {listener_text}, {}},
      {"a refusal", bytes([&](Bytes* b) { append_code(b, NLMSG_ERROR, -EPERM); }), Status::error, EPERM, false, {},
       {}},
      {"an error code that names no errno", bytes([&](Bytes* b) { append_code(b, NLMSG_ERROR, INT_MIN); }),
       Status::error, EPROTO, false, {}, {}},
      {"the end carrying a code that names no errno", bytes([&](Bytes* b) { append_code(b, NLMSG_DONE, INT_MIN); }),
       Status::error, EPROTO, false, {}, {}},
      {"an acknowledgement is no error",
       bytes([&](Bytes* b) {
         // Code 0 in an NLMSG_ERROR message is an acknowledgement, so parsing must go on to the
         // record behind it.
         append_code(b, NLMSG_ERROR, 0);
         append_record(b, listener);
       }),
       Status::more, 0, false, {listener_text}, {}},
      {"an error message without its code",
       bytes([&](Bytes* b) { append_message(b, NLMSG_ERROR, 0, nullptr, 0); }), Status::malformed, 0, false, {}, {}},
      {"a header cut short after a record",
       bytes([&](Bytes* b) {
         append_record(b, listener);
         // Ten bytes are too few for a 16-byte header, so the rest of the datagram cannot be
         // framed.
         b->insert(b->end(), 10, 0x01);
       }),
       Status::malformed, 0, false, {listener_text}, {}},
      {"a length past the datagram",
       bytes([&](Bytes* b) {
         // Declares 16 + 72 + 4 = 92 bytes where the datagram holds 88. Trusting the length would
         // read past the end, and the record must be dropped though its struct is complete.
         append_message(b, TCPDIAG_GETSOCK, NLM_F_MULTI, &listener, sizeof listener,
                        static_cast<std::uint32_t>(sizeof(nlmsghdr) + sizeof listener + 4));
       }),
       Status::malformed, 0, false, {}, {}},
      {"a length below the header",
       bytes([&](Bytes* b) { append_message(b, TCPDIAG_GETSOCK, NLM_F_MULTI, nullptr, 0, 8); }), Status::malformed, 0,
       false, {}, {}},
      {"a length of zero", bytes([&](Bytes* b) { append_message(b, NLMSG_NOOP, 0, nullptr, 0, 0); }),
       Status::malformed, 0, false, {}, {}},
      {"a record shorter than its struct",
       bytes([&](Bytes* b) {
         append_record(b, listener);
         // The message is framed correctly, with a length of 16 + 68 = 84, but its payload is 4
         // bytes short of the struct. This tests the check on the record, apart from the one on
         // the frame.
         append_message(b, TCPDIAG_GETSOCK, NLM_F_MULTI, &connected, sizeof connected - 4);
       }),
       Status::malformed, 0, false, {listener_text}, {}},
      {"a dump the table changed under",
       bytes([&](Bytes* b) {
         // Only the first message carries the interrupted flag, so the parser must remember it
         // through the later messages. The same listener comes twice and both entries are
         // expected: the parser does not merge duplicates.
         append_record(b, listener, TCPDIAG_GETSOCK, NLM_F_MULTI | NLM_F_DUMP_INTR);
         append_record(b, listener);
         append_code(b, NLMSG_DONE, 0);
       }),
       Status::done, 0, true, {listener_text, listener_text}, {}},
      {"other message types and families are passed over",
       bytes([&](Bytes* b) {
         append_message(b, NLMSG_NOOP, 0, nullptr, 0);
         // The payload is a valid listener record; only the unknown type 99 keeps it out of the
         // tables.
         append_record(b, listener, 99);
         // Here the type is right and the family is neither IPv4 nor IPv6. The record after it
         // must still be read.
         append_record(b, record(AF_UNIX, "127.0.0.9", 1, "0.0.0.0", 0, 7, 17009));
         append_record(b, connected);
       }),
       Status::more, 0, false, {}, {connected_text}},
      {"a record with attributes, the last message unpadded",
       bytes([&](Bytes* b) {
         // Five bytes beyond the struct stand in for attributes: the payload is 77 bytes and the
         // message 93, which padding brings to 96.
         std::uint8_t with_attribute[sizeof(inet_diag_msg) + 5] = {};
         std::memcpy(with_attribute, &listener, sizeof listener);
         append_message(b, TCPDIAG_GETSOCK, NLM_F_MULTI, &connected, sizeof connected);
         append_message(b, TCPDIAG_GETSOCK, NLM_F_MULTI, with_attribute, sizeof with_attribute);
         // Leaves exactly the 93 bytes the header declares. A parser that steps by the aligned
         // length must not take the 3 absent bytes for an error.
         b->resize(b->size() - 3);  // the padding
       }),
       Status::more, 0, false, {listener_text}, {connected_text}},
  };
  for (const Case& c : cases) {
    for (const std::size_t shift : {0u, 1u}) {
      SCOPED_TRACE(c.what + (shift ? " (unaligned)" : ""));
      // With shift 1 a single filler byte comes before the datagram, and subspan skips it again
      // before parsing.
      Bytes buffer(shift);
      buffer.insert(buffer.end(), c.bytes.begin(), c.bytes.end());
      // Fresh tables for each run, because the parser adds to what it is given.
      SockDiagTables tables;
      const SockDiagChunk chunk = parse_sock_diag_chunk(std::span(buffer).subspan(shift), &tables);
      EXPECT_EQ(chunk.status, c.status);
      EXPECT_EQ(chunk.error, c.error);
      EXPECT_EQ(chunk.interrupted, c.interrupted);
      EXPECT_EQ(texts(tables.inet4), c.inet4);
      EXPECT_EQ(texts(tables.inet6), c.inet6);
    }
  }
}

Bytes from_hex(std::string_view hex) {
  Bytes out;
  // Takes two digits at a time, so "1400" gives the bytes 0x14 and 0x00. A last unpaired digit is
  // dropped, and std::stoi throws if a pair does not start with a hex digit.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  return out;
}

// The two datagrams this kernel (6.18) sent for the IPv6 UDP dump while a
// socket on ::1 and one on ::ffff:127.0.0.1 were open: records that carry
// attributes after the struct, then the end.
TEST(SockDiagParser, RecordedKernelReply) {
  const Bytes records = from_hex(
      "8400000014000200010000001b5500000a070000e2e10000000000000000000000000000000000010000000000000000"
      "000000000000000000000000492000000000000000000000000000000000000000000000053bbe000500080000000000"
      "05000b000100000008000f00000000000c00150001000000000000000600160010000000840000001400020001000000"
      "1b5500000a070000e8db000000000000000000000000ffff7f0000010000000000000000000000000000000000000000"
      "4a2000000000000000000000000000000000000000000000063bbe00050008000000000005000b000000000008000f00"
      "000000000c00150001000000000000000600160010000000");
  const Bytes end = from_hex("1400000003000200010000001b55000000000000");
  SockDiagTables tables;
  const SockDiagChunk first = parse_sock_diag_chunk(records, &tables);
  // No end message has come in this datagram, so the caller is told to receive more.
  EXPECT_EQ(first.status, SockDiagChunk::Status::more);
  EXPECT_TRUE(tables.inet4.empty());
  EXPECT_EQ(texts(tables.inet6), (std::vector<std::string>{"::1 58081 > :: 0 st 7 inode 12466949",
                                                           "::ffff:127.0.0.1 59611 > :: 0 st 7 inode 12466950"}));
  // The same tables go in again, as when one dump spans several datagrams. The end must leave the
  // two entries in place, which the size check below confirms.
  const SockDiagChunk last = parse_sock_diag_chunk(end, &tables);
  EXPECT_EQ(last.status, SockDiagChunk::Status::done);
  EXPECT_FALSE(last.interrupted);
  EXPECT_EQ(tables.inet6.size(), 2u);
}

// ---- The kernel's tables over netlink and as text ----

struct Fd {
  // The descriptor this object owns and closes; a negative value owns nothing.
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(Fd&& other) noexcept : fd(std::exchange(other.fd, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    // The old descriptor passes to the source and is closed when that is destroyed. In `closing =
    // Fd()` the source is a temporary, so the close happens within that statement, and the
    // TIME_WAIT steps rely on it.
    std::swap(fd, other.fd);
    return *this;
  }
  // Two copies would close the same number twice, and the second close could hit a descriptor
  // opened in between.
  Fd(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

socklen_t fill_address(int family, const char* ip, int port, sockaddr_storage* ss) {
  *ss = {};
  // The returned size is that of the family's own struct, not of sockaddr_storage; bind and
  // connect take it as the address length.
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, ip, &a->sin_addr);
    return sizeof *a;
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(ss);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(static_cast<std::uint16_t>(port));
  inet_pton(AF_INET6, ip, &a->sin6_addr);
  return sizeof *a;
}

// A socket bound to `ip` on a port the kernel picks; IPv6 sockets take
// IPv4-mapped addresses too. fd -1 when the address cannot be had here.
Fd bound_socket(int family, int type, const char* ip) {
  Fd s(::socket(family, type | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return s;
  if (family == AF_INET6) {
    // Must come before bind, since Linux refuses to change the option on a bound socket. Without
    // it, a host that defaults to IPv6-only sockets would reject ::ffff:127.0.0.1.
    const int off = 0;
    ::setsockopt(s.fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
  }
  sockaddr_storage ss{};
  // Port 0 asks the kernel for a free port; port_of reads back which one it gave.
  const socklen_t len = fill_address(family, ip, 0, &ss);
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  return s;
}

Fd listening_socket(int family, const char* ip) {
  Fd s = bound_socket(family, SOCK_STREAM, ip);
  if (s.fd >= 0 && ::listen(s.fd, 8) != 0) return Fd();
  return s;
}

int port_of(int fd, bool peer) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                      : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  // An unconnected socket has no peer, so getpeername fails and the result is 0. That is also the
  // remote port the tables show for a listener, so socket_case can use it as it is.
  if (rc != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Connects a `family` socket bound to `ip` to `port` at `to`.
Fd connected_socket(int family, int type, const char* ip, const char* to, int port) {
  // Binding before connecting fixes the local address, which the cases then expect in the
  // listings.
  Fd s = bound_socket(family, type, ip);
  if (s.fd < 0) return s;
  sockaddr_storage ss{};
  const socklen_t len = fill_address(family, to, port, &ss);
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) return Fd();
  return s;
}

std::uint64_t inode_of(int fd) {
  struct stat st {};
  // For a socket, st_ino is the inode number the kernel's tables list. A failure gives 0, which
  // matching() treats as "search by address".
  return ::fstat(fd, &st) == 0 ? st.st_ino : 0;
}

bool ipv6_loopback_available() {
  // The probe socket is a temporary and is closed before the function returns.
  return bound_socket(AF_INET6, SOCK_STREAM, "::1").fd >= 0;
}

// The four tables, [TCP, UDP][IPv4, IPv6], from one source.
struct Listing {
  // The first index is 0 for TCP and 1 for UDP, the second 0 for IPv4 and 1 for IPv6; both listing
  // functions fill it in this order.
  std::vector<ProcNetSocketLine> tables[2][2];
  const std::vector<ProcNetSocketLine>& of(int type, int family) const {
    return tables[type == SOCK_STREAM ? 0 : 1][family == AF_INET ? 0 : 1];
  }
};

Listing netlink_listing() {
  Listing l;
  // One TCP dump returns both families, while UDP takes one dump per family.
  SockDiagDump tcp = dump_tcp_sockets();
  // An expectation, not an assertion: the listing is still returned after an error, and the
  // entries it lacks fail in the caller as well.
  EXPECT_EQ(tcp.error, 0) << std::strerror(tcp.error);
  l.tables[0][0] = tcp.tables.inet4;
  l.tables[0][1] = tcp.tables.inet6;
  for (const int family : {AF_INET, AF_INET6}) {
    SockDiagDump udp = dump_udp_sockets(family);
    EXPECT_EQ(udp.error, 0) << std::strerror(udp.error);
    // A family dump gives only its own family.
    EXPECT_TRUE((family == AF_INET ? udp.tables.inet6 : udp.tables.inet4).empty());
    l.tables[1][family == AF_INET ? 0 : 1] = family == AF_INET ? udp.tables.inet4 : udp.tables.inet6;
  }
  return l;
}

Listing text_listing() {
  Listing l;
  const char* files[2][2] = {{"tcp", "tcp6"}, {"udp", "udp6"}};
  for (int t = 0; t < 2; ++t) {
    for (int f = 0; f < 2; ++f) {
      auto text = procfs::read_file(std::string("/proc/net/") + files[t][f]);
      // A file that cannot be read leaves its table empty, as with tcp6 on a host without IPv6.
      if (text) l.tables[t][f] = parse_proc_net_table(*text, f == 0 ? AF_INET : AF_INET6);
    }
  }
  return l;
}

// One socket of the loopback set and where the kernel lists it.
struct LiveCase {
  std::string what;
  int type;
  int table;  // the family of the table that lists it
  std::string local_ip;
  int local_port;
  std::string remote_ip;
  int remote_port;
  int state;
  std::uint64_t inode;  // 0: a socket no descriptor holds, found by its addresses
  int fd = -1;          // the descriptor of this process holding it
  bool listed = true;   // false: in no table (a socket that is only bound)
};

LiveCase socket_case(std::string what, int type, int table, const std::string& local_ip, const Fd& s,
                     const std::string& remote_ip, int state) {
  // Ports and inode are read from the live socket, so it must still be open here. For an
  // unconnected socket the remote port becomes 0.
  return LiveCase{std::move(what), type, table, local_ip, port_of(s.fd, false), remote_ip, port_of(s.fd, true),
                  state, inode_of(s.fd), s.fd};
}

std::vector<std::string> matching(const LiveCase& c, const std::vector<ProcNetSocketLine>& table) {
  std::vector<std::string> out;
  for (const auto& l : table) {
    // With an inode, only the inode is compared, so an entry with a wrong address or state is
    // returned and shows up as a difference in text. Entries with inode 0 can be many, and the two
    // address pairs tell them apart.
    const bool same = c.inode ? l.inode == c.inode
                              : l.local.ip == c.local_ip && l.local.port == c.local_port &&
                                    l.remote.ip == c.remote_ip && l.remote.port == c.remote_port;
    if (same) out.push_back(text(l));
  }
  return out;
}

// Each listed case is found in its own table alike in both listings, as
// the case expects, and in no other table; an unlisted one nowhere. The
// table reads this process's own entries with their owner.
void expect_alike(const std::vector<LiveCase>& cases) {
  // The two listings are taken one after the other, and other processes may open or close sockets
  // between them. Only the sockets of the given cases are compared, so that does not matter.
  const Listing netlink = netlink_listing();
  const Listing proc_text = text_listing();
  for (const LiveCase& c : cases) {
    SCOPED_TRACE(c.what);
    const ProcNetSocketLine expected{{c.local_ip, c.local_port}, {c.remote_ip, c.remote_port}, c.state, c.inode};
    const std::vector<std::string> wanted =
        c.listed ? std::vector<std::string>{text(expected)} : std::vector<std::string>{};
    for (const int family : {AF_INET, AF_INET6}) {
      // Searches both family tables of the case's own type. An entry is wanted in one of them and
      // an empty result in the other, which catches a mapped address filed under IPv4.
      const auto in_table = family == c.table ? wanted : std::vector<std::string>{};
      EXPECT_EQ(matching(c, netlink.of(c.type, family)), in_table) << "netlink, family " << family;
      EXPECT_EQ(matching(c, proc_text.of(c.type, family)), in_table) << "text, family " << family;
    }
  }
  const auto all = LinuxSocketTable().connections("inet");
  for (const LiveCase& c : cases) {
    // Ownership can be checked only for entries with a descriptor in this process, which leaves
    // out TIME_WAIT and sockets that are only bound.
    if (!c.listed || c.fd < 0) continue;
    SCOPED_TRACE(c.what);
    const bool zero_remote = c.remote_port == 0;
    const SocketConnection* found = nullptr;
    for (const auto& e : all) {
      if (e.family == c.table && e.type == c.type && e.laddr == SocketAddress{c.local_ip, c.local_port} &&
          (zero_remote ? e.raddr.empty() : e.raddr == SocketAddress{c.remote_ip, c.remote_port})) {
        found = &e;
      }
    }
    // A failure here returns from this function and skips the remaining cases, since `found` is
    // dereferenced next.
    ASSERT_NE(found, nullptr);
    // UDP entries read "NONE" even when connected, although the kernel's line then has state 1.
    EXPECT_EQ(found->status, c.type == SOCK_STREAM ? tcp_state_text(c.state) : "NONE");
    EXPECT_EQ(found->pid, getpid());
    EXPECT_EQ(found->fd, c.fd);
  }
}

// State numbers as the kernel lists them. UDP uses them too: 7 for an unconnected socket, 1 for a
// connected one.
constexpr int kEstablished = 1, kTimeWait = 6, kClose = 7, kListen = 10;

TEST(SockDiagVersusProcNet, IPv4Sockets) {
  Fd listener = listening_socket(AF_INET, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  const int port = port_of(listener.fd, false);
  // The kernel completes the connection from the listener's backlog, so connect returns before
  // accept4 is called and one thread can do both.
  Fd client = connected_socket(AF_INET, SOCK_STREAM, "127.0.0.1", "127.0.0.1", port);
  ASSERT_GE(client.fd, 0);
  // Accepted before the next connection is made, so that this is surely the other end of `client`.
  Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  Fd bound_only = bound_socket(AF_INET, SOCK_STREAM, "127.0.0.1");
  ASSERT_GE(bound_only.fd, 0);
  Fd udp = bound_socket(AF_INET, SOCK_DGRAM, "127.0.0.1");
  ASSERT_GE(udp.fd, 0);
  Fd udp_connected = connected_socket(AF_INET, SOCK_DGRAM, "127.0.0.1", "127.0.0.1", port_of(udp.fd, false));
  ASSERT_GE(udp_connected.fd, 0);

  // A connection this end closed first: it stays in TIME_WAIT, held by
  // no descriptor, once the other end has closed too.
  Fd closing = connected_socket(AF_INET, SOCK_STREAM, "127.0.0.1", "127.0.0.1", port);
  ASSERT_GE(closing.fd, 0);
  Fd closing_peer(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(closing_peer.fd, 0);
  // Built while `closing` is open, since its port cannot be read afterwards. Inode 0 makes
  // matching() look for the connection by its addresses.
  LiveCase time_wait{"a connection in TIME_WAIT", SOCK_STREAM, AF_INET, "127.0.0.1", port_of(closing.fd, false),
                     "127.0.0.1", port, kTimeWait, 0};
  closing = Fd();
  char byte;
  // Blocks until the first end's close has arrived. Only then may this end close; if both closed
  // at once, or this one first, TIME_WAIT could fall to the other end.
  ASSERT_EQ(::read(closing_peer.fd, &byte, 1), 0);  // its end of file
  closing_peer = Fd();
  const std::vector<std::string> in_time_wait{
      text({{"127.0.0.1", time_wait.local_port}, {"127.0.0.1", port}, kTimeWait, 0})};
  // The state changes some time after the second close. An entry in an earlier state has a
  // different text, so the wait ends only once state 6 is listed.
  ASSERT_TRUE(test::wait_until(
      [&] { return matching(time_wait, text_listing().of(SOCK_STREAM, AF_INET)) == in_time_wait; }));

  const std::vector<LiveCase> cases{
      socket_case("a TCP listener", SOCK_STREAM, AF_INET, "127.0.0.1", listener, "0.0.0.0", kListen),
      socket_case("a TCP connecting end", SOCK_STREAM, AF_INET, "127.0.0.1", client, "127.0.0.1", kEstablished),
      socket_case("a TCP accepted end", SOCK_STREAM, AF_INET, "127.0.0.1", accepted, "127.0.0.1", kEstablished),
      time_wait,
      [&] {
        LiveCase c = socket_case("a TCP socket only bound", SOCK_STREAM, AF_INET, "127.0.0.1", bound_only, "0.0.0.0",
                                 kClose);
        // The socket keeps its inode in the case, so expect_alike searches for it and must find
        // nothing.
        c.listed = false;
        return c;
      }(),
      socket_case("a UDP socket", SOCK_DGRAM, AF_INET, "127.0.0.1", udp, "0.0.0.0", kClose),
      socket_case("a connected UDP socket", SOCK_DGRAM, AF_INET, "127.0.0.1", udp_connected, "127.0.0.1",
                  kEstablished),
  };
  expect_alike(cases);
}

TEST(SockDiagVersusProcNet, IPv6AndIPv4MappedSockets) {
  if (!ipv6_loopback_available()) GTEST_SKIP() << "the kernel has no IPv6 (no socket on ::1)";
  Fd listener = listening_socket(AF_INET6, "::1");
  ASSERT_GE(listener.fd, 0);
  const int port = port_of(listener.fd, false);
  Fd client = connected_socket(AF_INET6, SOCK_STREAM, "::1", "::1", port);
  ASSERT_GE(client.fd, 0);
  Fd accepted(::accept4(listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  Fd udp = bound_socket(AF_INET6, SOCK_DGRAM, "::1");
  ASSERT_GE(udp.fd, 0);
  std::vector<LiveCase> cases{
      socket_case("a TCP listener", SOCK_STREAM, AF_INET6, "::1", listener, "::", kListen),
      socket_case("a TCP connecting end", SOCK_STREAM, AF_INET6, "::1", client, "::1", kEstablished),
      socket_case("a TCP accepted end", SOCK_STREAM, AF_INET6, "::1", accepted, "::1", kEstablished),
      socket_case("a UDP socket", SOCK_DGRAM, AF_INET6, "::1", udp, "::", kClose),
  };

  // IPv6 sockets on IPv4-mapped addresses are IPv6 entries; the IPv4 end
  // they talk to is an IPv4 entry.
  Fd mapped_listener = listening_socket(AF_INET6, "::ffff:127.0.0.1");
  Fd v4_listener = listening_socket(AF_INET, "127.0.0.1");
  ASSERT_GE(v4_listener.fd, 0);
  // Connecting to the mapped address reaches the plain IPv4 listener, so one connection has an
  // IPv6 entry at this end and an IPv4 entry at the other.
  Fd mapped_client =
      connected_socket(AF_INET6, SOCK_STREAM, "::ffff:127.0.0.1", "::ffff:127.0.0.1", port_of(v4_listener.fd, false));
  Fd mapped_udp = bound_socket(AF_INET6, SOCK_DGRAM, "::ffff:127.0.0.1");
  // Declared outside the block so that it stays open until expect_alike; inside, it would be
  // closed before the listings are taken.
  Fd v4_accepted;
  // The accept below blocks, so it is reached only when the client has connected and a connection
  // is waiting.
  if (mapped_listener.fd >= 0 && mapped_client.fd >= 0 && mapped_udp.fd >= 0) {
    v4_accepted = Fd(::accept4(v4_listener.fd, nullptr, nullptr, SOCK_CLOEXEC));
    ASSERT_GE(v4_accepted.fd, 0);
    cases.push_back(socket_case("a TCP listener on a mapped address", SOCK_STREAM, AF_INET6, "::ffff:127.0.0.1",
                                mapped_listener, "::", kListen));
    cases.push_back(socket_case("a TCP end connected over a mapped address", SOCK_STREAM, AF_INET6,
                                "::ffff:127.0.0.1", mapped_client, "::ffff:127.0.0.1", kEstablished));
    cases.push_back(socket_case("the IPv4 end it reached", SOCK_STREAM, AF_INET, "127.0.0.1", v4_accepted,
                                "127.0.0.1", kEstablished));
    cases.push_back(socket_case("a UDP socket on a mapped address", SOCK_DGRAM, AF_INET6, "::ffff:127.0.0.1",
                                mapped_udp, "::", kClose));
  } else {
    // Mapped addresses are refused only where IPv6 sockets are IPv6-only
    // by the host's setting, which the sockets here turn off.
    ADD_FAILURE() << "no IPv6 socket on an IPv4-mapped address: " << std::strerror(errno);
  }
  expect_alike(cases);
}

// ---- Where netlink is refused ----

// Installs a filter that refuses this process netlink sockets with EPERM,
// as a confined service may be. False where filters cannot be installed.
bool refuse_netlink_sockets() {
#if defined(__x86_64__)
  // System call numbers depend on the architecture, so the filter compares it before it looks at
  // the number.
  constexpr std::uint32_t arch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t arch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  // A jump's last two numbers are the instructions to skip when equal and when not. Another
  // architecture falls to the first ALLOW. A call other than socket skips 3, to the last ALLOW; a
  // socket of another family skips 1, to the same place. Only socket(AF_NETLINK, ...) reaches the
  // ERRNO return. Adding or removing an instruction means recounting these skips.
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, arch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_socket, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AF_NETLINK, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  // An unprivileged process may install a filter only after setting no_new_privs, hence the order.
  // Neither step can be undone, so this must run in a process that is about to end.
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
         ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

// A child process that may not open netlink sockets still lists the
// sockets, from the text: its dump reports the refusal, its table falls
// back and finds the listener it holds (inherited) with its owner.
TEST(SockDiagVersusProcNet, RefusedNetlinkFallsBackToTheText) {
  // Opened before the fork so that the child inherits it under the same descriptor number.
  Fd listener = listening_socket(AF_INET, "127.0.0.1");
  ASSERT_GE(listener.fd, 0);
  const int port = port_of(listener.fd, false);
  // The child's exit codes, its only way to report: expectations recorded in its copy of the test
  // framework would not reach the parent.
  enum Outcome { kListed = 0, kNotRefused = 1, kMissing = 2, kRaised = 3, kNoFilters = 4 };
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // The child leaves through _exit on each path, so it does not run the parent's exit handlers,
    // flush its copied output buffers or go on with the remaining tests.
    if (!refuse_netlink_sockets()) ::_exit(kNoFilters);
    // Both dumps must fail with EPERM first; otherwise a listing found below would not prove the
    // fallback.
    if (dump_tcp_sockets().error != EPERM || dump_udp_sockets(AF_INET).error != EPERM) ::_exit(kNotRefused);
    try {
      // Parent and child both hold the listener under the same number, so the check asks only that
      // some owner was found, not which of the two.
      for (const auto& c : LinuxSocketTable().connections("inet"))
        if (c.laddr == SocketAddress{"127.0.0.1", port} && c.status == "LISTEN" && c.pid && c.fd == listener.fd)
          ::_exit(kListed);
      ::_exit(kMissing);
    } catch (...) {
      ::_exit(kRaised);
    }
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // A child killed by a signal has no exit code and fails here.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kNoFilters) GTEST_SKIP() << "system call filters cannot be installed here";
  EXPECT_EQ(WEXITSTATUS(status), kListed) << "1: the dump was not refused, 2: the listener was not listed, 3: raised";
}

}  // namespace
}  // namespace sock_diag_test
}  // namespace qor
