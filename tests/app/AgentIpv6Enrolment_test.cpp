// The agent enrolled with a bracketed IPv6 server host, "[::1]:<port>",
// against the server double listening on ::1 with a leaf for that address
// (signed by the development intermediate that the agent's built-in bundle
// trusts): the agent loads the record, enrols and delivers its cues there.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include "agent_process_support.hpp"
#include "common/qor_json.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace qor::test {
namespace {

constexpr const char* kIpv6ServerToken = "ipv6-test-server-token";

// Why ::1 cannot be bound here, or empty when it can.
std::string ipv6_loopback_missing() {
  // The probe only asks whether the address can be used, so the socket is never listened on and is
  // closed before the function returns.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("no IPv6 socket: ") + std::strerror(errno);
  sockaddr_in6 address{};
  // The port stays 0 from the braces above, so the kernel picks a free one and the probe cannot
  // fail merely because some port is taken.
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_loopback;
  const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  // Saved before the close below, which may overwrite errno; it is read only when the bind failed.
  const int error = errno;
  ::close(fd);
  return bound ? std::string() : std::string("cannot bind ::1: ") + std::strerror(error);
}

TEST(AgentIpv6Enrolment, DeliversCuesToTheServerOnABracketedAddress) {
  // A machine without ::1 skips the test instead of failing it, and the reason from the probe goes
  // into the skip message.
  if (const std::string missing = ipv6_loopback_missing(); !missing.empty()) {
    GTEST_SKIP() << "this machine has no IPv6 loopback address (" << missing << ")";
  }
  ASSERT_TRUE(std::filesystem::exists(kAgentProgram)) << kAgentProgram;
  ASSERT_TRUE(std::filesystem::exists(QOR_SERVER_DOUBLE_PROGRAM)) << QOR_SERVER_DOUBLE_PROGRAM;

  TempDir dir;
  const std::filesystem::path root = dir / "host";
  lay_fake_host_root(root);
  write_seed_overrides(root);
  const TlsLeafFiles leaf = issue_test_leaf(dir / "tls", "leaf-ipv6-loopback", kDevTrustDir / "intermediate-ca.pem",
                                            kDevTrustDir / "intermediate-ca.key", "IP:::1");
  const std::filesystem::path request_log = dir / "requests.jsonl";
  DoubleChild server(dir.path(), kIpv6ServerToken,
                     {"--listen", "::1", "--cert", leaf.cert.string(), "--key", leaf.key.string(), "--request-log",
                      request_log.string()});
  const std::string port = server.wait_until_listening();
  ASSERT_FALSE(port.empty()) << server.error_text();
  write_enrolment(root, port, kIpv6ServerToken, "IPv6", "[::1]");

  // The first cue the double accepts ends the run.
  const auto accepted_cue = [&]() -> std::optional<Json> {
    // The log is read afresh on each call, so the same lambda serves as the polling condition and,
    // after the run, as the way to fetch the cue's entry.
    for (const Json& entry : read_request_log(request_log)) {
      if (entry.at("target") == ServerDouble::kCuesPath && entry.at("status") == 200) return entry;
    }
    return std::nullopt;
  };
  ChildProcess agent({kAgentProgram.string()}, {"QOR_HOST_ROOT=" + root.string()}, dir / "agent.out",
                     dir / "agent.err");
  // An agent that ends early also ends the wait, instead of costing the full 120 seconds. A true
  // result therefore does not prove a delivery by itself; it has to be read together with `ran`.
  const bool delivered =
      wait_until([&] { return accepted_cue().has_value() || agent.finished(); }, std::chrono::seconds(120));
  // Taken before the SIGTERM, since afterwards a finished agent would say nothing about whether it
  // had ended on its own.
  const bool ran = !agent.finished();
  agent.signal(SIGTERM);
  const std::optional<int> status = agent.wait_exit(std::chrono::seconds(60));
  const std::string agent_err = text_of(dir / "agent.err");
  const std::string agent_log = text_of(site_logs_dir(root) / "owk-obelon-agent.log");
  // The min keeps the subtraction from wrapping below zero: a text of 100 characters starts at 0
  // and is kept whole, one of 5000 starts at 2000.
  const auto tail = [](const std::string& text) { return text.substr(text.size() - std::min<std::size_t>(text.size(), 3000)); };
  ASSERT_TRUE(delivered && ran) << "no cue reached the double on [::1]:" << port << "; the agent "
                                << (ran ? "ran on" : "ended early") << "\n"
                                << tail(text_of(site_logs_dir(root) / "owk-obelon-agent-apphost.log")) << "\n"
                                << tail(agent_err) << "\n" << tail(agent_log);
  EXPECT_EQ(status, std::optional<int>(0)) << agent_err.substr(0, 4000);
  EXPECT_EQ(sanitizer_report_line(agent_err), "");

  // It enrolled there with the record's server token, then posted the cue
  // with the token it was issued.
  std::optional<std::string> issued;
  for (const Json& entry : read_request_log(request_log)) {
    if (entry.at("target") != ServerDouble::kAuthorizePath) continue;
    EXPECT_EQ(request_header(entry, "Server-Token"), kIpv6ServerToken);
    EXPECT_EQ(entry.at("status"), 201);
    // The reply is logged as a string that itself holds JSON, hence the second parse to get at the
    // issued key.
    issued = json_loads(entry.at("reply").get<std::string>()).at("apiKey").get<std::string>();
  }
  // Fatal, because `issued` is dereferenced below.
  ASSERT_TRUE(issued.has_value()) << "no enrolment request";
  // Dereferenced without a check: the assertion on `delivered && ran` has already ruled out a wait
  // that ended without an accepted cue.
  const Json cue_post = *accepted_cue();
  EXPECT_EQ(request_header(cue_post, ServerDouble::kClientTokenHeader), *issued);
  // The brackets must survive into the Host header, otherwise the port could not be told from the
  // address.
  EXPECT_EQ(request_header(cue_post, "Host"), "[::1]:" + port);
}

}  // namespace
}  // namespace qor::test
