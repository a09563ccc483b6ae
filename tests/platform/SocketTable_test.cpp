/*
 * Checks how the kernel's socket tables become a list of connections with the process and
 * descriptor that own each. The live tests open loopback sockets in the test process and compare
 * the listing with the descriptors they hold. The recorded tests write a small tree of descriptor
 * links and a tcp table into a temporary root, which a LinuxSocketTable then reads in place of the
 * real one. A table remembers owners between listings, so the tests of that memory build a new
 * table for each case and list several times with it. The last tests feed text and values straight
 * to the parsers and the JSON writer.
 */
#include "platform/qor_SocketTable.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>

#include "common/qor_json.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

// Owns one descriptor and closes it at scope end; -1 means it holds none. Copying is deleted
// because two owners would close the same number twice. That also leaves no move constructor, so
// the helpers below return a freshly built Socket, which C++17 constructs directly in the caller's
// variable.
struct Socket {
  int fd = -1;
  explicit Socket(int f) : fd(f) {}
  Socket(const Socket&) = delete;
  ~Socket() {
    if (fd >= 0) ::close(fd);
  }
};

// A listening TCP socket on a loopback address with a port the kernel
// picks; fd -1 when the family is not available here.
Socket listen_on(int family) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (s.fd < 0) return Socket(-1);
  // Zeroed storage leaves the port 0, which is what makes bind choose a free port; local_port
  // reads the choice back afterwards. The storage type is large enough for either family's
  // address.
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    len = sizeof *a;
  }
  if (::bind(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(s.fd, 4) != 0) {
    ::close(s.fd);
    // The descriptor is closed by hand just above, so the -1 keeps the destructor from closing the
    // same number again.
    s.fd = -1;
  }
  // Takes the descriptor out of the local object before that object is destroyed; otherwise its
  // destructor would close the socket that the caller receives.
  return Socket(std::exchange(s.fd, -1));
}

// Asks the kernel for the address the socket is bound to, so it works for a listener with a
// kernel-chosen port and for a client that never called bind. The port comes in network byte
// order, hence ntohs.
int local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

// Connects to the loopback address of the family, blocking until the handshake ends. On failure
// the result holds -1, which the caller has to check.
Socket connect_to(int family, int port) {
  Socket s(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_loopback;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof *a;
  }
  if (::connect(s.fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(s.fd);
    s.fd = -1;
  }
  return Socket(std::exchange(s.fd, -1));
}

// Returns the first entry with this local port and status, or nullptr. The pointer leads into the
// caller's vector, so it is valid only while that vector lives and is not reassigned; a call on a
// temporary vector may only be compared with nullptr.
const SocketConnection* find_local(const std::vector<SocketConnection>& all, int port, const std::string& status) {
  for (const auto& c : all)
    if (c.laddr.port == port && c.status == status) return &c;
  return nullptr;
}

// The parameter is the address family, so the same test body runs once for IPv4 and once for IPv6.
class LoopbackSockets : public ::testing::TestWithParam<int> {};

TEST_P(LoopbackSockets, ListeningAndConnectedSocketsWithTheirOwner) {
  const int family = GetParam();
  const std::string loopback = family == AF_INET ? "127.0.0.1" : "::1";
  Socket server = listen_on(family);
  // A machine without IPv6 loopback skips that run instead of failing it.
  if (server.fd < 0) GTEST_SKIP() << "no loopback for this family here";
  const int port = local_port(server.fd);

  LinuxSocketTable table;
  const char* kind = family == AF_INET ? "tcp4" : "tcp6";
  auto all = table.connections(kind);
  const SocketConnection* listening = find_local(all, port, "LISTEN");
  ASSERT_NE(listening, nullptr);
  EXPECT_EQ(listening->family, family);
  EXPECT_EQ(listening->type, SOCK_STREAM);
  // The extra parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(listening->laddr, (SocketAddress{loopback, port}));
  EXPECT_TRUE(listening->raddr.empty());
  EXPECT_EQ(listening->pid, getpid());
  EXPECT_EQ(listening->fd, server.fd);
  // The other family's table does not hold it.
  EXPECT_EQ(find_local(table.connections(family == AF_INET ? "tcp6" : "tcp4"), port, "LISTEN"), nullptr);

  // Connecting and accepting on one thread does not deadlock: the kernel completes the handshake
  // into the listener's backlog, so connect returns before accept4 is called.
  Socket client = connect_to(family, port);
  ASSERT_GE(client.fd, 0);
  Socket accepted(::accept4(server.fd, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd, 0);
  // The client's own port tells the two ends of the connection apart. The accepted end has the
  // server's port as its local port, so a search for the client's port finds only the outbound
  // end.
  const int client_port = local_port(client.fd);
  // This assignment replaces the entries that the earlier pointer led to, so listening must not be
  // used from here on.
  all = table.connections("tcp");
  const SocketConnection* outbound = find_local(all, client_port, "ESTABLISHED");
  ASSERT_NE(outbound, nullptr);
  EXPECT_EQ(outbound->raddr, (SocketAddress{loopback, port}));
  EXPECT_EQ(outbound->pid, getpid());
  EXPECT_EQ(outbound->fd, client.fd);

  // The process's own entries carry no pid.
  auto mine = table.process_connections(getpid(), "tcp");
  const SocketConnection* own = find_local(mine, port, "LISTEN");
  ASSERT_NE(own, nullptr);
  EXPECT_FALSE(own->pid);
  EXPECT_EQ(own->fd, server.fd);
  LinuxProcessTable processes;
  auto via_table = processes.connections(getpid());
  EXPECT_NE(find_local(via_table, client_port, "ESTABLISHED"), nullptr);
}

// The lambda names the runs by family, so a failure report shows IPv4 or IPv6 rather than an
// index.
INSTANTIATE_TEST_SUITE_P(Families, LoopbackSockets, ::testing::Values(AF_INET, AF_INET6),
                         [](const auto& info) { return info.param == AF_INET ? "IPv4" : "IPv6"; });

TEST(SocketTable, UnknownKindsAndProcessesAreRefused) {
  LinuxSocketTable table;
  EXPECT_THROW(table.connections("tcp5"), ValueError);
  // The pid lies above the largest one Linux can hand out (4194304), so no running process can
  // have it.
  EXPECT_THROW(table.process_connections(999999999), NoSuchProcess);
}

// A recorded table that the kernel wrote while sockets came and went: the
// first connection and the time-wait entry come again after the others.
// Two sockets of one process talk to the same remote address.
class RepeatedProcNetLines : public ::testing::Test {
 protected:
  void SetUp() override {
    namespace fs = std::filesystem;
    const auto& r = root.path();
    // Pid 123 holds inodes 17002, 17003 and 17004 at descriptors 4, 5 and 6. Those links are the
    // only path from an inode in the table below to a process.
    fs::create_directories(r / "123" / "fd");
    fs::create_symlink("socket:[17002]", r / "123" / "fd" / "4");
    fs::create_symlink("socket:[17003]", r / "123" / "fd" / "5");
    fs::create_symlink("socket:[17004]", r / "123" / "fd" / "6");
    fs::create_directories(r / "net");
    test::write_file(r / "net" / "tcp",
                     "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
                     "   0: 0100007F:E332 0202007F:B24B 01 00000000:00000000 00:00000000 00000000  1000        0 17002 1\n"
                     "   1: 0100007F:E334 0202007F:B24B 01 00000000:00000000 00:00000000 00000000  1000        0 17003 1\n"
                     "   2: 0100007F:E336 0202007F:B24B 06 00000000:00000000 03:00000D4A 00000000     0        0 0 3\n"
                     "   3: 0100007F:E332 0202007F:B24B 01 00000000:00000000 00:00000000 00000000  1000        0 17002 1\n"
                     "   4: 0100007F:E336 0202007F:B24B 06 00000000:00000000 03:00000D4A 00000000     0        0 0 3\n"
                     // Two listeners on one port (SO_REUSEPORT) that no process holds: two sockets.
                     "   5: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17010 1\n"
                     "   6: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17011 1\n"
                     // One socket written twice, connected between the two writes.
                     "   7: 0100007F:E338 0202007F:B24B 02 00000000:00000000 00:00000000 00000000  1000        0 17004 1\n"
                     "   8: 0100007F:E338 0202007F:B24B 01 00000000:00000000 00:00000000 00000000  1000        0 17004 1\n");
  }
  // Renders each connection as JSON text with its pid, so that one comparison covers all fields
  // and the order, and a failure prints readable rows.
  static std::vector<std::string> texts(const std::vector<SocketConnection>& all) {
    std::vector<std::string> out;
    for (const auto& c : all) out.push_back(json_dumps(socket_connection_to_json(c, true)));
    return out;
  }
  test::TempDir root;
};

TEST_F(RepeatedProcNetLines, EachConnectionIsListedOnceInTheOrderFirstSeen) {
  const LinuxSocketTable table(root.path().string());
  // Nine rows give six entries. Rows 3 and 4 repeat rows 0 and 2; the time-wait pair has inode 0,
  // so the inode alone cannot identify it. Rows 5 and 6 look alike but have inodes 17010 and
  // 17011, so both stay. Rows 7 and 8 share inode 17004, and the first one seen wins, hence
  // SYN_SENT. Ports are hexadecimal: E332 is 58162.
  EXPECT_EQ(texts(table.connections("inet")),
            (std::vector<std::string>{
                R"([4, 2, 1, ["127.0.0.1", 58162], ["127.0.2.2", 45643], "ESTABLISHED", 123])",
                R"([5, 2, 1, ["127.0.0.1", 58164], ["127.0.2.2", 45643], "ESTABLISHED", 123])",
                R"([-1, 2, 1, ["127.0.0.1", 58166], ["127.0.2.2", 45643], "TIME_WAIT", null])",
                R"([-1, 2, 1, ["127.0.0.1", 8080], [], "LISTEN", null])",
                R"([-1, 2, 1, ["127.0.0.1", 8080], [], "LISTEN", null])",
                R"([6, 2, 1, ["127.0.0.1", 58168], ["127.0.2.2", 45643], "SYN_SENT", 123])",
            }));
  // Asked for one process, the table leaves out the time-wait entry and the two listeners, which
  // no descriptor of pid 123 links to.
  EXPECT_EQ(texts(table.process_connections(123, "tcp")),
            (std::vector<std::string>{
                R"([4, 2, 1, ["127.0.0.1", 58162], ["127.0.2.2", 45643], "ESTABLISHED", null])",
                R"([5, 2, 1, ["127.0.0.1", 58164], ["127.0.2.2", 45643], "ESTABLISHED", null])",
                R"([6, 2, 1, ["127.0.0.1", 58168], ["127.0.2.2", 45643], "SYN_SENT", null])",
            }));
}

// The owners a listing found are kept for the next listing while their
// descriptor still links to the socket; otherwise the descriptor links of
// every process are read again. Each case records pid 123 with its
// sockets, lists once, changes the tree and lists again. Pid 100 holds
// 17002 too from the start of each case: a listing that reads every
// process's links names it (the lower pid) rather than 123.
TEST_F(RepeatedProcNetLines, OwnersAreKeptWhileTheirDescriptorStillLinksToTheSocket) {
  namespace fs = std::filesystem;
  const auto& r = root.path();
  // Points a descriptor of a process at an inode, creating the process's folder when needed. The
  // old link is removed first because create_symlink fails on an existing path; removing a path
  // that is not there does nothing.
  auto link = [&](int pid, int fd, int inode) {
    fs::create_directories(r / std::to_string(pid) / "fd");
    const fs::path path = r / std::to_string(pid) / "fd" / std::to_string(fd);
    fs::remove(path);
    fs::create_symlink("socket:[" + std::to_string(inode) + "]", path);
  };
  struct Case {
    std::string what;
    std::function<void()> change;
    std::optional<int> owner_of_17002;  // after the change
    int fd_of_17002;
    std::optional<int> owner_of_17010;  // a listener no process held at first
  };
  // Pid 100 at descriptor 9 shows when the links were read afresh. In the third case it is
  // removed, since its lower pid would otherwise win over 123 at descriptor 7. In the last case
  // the search for the listener's holder finds 124, yet 17002 must stay with 123.
  const std::vector<Case> cases{
      {"nothing changed", [] {}, 123, 4, std::nullopt},
      {"the descriptor links to another socket now", [&] { link(123, 4, 17099); }, 100, 9, std::nullopt},
      {"the descriptor moved to another number", [&] {
         fs::remove(r / "123" / "fd" / "4");
         link(123, 7, 17002);
         fs::remove_all(r / "100");
       },
       123, 7, std::nullopt},
      {"the owner ended, no one else holds it", [&] { fs::remove_all(r / "123"); fs::remove_all(r / "100"); },
       std::nullopt, -1, std::nullopt},
      {"a holder of the unowned listener appeared", [&] { link(124, 3, 17010); }, 123, 4, 124},
  };
  // Returns a copy, so it can be used on a temporary listing. Port 8080 belongs to two listeners;
  // the first in the listing is inode 17010, the one the last case gives a holder.
  auto find = [](const std::vector<SocketConnection>& all, int port) {
    for (const auto& c : all)
      if (c.laddr.port == port) return c;
    return SocketConnection{};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case starts from the same tree: leftovers of the case before are removed, then
    // descriptors 4, 5 and 6 are linked again to 17002, 17003 and 17004 (17000 + 4 - 2 = 17002).
    for (const char* pid : {"100", "123", "124"}) fs::remove_all(r / pid);
    for (int fd : {4, 5, 6}) link(123, fd, 17000 + fd - 2);
    const LinuxSocketTable table(r.string());
    ASSERT_EQ(find(table.connections("inet"), 58162).pid, 123);
    // The rival link is added only after the first listing, which therefore has just 123 to find
    // and remember.
    link(100, 9, 17002);
    c.change();
    const auto after = table.connections("inet");
    EXPECT_EQ(find(after, 58162).pid, c.owner_of_17002);
    EXPECT_EQ(find(after, 58162).fd, c.fd_of_17002);
    EXPECT_EQ(find(after, 8080).pid, c.owner_of_17010);
  }
}

// A socket that stays unowned is looked for again at the next listing and
// then at growing periods of at most 16 listings: whenever its holder
// appears, it is named within 16 listings.
TEST_F(RepeatedProcNetLines, ASocketUnownedForLongIsLookedForAgainWithinSixteenListings) {
  namespace fs = std::filesystem;
  const auto& r = root.path();
  auto owner_of_listener = [](const std::vector<SocketConnection>& all) {
    for (const auto& c : all)
      if (c.laddr.port == 8080) return c.pid;
    return std::optional<int>();
  };
  // The counts lie below, at and above the limit of 16, so the holder appears at different points
  // of the growing period.
  for (int unowned_for : {1, 2, 3, 5, 16, 17, 40}) {
    SCOPED_TRACE("unowned for " + std::to_string(unowned_for) + " listings");
    fs::remove_all(r / "124");
    const LinuxSocketTable table(r.string());
    for (int i = 0; i < unowned_for; ++i) ASSERT_EQ(owner_of_listener(table.connections("inet")), std::nullopt);
    fs::create_directories(r / "124" / "fd");
    fs::create_symlink("socket:[17010]", r / "124" / "fd" / "3");
    // Counts the listing that names the holder, starting at 1. If 16 listings miss it, the count
    // reaches 17, the loop stops without another listing and the check below fails. After a single
    // unowned listing the very next one must succeed.
    int listings = 1;
    while (listings <= 16 && owner_of_listener(table.connections("inet")) != 124) ++listings;
    EXPECT_LE(listings, unowned_for == 1 ? 1 : 16);
  }
}

TEST(ProcNetParser, RecordedAddresses) {
  struct Case {
    std::string field;
    int family;
    std::optional<SocketAddress> expected;
  };
  const Case cases[] = {
      {"0100007F:1F90", AF_INET, SocketAddress{"127.0.0.1", 8080}},
      {"00000000:0016", AF_INET, SocketAddress{"0.0.0.0", 22}},
      {"0101A8C0:C350", AF_INET, SocketAddress{"192.168.1.1", 50000}},
      {"00000000000000000000000001000000:0277", AF_INET6, SocketAddress{"::1", 631}},
      {"00000000000000000000000000000000:0000", AF_INET6, SocketAddress{"::", 0}},
      // IPv4-mapped IPv6 as inet_ntop writes it.
      {"0000000000000000FFFF00000100007F:0050", AF_INET6, SocketAddress{"::ffff:127.0.0.1", 80}},
      {"B80D0120000000000000000001000000:01BB", AF_INET6, SocketAddress{"2001:db8::1", 443}},
      {"0100007F", AF_INET, std::nullopt},
      {"0100007:1F90", AF_INET, std::nullopt},
      {"0100007F:XYZ", AF_INET, std::nullopt},
      {"0100007F:1F90", AF_INET6, std::nullopt},
      {"0100007F:10000", AF_INET, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_proc_net_address(c.field, c.family), c.expected) << c.field;
}

TEST(ProcNetParser, RecordedTableWithStatesAndOwners) {
  const std::string tcp =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000:0016 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 17001 1 0 100 0 0 10 0\n"
      "   1: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 17002 1 0 20 4 30 10 -1\n"
      "   2: 0100007F:D431 0100007F:1F90 06 00000000:00000000 03:00000D4A 00000000     0        0 0 3 0\n"
      "   3: broken line\n"
      "   4: 0100007F:0019 0100007F:A000 0C 00000000:00000000 00:00000000 00000000     0        0 17004 1 0\n";
  auto lines = parse_proc_net_table(tcp, AF_INET);
  // Six lines give four: the heading and the broken line are skipped without stopping the rest.
  ASSERT_EQ(lines.size(), 4u);
  // Maps an inode to its pid and descriptor. Inode 17004 is left out, and the time-wait row has
  // inode 0.
  std::map<std::uint64_t, SocketOwner> owners{{17001, {812, 3}}, {17002, {900, 7}}};
  auto conns = connections_from_lines(lines, AF_INET, SOCK_STREAM, owners);
  ASSERT_EQ(conns.size(), 4u);
  EXPECT_EQ(conns[0].status, "LISTEN");
  EXPECT_TRUE(conns[0].raddr.empty());
  EXPECT_EQ(conns[0].pid, 812);
  EXPECT_EQ(conns[0].fd, 3);
  EXPECT_EQ(conns[1].status, "ESTABLISHED");
  EXPECT_EQ(conns[1].raddr, (SocketAddress{"127.0.0.1", 54321}));
  EXPECT_EQ(conns[2].status, "TIME_WAIT");
  EXPECT_FALSE(conns[2].pid);  // time-wait sockets belong to no process
  EXPECT_EQ(conns[2].fd, -1);
  EXPECT_EQ(conns[3].status, "NONE");  // a state number outside the table

  // State 07 would read CLOSE for TCP, but a datagram socket has no TCP state and gets NONE. The
  // text has no heading line, so the parser must not drop the first line unseen.
  auto udp = connections_from_lines(parse_proc_net_table(
      "   0: 00000000:0044 00000000:0000 07 00000000:00000000 00:00000000 00000000 0 0 555 2 0\n", AF_INET),
                                    AF_INET, SOCK_DGRAM, {});
  ASSERT_EQ(udp.size(), 1u);
  EXPECT_EQ(udp[0].status, "NONE");
}

TEST(TcpStates, KernelNumbersToTheSharedVocabulary) {
  const char* expected[] = {"NONE", "ESTABLISHED", "SYN_SENT", "SYN_RECV", "FIN_WAIT1", "FIN_WAIT2", "TIME_WAIT",
                            "CLOSE", "CLOSE_WAIT", "LAST_ACK", "LISTEN", "CLOSING", "NONE"};
  // The index is the kernel's state number. Both ends, 0 and 12, lie outside the named states 1 to
  // 11 and must give NONE.
  for (int i = 0; i <= 12; ++i) EXPECT_EQ(tcp_state_text(i), expected[i]) << i;
}

TEST(SocketConnectionJson, SystemWideAndPerProcessShapes) {
  SocketConnection c;
  c.fd = 4;
  c.family = AF_INET6;
  c.type = SOCK_STREAM;
  c.laddr = {"::1", 8080};
  c.raddr = {"::1", 40000};
  c.status = "ESTABLISHED";
  c.pid = 77;
  EXPECT_EQ(socket_connection_to_json(c, true),
            Json::parse(R"([4, 10, 1, ["::1", 8080], ["::1", 40000], "ESTABLISHED", 77])"));
  c.raddr = {};
  c.pid.reset();
  // Without the system-wide flag the array has six elements instead of seven, and an empty remote
  // address becomes an empty array.
  EXPECT_EQ(socket_connection_to_json(c, false), Json::parse(R"([4, 10, 1, ["::1", 8080], [], "ESTABLISHED"])"));
  // In the system-wide shape a missing pid is still written, as null, so the array keeps its
  // length and the pid its position.
  EXPECT_EQ(socket_connection_to_json(c, true).back(), Json());
}

}  // namespace
}  // namespace qor
