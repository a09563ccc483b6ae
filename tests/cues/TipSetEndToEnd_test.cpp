// Tip sets end to end: the provider, the real server interface with its
// libcurl transport, and the management-server double on 127.0.0.1. The
// UTC clock is injected, so the terms pass without waiting.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "common/qor_json.hpp"
#include "cues/qor_TipSetProviderInstrument.hpp"
#include "server/qor_ObelonServerInterface.hpp"
#include "server_double/qor_ServerDouble.hpp"
#include "settings/qor_ObelonAgentSettings.hpp"
#include "support/qor_fake_core.hpp"
#include "support/qor_fake_platform.hpp"
#include "support/qor_test_support.hpp"
#include "support/qor_test_tls.hpp"

namespace {
namespace tse2e_test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using qor::Json;
using qor::test::ScriptedReply;
using qor::test::ServerDouble;

constexpr const char* kTipToken = "tip-e2e-client-token";
constexpr const char* kTipPath = "/api/tips/moss_heron";

class TipTokens final : public qor::ClientTokenSource {
 public:
  std::optional<std::string> get() override { return std::string(kTipToken); }
};

class TipSetHost {
 public:
  TipSetHost() {
    qor::test::lay_fake_host_root(root_.path());
    ServerDouble::Options options;
    options.cert_file = qor::test::test_pki().server.cert;
    options.key_file = qor::test::test_pki().server.key;
    options.ca_file = qor::test::test_pki().ca_cert;
    double_server = std::make_unique<ServerDouble>(options);
    double_server->start();
    double_server->add_client_token(kTipToken);

    settings.set("qor.Application.Http.UserAgentString", "OWK-Obelon-Agent/4.23.0 EndToEnd");
    fs::copy_file(qor::test::test_pki().ca_cert, qor::host_path(qor::py_str(settings.get("qor.Application.Ssl.Certs.Path"))));
    settings.set("qor.TipSets.Sources",
                 Json::array({{{"ident", "moss_heron"}, {"name", "Moss Heron"}, {"source", kTipPath}}}));
    qor::ObelonServerInterface::Seams seams;  // the real libcurl transport
    seams.client_token_manager_maker = [](qor::ObelonServerInterface&, const auto&) {
      return std::make_shared<TipTokens>();
    };
    server = std::make_shared<qor::ObelonServerInterface>(
        settings, qor::ServerEnrolment(double_server->host_and_port(), double_server->server_token()), nullptr, seams);
    provider = std::make_shared<qor::TipSetProviderInstrument>();
    provider->settings = &settings;
    provider->server_interface = server;
    provider->set_timer_factory(timers);
    provider->set_utc_clock(clock.function());
    provider->set_jitter_source([] { return 1; });
  }
  ~TipSetHost() { provider->cease(0.003); }

  qor::test::LogCapture log;

 private:
  qor::test::TempDir root_;
  qor::test::ScopedEnv host_root_{"QOR_HOST_ROOT", root_.path().string()};

 public:
  std::unique_ptr<ServerDouble> double_server;
  qor::ObelonAgentSettings settings;
  qor::test::FakeClock clock{std::chrono::system_clock::now()};
  std::shared_ptr<qor::test::FakeTimerFactory> timers = std::make_shared<qor::test::FakeTimerFactory>();
  std::shared_ptr<qor::ObelonServerInterface> server;
  std::shared_ptr<qor::TipSetProviderInstrument> provider;
};

TEST(TipSetEndToEnd, DownloadThenConditionalRefreshKeepsTheBody) {
  TipSetHost host;
  ScriptedReply first;
  first.status = 200;
  first.headers = {{"ETag", "\"moss-1\""}, {"Cache-Control", "max-age=60"}};
  first.body = R"(["198.51.100.7", "203.0.113.9"])";
  host.double_server->script(kTipPath, first);

  host.provider->begin();
  EXPECT_EQ(host.provider->query_all("198.51.100.7"), std::vector<std::string>{"Moss Heron"});
  auto tipset = host.provider->tipset_list()->at(0);
  EXPECT_EQ(tipset->etag, std::optional<std::string>("\"moss-1\""));
  ASSERT_TRUE(tipset->term.has_value());
  const auto requests = host.double_server->requests_to(kTipPath);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Accept"), std::optional<std::string>("application/json"));
  EXPECT_EQ(requests[0].header("If-None-Match"), std::nullopt);
  EXPECT_EQ(requests[0].header(ServerDouble::kClientTokenHeader), std::optional<std::string>(kTipToken));
  ASSERT_EQ(host.timers->armed_count(), 1u);
  EXPECT_DOUBLE_EQ(host.timers->last()->interval(), 301.0);  // a term a minute away: the minimum

  // Past the term the refresh asks again with the tag; a 304 keeps the body
  // and the tag and renews the term from its own headers (an hour).
  host.clock.advance(2min);
  ScriptedReply not_modified;
  not_modified.status = 304;
  not_modified.headers = {{"Cache-Control", "max-age=3600"}};
  host.double_server->script(kTipPath, not_modified);
  (*host.provider)();
  const auto again = host.double_server->requests_to(kTipPath);
  ASSERT_EQ(again.size(), 2u);
  EXPECT_EQ(again[1].header("If-None-Match"), std::optional<std::string>("\"moss-1\""));
  EXPECT_EQ(again[1].header("Accept"), std::nullopt);
  const auto kept = host.provider->tipset_list()->at(0);
  EXPECT_EQ(kept->etag, tipset->etag);
  EXPECT_EQ(kept->body->texts(), tipset->body->texts());
  ASSERT_TRUE(kept->term.has_value());
  EXPECT_GT(*kept->term, *tipset->term + 55min);
  EXPECT_EQ(host.provider->query_all("203.0.113.9"), std::vector<std::string>{"Moss Heron"});
  EXPECT_EQ(host.timers->armed_count(), 1u);
  EXPECT_GT(host.timers->last()->interval(), 3000.0);  // about an hour, not the five-minute minimum
  EXPECT_LE(host.timers->most_armed_at_creation(), 1u);

  // Past that term, a new body with a max-age of 0 counts as no expiry: the
  // term is the ceiling.
  host.clock.advance(2h);
  ScriptedReply renewed;
  renewed.status = 200;
  renewed.headers = {{"ETag", "\"moss-2\""}, {"Cache-Control", "max-age=0"}};
  renewed.body = R"(["192.0.2.1"])";
  host.double_server->script(kTipPath, renewed);
  (*host.provider)();
  tipset = host.provider->tipset_list()->at(0);
  EXPECT_EQ(tipset->etag, std::optional<std::string>("\"moss-2\""));
  EXPECT_EQ(tipset->term, std::chrono::floor<std::chrono::microseconds>(host.clock.now()) + 12h);
  EXPECT_TRUE(host.provider->query_all("198.51.100.7").empty());
  EXPECT_EQ(host.provider->query_all("192.0.2.1"), std::vector<std::string>{"Moss Heron"});
  // The token never reaches a log line.
  for (const std::string& message : host.log.messages()) {
    EXPECT_EQ(message.find(kTipToken), std::string::npos) << message;
  }
}

}  // namespace tse2e_test
}  // namespace
