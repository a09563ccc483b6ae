// The listening-port view over the real tables of a private pid, mount and
// network namespace, after the process that listened handed its listener on.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "common/qor_state.hpp"
#include "platform/qor_ProcessTable.hpp"
#include "platform/qor_SocketTable.hpp"
#include "support/qor_pid_namespace.hpp"
#include "support/qor_socket_workers.hpp"

namespace qor {
namespace {

// A listens and hands the listener to B (SCM_RIGHTS), closing its own
// descriptor; the next view, over the same tables, names B.
TEST(ListenerHandover, TheViewNamesTheProcessThatHoldsTheListenerNow) {
  QOR_IN_PID_NAMESPACE();
  std::string why;
  if (!test::enter_own_network_namespace(&why)) GTEST_SKIP() << why;
  auto sockets = std::make_shared<LinuxSocketTable>("/proc");
  set_default_socket_table_for_testing(sockets);
  set_default_process_table_for_testing(std::make_shared<LinuxProcessTable>("/proc", sockets));
  test::SocketWorker a = test::SocketWorker::start();
  const test::WorkerSocket listener = a.listen();
  test::SocketWorker b = test::SocketWorker::start();
  const auto [a_end, b_end] = test::unix_channel_between(a, b);
  auto owner = [&] {
    for (const ConnectionItem& item : get_connections({"LISTEN"}))
      if (item.connection.laddr.port == listener.port) return item.process.value("pid", Json());
    return Json("not listed");
  };
  EXPECT_EQ(owner(), a.pid());
  a.send_descriptor(a_end, listener.fd);
  a.close(listener.fd);
  b.receive_descriptor(b_end);
  EXPECT_EQ(owner(), b.pid());
  set_default_process_table_for_testing(nullptr);
  set_default_socket_table_for_testing(nullptr);
}

}  // namespace
}  // namespace qor
