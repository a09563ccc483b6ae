// The owner the socket table names once a process has handed its socket
// on, on the real kernel: a private pid, mount and network namespace whose
// workers connect, fork, pass descriptors and end threads.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/qor_SocketTable.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_socket_workers.hpp"
#include "support/qor_test_support.hpp"

namespace qor {
namespace {

char process_state(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  std::getline(stat, text);
  const auto name_end = text.rfind(')');
  return name_end == std::string::npos || name_end + 2 >= text.size() ? '?' : text[name_end + 2];
}

// A, the first owner, B, a process that is not A's child, a unix socket
// between them, and the socket A made.
struct Scene {
  explicit Scene(int server_port) : server_port(server_port) {}
  void pair_a_with_b() {
    b = test::SocketWorker::start();
    std::tie(a_channel, b_channel) = test::unix_channel_between(a, b);
  }
  // A hands its socket to B over the unix socket and closes its own.
  void send_to_b() {
    a.send_descriptor(a_channel, socket.fd);
    a.close(socket.fd);
  }
  // A process the case adopts, ended with the scene.
  pid_t adopt(pid_t pid) {
    adopted.emplace_back(pid);
    return pid;
  }

  const int server_port;
  test::SocketWorker a, b, c;
  test::WorkerSocket socket;
  bool listening = false;
  int a_channel = -1, b_channel = -1;
  std::vector<test::NsProcess> adopted;
};

struct HandOver {
  std::string what;
  // A makes the socket.
  std::function<void(Scene&)> before;
  // The first listing finds no owner: the socket is in flight.
  bool in_flight_at_first;
  // Hands the socket on; returns the process that holds it then.
  std::function<pid_t(Scene&)> hand_on;
};

std::optional<int> owner_named(const SocketTable& table, const Scene& scene) {
  for (const SocketConnection& c : table.connections("tcp4"))
    if (c.laddr == SocketAddress{"127.0.0.1", scene.socket.port} && (c.status == "LISTEN") == scene.listening) return c.pid;
  ADD_FAILURE() << "the socket of port " << scene.socket.port << " is not listed";
  return std::nullopt;
}

// Each row: A holds a socket (or has sent it into a unix socket), one
// table lists; A hands it on; the same table lists again and names the
// holder, as a fresh table does.
TEST(SocketOwnerHandover, TheNextListingNamesTheProcessThatHoldsTheSocket) {
  QOR_IN_PID_NAMESPACE();
  std::string why;
  if (!test::enter_own_network_namespace(&why)) GTEST_SKIP() << why;
  const test::LoopbackListener server;
  ASSERT_GT(server.port, 0);
  auto connect_a = [](Scene& s) {
    s.a = test::SocketWorker::start();
    s.socket = s.a.connect_to(s.server_port);
  };
  auto b_receives = [](Scene& s) {
    s.b.receive_descriptor(s.b_channel);
    return s.b.pid();
  };
  auto a_sends_and_b_receives = [&](Scene& s) {
    s.send_to_b();
    return b_receives(s);
  };
  const std::vector<HandOver> rows{
      {"A forks B, B executes sleep with the socket, A closes it", connect_a, false,
       [](Scene& s) {
         const pid_t b = s.adopt(s.a.fork_sleeper());
         s.a.close(s.socket.fd);
         return b;
       }},
      {"A passes the socket to B (SCM_RIGHTS) and closes it",
       [&](Scene& s) {
         connect_a(s);
         s.pair_a_with_b();
       },
       false, a_sends_and_b_receives},
      {"A passes its listener to B and closes it",
       [](Scene& s) {
         s.a = test::SocketWorker::start();
         s.socket = s.a.listen();
         s.listening = true;
         s.pair_a_with_b();
       },
       false, a_sends_and_b_receives},
      {"A sent the socket into a unix socket and closed it; B receives it",
       [&](Scene& s) {
         connect_a(s);
         s.pair_a_with_b();
         s.send_to_b();
       },
       true, b_receives},
      {"A's child B holds the socket too, A ends",
       [&](Scene& s) {
         connect_a(s);
         s.adopt(s.a.fork_sleeper());
       },
       false,
       [](Scene& s) {
         s.a.end();
         return s.adopted.back().pid();
       }},
      {"A ends its main thread, a thread holds the socket", connect_a, false,
       [](Scene& s) {
         s.a.end_main_thread();
         EXPECT_TRUE(test::wait_until([&] { return process_state(s.a.pid()) == 'Z'; })) << "the main thread's end";
         return s.a.pid();
       }},
      {"A moves the socket into a thread with a descriptor table of its own", connect_a, false,
       [](Scene& s) {
         s.a.keep_in_own_table(s.socket.fd);
         return s.a.pid();
       }},
      {"A passes the socket to B and ends; C takes A's pid with another socket at the same descriptor",
       [](Scene& s) {
         s.a = test::SocketWorker::start(800);
         s.socket = s.a.connect_to(s.server_port);
         s.pair_a_with_b();
       },
       false,
       [&](Scene& s) {
         const pid_t b = a_sends_and_b_receives(s);
         s.a.end();
         s.c = test::SocketWorker::start(800);
         EXPECT_EQ(s.c.connect_to(s.server_port).fd, s.socket.fd);
         return b;
       }},
  };
  for (const HandOver& row : rows) {
    SCOPED_TRACE(row.what);
    Scene scene(server.port);
    row.before(scene);
    const LinuxSocketTable table;
    EXPECT_EQ(owner_named(table, scene), row.in_flight_at_first ? std::nullopt : std::optional<int>(scene.a.pid()));
    const pid_t holder = row.hand_on(scene);
    EXPECT_EQ(owner_named(table, scene), holder);
    EXPECT_EQ(owner_named(LinuxSocketTable(), scene), holder) << "a fresh table";
  }
}

}  // namespace
}  // namespace qor
