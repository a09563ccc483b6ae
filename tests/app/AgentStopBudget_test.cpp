// The whole agent stops within its budget while everything it could wait
// for hangs: the honey-port listeners poll once a minute (a local
// override), the stand-in pfctl sleeps 60 s in every containment
// re-assertion, and the prefilter claims the agent's cues for an HTTPS
// destination on the loopback address that accepts connections and never
// answers, so the cue sender hangs in its first claimed post while the
// cues behind it wait in its queue. Started contained, the agent is
// stopped with SIGTERM once a re-assertion and that post are both under
// way; it must exit with status 0 within a generous 20 s (each of those
// waits is longer: the post's 30 s time-out, pfctl's 60 s, the listeners'
// minute), keep the queued cues in its disk backlog and open no connection
// to the destination after the signal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "storage/qor_FifoDiskQueue.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"

namespace qor::test {
namespace {

constexpr const char* kBudgetServerToken = "budget-test-server-token";

// A TCP listener on 127.0.0.1 that takes connections and never reads or
// writes: a TLS client waits there for the server's hello until its own
// time-out. `accept_waiting` takes the connections that arrived so far and
// keeps them open.
class SilentListener {
 public:
  SilentListener() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)) {
    if (fd_ < 0) throw std::runtime_error("socket");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(fd_, 64) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      ::close(fd_);
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    for (int connection : connections_) ::close(connection);
    ::close(fd_);
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  int port() const { return port_; }
  std::size_t accept_waiting() {
    for (int connection; (connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0;) {
      connections_.push_back(connection);
    }
    return connections_.size();
  }

 private:
  int fd_;
  int port_ = 0;
  std::vector<int> connections_;
};

// The number in a steering file of the stand-in pfctl, 0 while it is absent.
int budget_pfctl_count(const std::filesystem::path& root, const std::string& step) {
  const std::string text = text_of(root / "var/run" / ("fake-pfctl.count." + step));
  return text.empty() ? 0 : std::stoi(text);
}

// The facilities of the cues the backlog folder holds, read from a copy.
std::multiset<std::string> budget_backlogged_facilities(const std::filesystem::path& backlog,
                                                        const std::filesystem::path& copy) {
  std::multiset<std::string> facilities;
  if (!std::filesystem::exists(backlog)) return facilities;
  std::filesystem::copy(backlog, copy, std::filesystem::copy_options::recursive);
  FifoDiskQueue queue(copy.string(), 130, 10000);
  for (std::int64_t i = 0, held = queue.size(); i < held; ++i) {
    facilities.insert(json_loads(queue.pop()).at(0).at("facility").get<std::string>());
  }
  queue.close();
  return facilities;
}

TEST(AgentStop, ExitsWithinItsBudgetWhileEveryWaitHangs) {
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;
  TempDir dir;
  const std::filesystem::path root = dir / "host";
  lay_fake_host_root(root);
  const std::filesystem::path backlog = site_data_dir(root) / "Cues";
  const std::filesystem::path agent_log = site_logs_dir(root) / "owk-obelon-agent.log";

  // The first contain goes through; every re-assertion after it sleeps 60 s
  // in its rule load.
  write_file(root / "var/run/fake-pfctl.sleep.load", "60\n");
  write_file(root / "var/run/fake-pfctl.sleep.load.after", "1\n");

  // Every cue of the facilities the agent reports at start-up is claimed.
  const std::set<std::string> claimed{"qor.Heartbeat",
                                      "qor.Informers.Application.Settings.Supported",
                                      "qor.Informers.ConnectedUsers",
                                      "qor.Informers.HostName",
                                      "qor.Informers.HostNetworkUsage",
                                      "qor.Informers.HostPlatform",
                                      "qor.Informers.Network.Interface"};
  Json definitions = Json::array();
  for (const std::string& facility : claimed) {
    definitions.push_back(Json{{"Id", "claim-" + facility},
                               {"FriendlyName", facility},
                               {"Enabled", true},
                               {"EventType", facility},
                               {"Groups", Json::array({Json{{"JsonPath", "$.Hostname"}, {"Regexes", ""}}})}});
  }
  write_file(dir / "prefilter.json", json_dumps(definitions));
  DoubleChild server(dir.path(), kBudgetServerToken, {"--prefilter", (dir / "prefilter.json").string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(root, port, kBudgetServerToken, "Budget");

  SilentListener destination;
  write_overrides(root, R"({"qor.Honeyport.ConnectionAttempt.Listener.HostAddress": "127.0.0.1",
      "qor.Honeyport.ConnectionAttempt.Listener.DelayedBeginSeconds": 1.0,
      "qor.Honeyport.ConnectionAttempt.Listener.PollIntervalSeconds": 60.0,
      "qor.Containment.Enabled": true,
      "qor.Containment.IntervalSeconds": 1,
      "qor.Application.CuePrefiltering.Destinations": ["https://127.0.0.1:)" +
                            std::to_string(destination.port()) + R"(/cues"]})");

  ChildProcess agent({kAgentProgram.string()}, {"QOR_HOST_ROOT=" + root.string()}, dir / "agent.out",
                     dir / "agent.err");
  // Contained, a re-assertion asleep in pfctl, the sender in its claimed post.
  const bool hanging = wait_until(
      [&] {
        return (budget_pfctl_count(root, "load") >= 2 && destination.accept_waiting() >= 1) || agent.finished();
      },
      std::chrono::seconds(120), std::chrono::milliseconds(20));
  ASSERT_TRUE(hanging && !agent.finished())
      << "loads " << budget_pfctl_count(root, "load") << ", destination connections " << destination.accept_waiting()
      << "\n" << text_of(dir / "agent.err").substr(0, 4000);
  ASSERT_TRUE(std::filesystem::exists(root / "etc/pf.ow.conf")) << "the host is not contained";
  // The cues behind the claimed one pile up in the sender's queue meanwhile.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const std::size_t connections_at_stop = destination.accept_waiting();

  const auto signalled = std::chrono::steady_clock::now();
  agent.signal(SIGTERM);
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(60));
  const double stop_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - signalled).count();
  // The stand-in pfctl may still sleep in the agent's process group.
  ::kill(-agent.pid(), SIGKILL);

  const std::multiset<std::string> kept = budget_backlogged_facilities(backlog, dir / "backlog-copy");
  std::size_t kept_claimed = 0;
  std::string kept_text;
  for (const std::string& facility : kept) {
    kept_claimed += claimed.count(facility);
    kept_text += " " + facility;
  }
  std::cout << "AgentStopBudget: exit " << (status ? std::to_string(*status) : "none") << " after " << stop_seconds
            << " s; cues kept in the backlog " << kept.size() << " (" << kept_claimed << " of claimed facilities:"
            << kept_text << "); destination connections "
            << destination.accept_waiting() << " (" << connections_at_stop << " at the stop)\n";
  EXPECT_EQ(status, std::optional<int>(0)) << text_of(dir / "agent.err").substr(0, 4000);
  EXPECT_LT(stop_seconds, 20.0);
  EXPECT_EQ(sanitizer_report_line(text_of(dir / "agent.err")), "");
  EXPECT_EQ(destination.accept_waiting(), connections_at_stop) << "the stop posted to the destination";
  EXPECT_GT(kept_claimed, 0u) << "no claimed cue was queued at the stop, or none was kept:" << kept_text;
  EXPECT_EQ(count_in_file(agent_log, "will be wasted"), 0u);
  if (::testing::Test::HasFailure() && std::getenv("QOR_STOP_KEEP")) {
    std::filesystem::copy(dir.path(), std::getenv("QOR_STOP_KEEP"), std::filesystem::copy_options::recursive);
  }
}

}  // namespace
}  // namespace qor::test
