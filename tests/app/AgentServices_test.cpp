// The services the agent builds by default, here their end-of-process
// actions: the server interface's hold on the backlog.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "app/qor_AgentServices.hpp"
#include "platform/qor_PlatformFacts.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_tls.hpp"
#include "support/qor_test_support.hpp"

namespace qor::application {
namespace {

// The exit holds the backlog's lock so that no save is cut short, but a
// backlog operation that does not end (a hung disk) holds the exit only
// until the stop's deadline; a free lock is taken and kept.
TEST(AgentServices, TheExitsHoldOnTheBacklogEndsAtTheDeadline) {
  test::TempDir root;
  test::ScopedEnv host_root("QOR_HOST_ROOT", root.path().string());
  test::lay_fake_host_root(root.path());
  // The interface ends the test with its backlog's lock held, as the agent
  // ends: it and its settings are kept to the end of the test program.
  static std::vector<std::shared_ptr<void>> kept_to_the_end;
  auto settings_object = std::make_shared<ObelonAgentSettings>();
  kept_to_the_end.push_back(settings_object);
  ObelonAgentSettings& settings = *settings_object;
  settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 Test");
  // The CA goes where the agent keeps its certificate bundle.
  std::filesystem::copy_file(test::test_pki().ca_cert,
                             host_path(py_str(settings.get("qor.Application.Ssl.Certs.Path"))));
  const AgentService server = ServiceFactories::standard().server_interface(
      settings, ServerEnrolment("obelon.test:8443", "st"), AgentService{});
  auto* interface = dynamic_cast<ObelonServerInterface*>(server.hook.get());
  ASSERT_NE(interface, nullptr);
  kept_to_the_end.push_back(server.hook);
  ASSERT_TRUE(server.at_exit);

  // Another thread is inside a backlog operation that does not end.
  test::Gate held, release;
  std::thread straggler([&] {
    std::lock_guard<std::timed_mutex> lock(interface->backlog_mutex_);
    held.open();
    release.wait();
  });
  held.wait();
  std::atomic<bool> returned{false};
  std::thread exiting([&] {
    server.at_exit(std::chrono::steady_clock::now() + std::chrono::milliseconds(50));
    returned.store(true);
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!returned.load() && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(returned.load()) << "the exit waited for the backlog beyond its deadline";
  release.open();
  straggler.join();
  exiting.join();

  // With the lock free the exit takes it and keeps it.
  server.at_exit(std::chrono::steady_clock::now() + std::chrono::seconds(30));
  bool taken_by_another = true;
  std::thread([&] { taken_by_another = interface->backlog_mutex_.try_lock(); }).join();
  EXPECT_FALSE(taken_by_another);
}

}  // namespace
}  // namespace qor::application
